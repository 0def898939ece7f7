// Whole-cycle benchmarks of the agent against the stand-in service on 127.0.0.1.
//
// BM_OnceProcess runs the real vexa-posture "once" (enrolled, one cycle, one batch and a heartbeat) as a
// separate process and reports its wall time, CPU time and peak resident memory; BM_ReportProcess, the
// same program's local report (collection only), is the baseline measured in the same run.
//
// BM_DrainBacklog delivers a full queue (4095 queued records plus the cycle's own) in one Deliver call and
// reports the agent thread's CPU time beside the wall time; BM_StoreRemovalOnly, the 64 removal
// transactions of the same backlog without any network, is the baseline that shows how much of the
// drain is the store's flushes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/agentauth/store.h"
#include "internal/agent/config_test_util.h"
#include "internal/agent/delivery.h"
#include "internal/agent/evidence.h"
#include "internal/agent/queue.h"
#include "testing/service.h"
#include "testing/test_ca.h"

namespace {

using namespace vexa;

struct ProcessUse {
  int status = -1;
  double cpu_seconds = 0;
  long max_rss_kb = 0;
};

// Runs the agent with the test CA in place of the system's trust directory, in a private mount namespace. The agent
// is started by /usr/bin/time from a fresh small process: a child forked from this (large) benchmark
// process would carry the parent's resident pages into its own peak figure.
ProcessUse RunAgent(const std::vector<std::string>& args, const std::string& ca) {
  std::string report = (std::filesystem::temp_directory_path() / "vexa-bench-time-XXXXXX").string();
  int rfd = ::mkstemp(report.data());
  if (rfd < 0) return {};
  ::close(rfd);
  auto trust = testing::TrustDirectory(ca);
  if (!trust) return {};
  const std::string trust_dir = *trust;
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(trust_dir.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(120);
    }
    std::vector<std::string> copy{"/usr/bin/time", "-f", "%x %M", "-o", report, VEXA_POSTURE};
    copy.insert(copy.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* env[] = {nullptr};
    ::execve(copy[0].c_str(), argv.data(), env);
    ::_exit(125);
  }
  ProcessUse use;
  int st = 0;
  rusage ru{};  // includes the agent's own use: /usr/bin/time reaps it before exiting
  ::wait4(pid, &st, 0, &ru);
  FILE* f = ::fopen(report.c_str(), "r");
  int code = -1;
  if (f != nullptr) {
    if (std::fscanf(f, "%d %ld", &code, &use.max_rss_kb) != 2) code = -1;
    std::fclose(f);
  }
  ::unlink(report.c_str());
  use.status = WIFEXITED(st) && WEXITSTATUS(st) == 0 ? code : -1;
  use.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return use;
}

double ThreadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One enrolled agent with its state directory, configuration and the service.
struct Agent {
  agent::testutil::PrivateDir dir;
  std::unique_ptr<testing::Service> service;
  agent::Config cfg;
  agent::DeliveryEnv env;
  std::string config_path;
  agentauth::Identity id;
  bool ok = false;

  Agent() {
    if (!dir.ok()) {
      std::fprintf(stderr, "cycle_bench: %s\n", dir.Unavailable().c_str());
      return;
    }
    testing::ServiceOptions opts;
    opts.lifetime = std::chrono::minutes(30);
    auto svc = testing::Service::Start(dir.path(), opts);
    if (!svc) return;
    service = std::move(*svc);
    cfg.Endpoint = service->Endpoint();
    cfg.StateDir = dir.Mkdir("state", 0700);
    cfg.IntervalSeconds = 3600;
    cfg.EnrollmentCodeFile = dir.WriteFile("code", service->core().IssueCode(), 0600);
    config_path = dir.WriteFile("config.json",
                                "{\"endpoint\":\"" + cfg.Endpoint + "\",\"state_dir\":\"" + cfg.StateDir + "\"}",
                                0600);
    env.client.ca_file = service->CAFile();
    auto enrolled = agent::Enroll(base::Context(), cfg, env);
    if (!enrolled) return;
    id = *enrolled;
    ok = true;
  }

  void Fill(uint64_t n) {
    auto p = agent::producer(id);
    std::vector<nlohmann::json> envs;
    for (uint64_t i = 0; i < n; ++i) envs.push_back(agent::Envelopes({}, env.clock->Now(), *p)->back());
    auto q = agent::Queue::Open(cfg.StateDir);
    (void)(*q)->seal(id.AgentID, std::move(envs), *env.clock);
  }
};

void ProcessBench(benchmark::State& state, const std::string& command) {
  Agent agent;
  if (!agent.ok) {
    state.SkipWithError("cannot set up the stand-in service and enrolment");
    return;
  }
  double cpu = 0;
  long rss = 0;
  for (auto _ : state) {
    ProcessUse use = RunAgent({"-command", command, "-config", agent.config_path}, agent.service->CAFile());
    if (use.status != 0) {
      state.SkipWithError("the agent failed");
      return;
    }
    cpu += use.cpu_seconds;
    rss = std::max(rss, use.max_rss_kb);
  }
  state.counters["cpu_ms"] = cpu * 1000 / static_cast<double>(state.iterations());
  state.counters["peak_rss_MB"] = static_cast<double>(rss) / 1024.0;
}

void BM_OnceProcess(benchmark::State& state) { ProcessBench(state, "once"); }
void BM_ReportProcess(benchmark::State& state) { ProcessBench(state, "report"); }

void BM_DrainBacklog(benchmark::State& state) {
  Agent agent;
  if (!agent.ok) {
    state.SkipWithError("cannot set up the stand-in service and enrolment");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    agent.Fill(agent::maxQueued - 1);
    state.ResumeTiming();
    double before = ThreadCPU();
    auto r = agent::Deliver(base::Context(), agent.cfg, {}, agent.env.clock->Now(), agent.env);
    cpu += ThreadCPU() - before;
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  state.counters["agent_cpu_s"] = cpu / static_cast<double>(state.iterations());
}

void BM_StoreRemovalOnly(benchmark::State& state) {
  Agent agent;
  if (!agent.ok) {
    state.SkipWithError("cannot set up the stand-in service and enrolment");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    agent.Fill(agent::maxQueued);
    auto q = agent::Queue::Open(agent.cfg.StateDir);
    state.ResumeTiming();
    for (;;) {
      auto batch = (*q)->pending();
      if (!batch || batch->Keys.empty()) break;
      (void)(*q)->remove(batch->Keys);
    }
  }
}

BENCHMARK(BM_ReportProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_OnceProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_DrainBacklog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StoreRemovalOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
