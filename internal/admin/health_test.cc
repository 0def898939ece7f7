#include "internal/admin/health.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/agent/queue.h"

namespace vexa::admin {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

const base::Time kNow = base::FromUnixNano(1797000000000000000LL);

// A healthy, enrolled agent whose last cycle ended a minute ago, on a Mac with its job running.
HealthFacts Healthy() {
  HealthFacts f;
  f.intervalSeconds = 3600;
  f.identityStatus = "ok";
  f.enrolled = true;
  f.keyExpiresAt = kNow + hours(24 * 30);
  f.queueStatus = "ok";
  f.queued = 0;
  f.lastCycleStatus = "ok";
  f.lastCycle.Ok = true;
  f.lastCycle.StartedAt = kNow - minutes(2);
  f.lastCycle.EndedAt = kNow - minutes(1);
  f.job.applicable = f.job.queried = f.job.loaded = f.job.running = true;
  f.job.state = "running";
  return f;
}

std::vector<std::string> Codes(const HealthFacts& f) {
  std::vector<std::string> out;
  for (const auto& r : evaluateHealth(f, kNow)) out.push_back(r.code);
  return out;
}

TEST(Health, NamesEveryReasonForAttention) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    std::function<void(HealthFacts&)> change;
    V want;
  } cases[] = {
      {"healthy", [](HealthFacts&) {}, {}},
      {"healthy with a busy queue", [](HealthFacts& f) { f.queueStatus = "busy"; }, {}},
      {"no launchd here", [](HealthFacts& f) { f.job = probes::JobState{}; }, {}},
      {"last cycle failed", [](HealthFacts& f) { f.lastCycle.Ok = false; f.lastCycle.Error = "VEXA returned HTTP 503"; },
       {"last_cycle_failed"}},
      {"last cycle three intervals ago is still fine",
       [](HealthFacts& f) { f.lastCycle.EndedAt = kNow - hours(3); }, {}},
      {"last cycle older than three intervals",
       [](HealthFacts& f) { f.lastCycle.EndedAt = kNow - hours(3) - minutes(1); }, {"last_cycle_stale"}},
      // Instants as far back as the records can hold are judged without overflowing.
      {"last cycle and oldest record in 1700",
       [](HealthFacts& f) {
         f.lastCycle.EndedAt = *base::ParseRFC3339("1700-01-01T00:00:00Z");
         f.oldestSealedAt = f.lastCycle.EndedAt;
       },
       {"queue_record_old", "last_cycle_stale"}},
      {"no cycle recorded for an enrolled agent", [](HealthFacts& f) { f.lastCycleStatus = "missing"; },
       {"last_cycle_missing"}},
      {"damaged record",
       [](HealthFacts& f) { f.lastCycleStatus = "damaged"; f.lastCycleError = "last cycle: not a JSON object"; },
       {"last_cycle_damaged"}},
      {"never ran: not enrolled, nothing recorded",
       [](HealthFacts& f) {
         f.identityStatus = "missing";
         f.enrolled = false;
         f.keyExpiresAt.reset();
         f.queueStatus = "missing";
         f.lastCycleStatus = "missing";
       },
       {"not_enrolled"}},
      {"blocked",
       [](HealthFacts& f) { f.blockReason = "agent key expired; re-enrol with a new code"; f.keyExpiresAt = kNow - hours(1); },
       {"blocked"}},
      {"backing off",
       [](HealthFacts& f) { f.backingOff = true; f.failures = 2; f.nextAttempt = kNow + minutes(10); },
       {"backing_off"}},
      {"queue at half is fine", [](HealthFacts& f) { f.queued = agent::maxQueued / 2; }, {}},
      {"queue over half", [](HealthFacts& f) { f.queued = agent::maxQueued / 2 + 1; }, {"queue_over_half"}},
      {"oldest record a day old is fine", [](HealthFacts& f) { f.queued = 1; f.oldestSealedAt = kNow - hours(24); }, {}},
      {"record older than a day",
       [](HealthFacts& f) { f.queued = 1; f.oldestSealedAt = kNow - hours(24) - minutes(1); }, {"queue_record_old"}},
      {"damaged queue", [](HealthFacts& f) { f.queueStatus = "damaged"; f.queueError = "invalid database"; },
       {"queue_damaged"}},
      {"key expires within a day", [](HealthFacts& f) { f.keyExpiresAt = kNow + hours(23); }, {"key_expiring"}},
      {"key expired", [](HealthFacts& f) { f.keyExpiresAt = kNow - minutes(1); }, {"key_expiring"}},
      {"damaged identity",
       [](HealthFacts& f) { f.identityStatus = "damaged"; f.identityError = "invalid private identity"; f.enrolled = false; },
       {"identity_damaged"}},
      {"unreadable state directory",
       [](HealthFacts& f) {
         f.stateDirError = "private file/directory requires mode 0600/0700";
         f.identityStatus = f.queueStatus = f.lastCycleStatus = "unreadable";
         f.enrolled = false;
       },
       {"state_dir_unreadable"}},
      {"job not loaded", [](HealthFacts& f) { f.job.loaded = f.job.running = false; f.job.state.clear(); },
       {"job_not_loaded"}},
      {"job not running",
       [](HealthFacts& f) { f.job.running = false; f.job.state = "spawn scheduled"; f.job.lastExit = "78: EX_CONFIG"; },
       {"job_not_running"}},
      {"launchctl unusable", [](HealthFacts& f) { f.job.error = "native query launchctl timed out"; }, {"job_unknown"}},
      {"job enabled by its override", [](HealthFacts& f) { f.job.launchdOverride = "enabled"; }, {}},
      {"job disabled but still running", [](HealthFacts& f) { f.job.launchdOverride = "disabled"; }, {"job_disabled"}},
      {"job disabled and so not loaded",
       [](HealthFacts& f) { f.job.launchdOverride = "disabled"; f.job.loaded = f.job.running = false; }, {"job_disabled"}},
      {"job disabled, loaded, not running",
       [](HealthFacts& f) { f.job.launchdOverride = "disabled"; f.job.running = false; },
       {"job_disabled", "job_not_running"}},
      {"several at once",
       [](HealthFacts& f) {
         f.lastCycle.Ok = false;
         f.lastCycle.Error = "posture queue full; older evidence retained";
         f.queued = agent::maxQueued;
         f.backingOff = true;
       },
       {"backing_off", "queue_over_half", "last_cycle_failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HealthFacts f = Healthy();
    c.change(f);
    EXPECT_EQ(Codes(f), c.want);
  }
}

TEST(Health, MessagesSayWhatWasFound) {
  HealthFacts f = Healthy();
  f.lastCycle.Ok = false;
  f.lastCycle.Error = "VEXA returned HTTP 503";
  f.job.running = false;
  f.job.state = "not running";
  f.job.lastExit = "1";
  auto reasons = evaluateHealth(f, kNow);
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_EQ(reasons[0].message, "the last cycle failed: VEXA returned HTTP 503");
  EXPECT_EQ(reasons[1].message, "the launchd job is not running (state not running, last exit code 1)");
}

// The advice works on a Mac: a disabled job (and the job description ships disabled) is enabled before it
// is bootstrapped, from the description launchd names; a loaded one only needs enabling.
TEST(Health, LaunchdAdviceEnablesBeforeBootstrapping) {
  probes::JobState job;
  job.applicable = job.queried = true;
  job.launchdOverride = "disabled";
  auto found = judgeJob(job);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].code, "job_disabled");
  EXPECT_EQ(found[0].action.rfind("sudo launchctl enable system/net.vexa.posture && sudo launchctl bootstrap system "
                                  "/Library/LaunchDaemons/net.vexa.posture.plist; on macOS 13 and later also allow it "
                                  "under System Settings > General > Login Items",
                                  0),
            0u)
      << found[0].action;
  HealthFacts f = Healthy();
  f.job = job;
  auto reasons = evaluateHealth(f, kNow);
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0].message, found[0].detail + "; " + found[0].action);

  job.launchdOverride.clear();
  found = judgeJob(job);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].code, "job_not_loaded");
  EXPECT_EQ(found[0].action,
            "sudo launchctl enable system/net.vexa.posture && sudo launchctl bootstrap system "
            "/Library/LaunchDaemons/net.vexa.posture.plist");

  job.loaded = job.running = true;
  job.path = "/run/a b/net.vexa.posture.plist";
  job.launchdOverride = "disabled";
  found = judgeJob(job);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].action.rfind("sudo launchctl enable system/net.vexa.posture; on macOS 13", 0), 0u) << found[0].action;
  job.loaded = false;
  EXPECT_NE(judgeJob(job)[0].action.find("bootstrap system '/run/a b/net.vexa.posture.plist';"), std::string::npos);
}

}  // namespace
}  // namespace vexa::admin
