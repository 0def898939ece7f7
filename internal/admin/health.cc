#include "internal/admin/health.h"

#include "internal/agentauth/identity.h"
#include "internal/agent/queue.h"

namespace vexa::admin {

namespace {

std::string at(base::Time t) { return agentauth::FormatInstant(t); }

}  // namespace

std::vector<HealthReason> evaluateHealth(const HealthFacts& f, base::Time now) {
  std::vector<HealthReason> out;
  auto add = [&](std::string code, std::string message) { out.push_back({std::move(code), std::move(message)}); };

  if (!f.stateDirError.empty()) {
    add("state_dir_unreadable", "the state directory fails the protection rule: " + f.stateDirError);
  }
  if (f.identityStatus == "damaged" || f.identityStatus == "invalid") {
    add("identity_damaged", "the identity file cannot be used: " + f.identityError);
  }
  if (f.stateDirError.empty() && f.blockReason.empty() && !f.enrolled &&
      (f.identityStatus == "ok" || f.identityStatus == "missing")) {
    add("not_enrolled", "the agent is not enrolled; run vexa-posture -command enroll");
  }
  if (!f.blockReason.empty()) add("blocked", "the agent is blocked: " + f.blockReason);
  if (f.backingOff) {
    add("backing_off", "the identity manager waits until " + at(f.nextAttempt) + " after " +
                           std::to_string(f.failures) + " failed attempts");
  }
  if (f.enrolled && f.keyExpiresAt && f.blockReason.empty()) {
    if (now >= *f.keyExpiresAt) {
      add("key_expiring", "the agent key expired at " + at(*f.keyExpiresAt));
    } else if (*f.keyExpiresAt - now <= kHealthKeyMargin) {
      add("key_expiring", "the agent key expires at " + at(*f.keyExpiresAt) + ", within a day");
    }
  }

  if (f.queueStatus == "damaged") add("queue_damaged", "the queue cannot be read: " + f.queueError);
  if (f.queueStatus == "ok") {
    if (f.queued > agent::maxQueued / 2) {
      add("queue_over_half", std::to_string(f.queued) + " records wait, more than half of the queue's " +
                                 std::to_string(agent::maxQueued));
    }
    if (f.oldestSealedAt && now - *f.oldestSealedAt > kHealthRecordAge) {
      add("queue_record_old", "the oldest record waits since " + at(*f.oldestSealedAt) + ", more than a day");
    }
  }

  if (f.lastCycleStatus == "missing" && f.enrolled) {
    add("last_cycle_missing", "no cycle has been recorded since the agent was enrolled or updated");
  } else if (f.lastCycleStatus == "damaged") {
    add("last_cycle_damaged", "the last cycle record cannot be read: " + f.lastCycleError);
  } else if (f.lastCycleStatus == "ok") {
    if (!f.lastCycle.Ok) add("last_cycle_failed", "the last cycle failed: " + f.lastCycle.Error);
    const base::Duration limit = std::chrono::seconds(f.intervalSeconds) * kHealthStaleIntervals;
    if (now - f.lastCycle.EndedAt > limit) {
      add("last_cycle_stale", "the last cycle ended at " + at(f.lastCycle.EndedAt) + ", more than " +
                                  std::to_string(kHealthStaleIntervals) + " intervals ago");
    }
  }

  if (f.job.applicable) {
    if (!f.job.error.empty()) {
      add("job_unknown", "launchctl could not describe the job: " + f.job.error);
    } else if (!f.job.loaded) {
      add("job_not_loaded", "the launchd job net.vexa.posture is not loaded");
    } else if (!f.job.running) {
      std::string m = "the launchd job is not running (state " + (f.job.state.empty() ? "unknown" : f.job.state);
      if (!f.job.lastExit.empty()) m += ", last exit code " + f.job.lastExit;
      add("job_not_running", m + ")");
    }
  }
  return out;
}

}  // namespace vexa::admin
