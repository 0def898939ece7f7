// The doctor's queue check against a full queue.
//
// The doctor holds the queue's shared lock while it checks the file (the store's consistency check and
// the summary of its records); an agent's cycle waits at most one second for its exclusive lock and then
// fails. BM_DoctorQueueCheck runs the doctor's queue checks on a queue of maxQueued (4096) records made
// from one collection's envelopes of a typical Mac, and reports "lock_held_ms", the time the lock was held
// (from the opening of the file to its closing), as the mean and the largest of the iterations, and the
// size of the queue file.
// BM_QueueStatus, the plain record count a heartbeat reads on the same queue, is the baseline.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/agent/config_test_util.h"
#include "internal/admin/doctor.h"
#include "internal/agent/evidence.h"
#include "internal/agent/queue.h"
#include "internal/probes/report.h"
#include "internal/base/installation.h"

namespace {

using namespace vexa;
using probes::FactMap;
using probes::observed;

// What one collection finds on a current laptop (facts as the probes write them).
std::vector<probes::Observation> TypicalCollection() {
  return {
      observed("disk_encryption", "filevault", "startup_volume", "filevault_status_observed",
               FactMap{{"coverage", "startup_volume"}, {"enabled", "true"}}),
      observed("firewall", "macos_application_firewall", "host", "firewall_state_observed", FactMap{{"enabled", "true"}}),
      observed("firewall", "macos_pf", "host", "packet_filter_state_observed", FactMap{{"enabled", "true"}}),
      observed("antivirus", "apple_xprotect", "com.apple.pkg.XProtectPlistConfigData", "components_detected",
               FactMap{{"installed", "true"}, {"installed_unix_seconds", "1763107200"}, {"version", "5298.1.1747423177"}}),
      observed("antivirus", "apple_xprotect", "com.apple.pkg.XProtectPayloads", "components_detected",
               FactMap{{"installed", "true"}, {"installed_unix_seconds", "1763107200"}, {"version", "151"}}),
      observed("antivirus", "microsoft_defender", "host", "components_detected",
               FactMap{{"definitions_version", "1.425.311.0"}, {"healthy", "true"}, {"passive_mode_enabled", "false"},
                       {"real_time_protection_enabled", "true"}}),
      observed("automatic_updates", "macos_software_update", "host", "update_preferences_observed",
               FactMap{{"app_store_auto_update_configured", "true"},
                       {"automatic_check_configured", "true"},
                       {"automatic_download_configured", "true"},
                       {"automatic_os_install_configured", "false"},
                       {"critical_update_install_configured", "true"},
                       {"last_successful_check", "2025-11-14 09:12:43 +0000"},
                       {"security_data_install_configured", "true"}}),
      observed("screen_lock", "macos_screensaver", "uid:501", "sysadminctl_screen_lock_observed",
               FactMap{{"automatic_lock_configured", "true"}, {"batteries_present", "true"},
                       {"lock_after_seconds", "120"}, {"lock_paths", "display_sleep"}, {"password_delay_seconds", "0"},
                       {"password_required", "true"}}),
  };
}

struct FullQueue {
  agent::testutil::PrivateDir dir;
  agent::Config cfg;
  std::string error;

  FullQueue() {
    if (!dir.ok()) {
      error = agent::testutil::PrivateDir::Unavailable();
      return;
    }
    cfg.StateDir = dir.Mkdir("state", 0700);
    auto one = agent::Preview(TypicalCollection());
    if (!one || one->empty()) {
      error = one ? "no envelopes" : one.error().message();
      return;
    }
    std::vector<nlohmann::json> envelopes;
    while (envelopes.size() < agent::maxQueued) envelopes.push_back((*one)[envelopes.size() % one->size()]);
    auto q = agent::Queue::Open(cfg.StateDir);
    if (!q) {
      error = q.error().message();
      return;
    }
    if (auto sealed = (*q)->seal("agent", std::move(envelopes), base::SystemClock::Instance()); !sealed) {
      error = sealed.error().message();
    }
  }
};

void BM_DoctorQueueCheck(benchmark::State& state) {
  FullQueue queue;
  if (!queue.error.empty()) {
    state.SkipWithError(queue.error.c_str());
    return;
  }
  double total_ms = 0, max_ms = 0;
  for (auto _ : state) {
    base::MonoClock::duration held{};
    auto checks = admin::doctorQueueChecks(queue.cfg, base::SystemClock::Instance().Now(), &held);
    if (checks.empty() || checks[0].level != admin::DoctorCheck::Level::kOk) {
      state.SkipWithError(("queue check failed: " + (checks.empty() ? std::string() : checks[0].detail)).c_str());
      return;
    }
    if (checks.size() < 2 || checks[1].detail.rfind("queue full", 0) != 0) {
      state.SkipWithError("the queue is not full");
      return;
    }
    const double ms = std::chrono::duration<double, std::milli>(held).count();
    total_ms += ms;
    max_ms = std::max(max_ms, ms);
  }
  state.counters["lock_held_ms"] = total_ms / static_cast<double>(state.iterations());
  state.counters["lock_held_max_ms"] = max_ms;
  state.counters["records"] = static_cast<double>(agent::maxQueued);
  struct stat st {};
  if (::stat((queue.cfg.StateDir + "/" + base::kQueueFileName).c_str(), &st) == 0) {
    state.counters["queue_file_MB"] = static_cast<double>(st.st_size) / (1024.0 * 1024.0);
  }
}

void BM_QueueStatus(benchmark::State& state) {
  FullQueue queue;
  if (!queue.error.empty()) {
    state.SkipWithError(queue.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto q = agent::Queue::OpenForReading(queue.cfg.StateDir);
    if (!q) {
      state.SkipWithError(q.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize((*q)->status());
    (*q)->Close();
  }
}

BENCHMARK(BM_DoctorQueueCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_QueueStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
