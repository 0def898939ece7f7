// Benchmarks of the envelope hot paths: the canonical form of a typical envelope (against nlohmann's
// compact dump() of the same tree as the baseline), sealing one envelope with its hashing, building a
// full 64-record log export document, and producing an observation envelope.
#include <benchmark/benchmark.h>

#include <memory>

#include "internal/ueu/canonical.h"
#include "internal/ueu/catalogue.h"
#include "internal/ueu/key_id.h"
#include "internal/ueu/manifest.h"
#include "internal/ueu/otlp.h"
#include "internal/ueu/producer.h"
#include "internal/ueu/seal.h"

namespace {

using namespace vexa;
using namespace std::chrono_literals;

const base::Time kTime = base::FromUnixNano(1790856000123000000);

class FixedClock : public base::Clock {
 public:
  base::Time Now() const override { return kTime; }
};

ueu::Producer BenchProducer() {
  static const FixedClock clock;
  ueu::Producer p;
  p.Catalogue = std::make_shared<const ueu::Catalogue>(ueu::VEXA());
  p.ApplicationID = "vexa-posture";
  p.ApplicationVersion = "0.3.0";
  p.InstanceID = "00000000-0000-4000-8000-000000000000";
  p.AssetType = "workstation";
  p.Platform = "darwin";
  p.Subject = {"pairwise", base::Bytes(32, 7)};
  p.Clock = &clock;
  return p;
}

// A screen-lock observation with most of its facts set and a pseudonymous subject: about 2 KB in
// canonical form once sealed.
ueu::Observation ScreenLock() {
  ueu::Observation o;
  o.Check = "screen_lock";
  o.Provider = "loginwindow";
  o.Scope = "user";
  o.Status = "observed";
  o.Reason = "screen_lock_observed";
  o.ObservedAt = kTime;
  o.Method = "native_collector";
  o.ValidFor = 24h;
  o.SubjectKind = "unix_uid";
  o.SubjectValue = "501";
  const char* booleans[] = {"automatic_lock_configured", "password_required",
                            "password_required_configured", "saver_enabled", "screensaver_selected",
                            "lock_enabled", "idle_activation_enabled", "locking_disabled_by_policy",
                            "lock_setting_user_writable", "lock_on_suspend_configured",
                            "lock_on_resume_configured", "sleep_supported", "batteries_present",
                            "wake_sign_in_ac", "wake_sign_in_dc"};
  for (const char* b : booleans) o.Facts[b] = "true";
  const char* integers[] = {"lock_after_seconds", "password_delay_seconds", "idle_seconds",
                            "lock_delay_seconds", "total_idle_to_lock_seconds",
                            "sleep_after_ac_seconds", "sleep_after_dc_seconds"};
  for (const char* i : integers) o.Facts[i] = "300";
  o.Facts["mode"] = "idle_then_password";
  o.Facts["effective_protection"] = "password_after_idle";
  o.Facts["lock_paths"] = "/System/Library/CoreServices/ScreenSaverEngine.app, loginwindow";
  o.Facts["vendor_hint"] = "managed by configuration profile";
  o.Facts["password"] = "never sent";
  return o;
}

nlohmann::json SealedEnvelope() {
  nlohmann::json env = *BenchProducer().Observe(ScreenLock());
  ueu::Chain chain;
  (void)ueu::Seal(env, "00000000-0000-4000-8000-000000000000", chain, kTime);
  return env;
}

void BM_Canonical(benchmark::State& state) {
  const nlohmann::json env = SealedEnvelope();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = ueu::Canonical(env);
    bytes = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Canonical);

// Baseline: nlohmann's compact writer on the same tree (no ordering by UTF-16 units, no checks).
void BM_NlohmannDump(benchmark::State& state) {
  const nlohmann::json env = SealedEnvelope();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = env.dump();
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDump);

// Seal of one envelope: integrity block, canonical form, size check, SHA-256, record.
void BM_Seal(benchmark::State& state) {
  nlohmann::json env = SealedEnvelope();
  ueu::Chain chain;
  for (auto _ : state) {
    auto r = ueu::Seal(env, "00000000-0000-4000-8000-000000000000", chain, kTime);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Seal)->Unit(benchmark::kMicrosecond);

void BM_Observe(benchmark::State& state) {
  const ueu::Producer p = BenchProducer();
  const ueu::Observation o = ScreenLock();
  for (auto _ : state) {
    auto r = p.Observe(o);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Observe)->Unit(benchmark::kMicrosecond);

// A full delivery batch: 64 sealed records with a signed manifest.
void BM_OTLPRequest64(benchmark::State& state) {
  const ueu::Producer p = BenchProducer();
  ueu::Chain chain;
  std::vector<ueu::Sealed> batch;
  for (int i = 0; i < 64; ++i) {
    nlohmann::json env = *p.Observe(ScreenLock());
    batch.push_back(*ueu::Seal(env, "00000000-0000-4000-8000-000000000000", chain, kTime));
  }
  const base::Bytes seed(32, 9);
  const std::string key_id = "00000000-0000-4000-8000-000000000000:0123456789abcdef";
  const std::string manifest = *ueu::Manifest("00000000-0000-4000-8000-000000000000", key_id, kTime, batch);
  const std::string signature = *ueu::SignManifest(seed, manifest);
  size_t bytes = 0;
  for (auto _ : state) {
    auto doc = ueu::OTLPRequest("vexa-posture", "0.3.0", "00000000-0000-4000-8000-000000000000",
                                key_id, manifest, signature, batch);
    bytes = doc->size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OTLPRequest64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
