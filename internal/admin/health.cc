#include "internal/admin/health.h"

#include "internal/agentauth/identity.h"
#include "internal/agent/queue.h"
#include "internal/base/installation.h"

namespace vexa::admin {

namespace {

std::string at(base::Time t) { return agentauth::FormatInstant(t); }

// A path as one shell word, quoted only when it needs to be.
std::string shellWord(const std::string& s) {
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
                        std::string::npos) {
    return s;
  }
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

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
    if (f.oldestSealedAt && *f.oldestSealedAt < now - kHealthRecordAge) {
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
    // Compared without subtracting the recorded instant: a record from 1677 is more than 292 years old.
    if (f.lastCycle.EndedAt < now - limit) {
      add("last_cycle_stale", "the last cycle ended at " + at(f.lastCycle.EndedAt) + ", more than " +
                                  std::to_string(kHealthStaleIntervals) + " intervals ago");
    }
  }

  for (const auto& j : judgeJob(f.job)) {
    add(j.code, j.code == "job_disabled" ? j.detail + "; " + j.action : j.detail);
  }
  return out;
}

std::vector<JobFinding> judgeJob(const probes::JobState& job) {
  std::vector<JobFinding> out;
  if (!job.applicable) return out;
  const std::string target = probes::kJobTarget;
  if (!job.error.empty()) {
    out.push_back({"job_unknown", "launchctl could not describe the job: " + job.error,
                   "sudo launchctl print " + target});
    return out;
  }
  const std::string plist = shellWord(job.path.empty() ? std::string(base::kJobDescription) : job.path);
  const std::string enable = "sudo launchctl enable " + target;
  const std::string start = enable + " && sudo launchctl bootstrap system " + plist;
  if (job.launchdOverride == "disabled") {
    out.push_back({"job_disabled",
                   "the launchd job " + target + " is disabled" +
                       (job.loaded ? ": it runs now, but launchd will not start it again" : ", so launchd does not start it"),
                   (job.loaded ? enable : start) +
                       "; on macOS 13 and later also allow it under System Settings > General > Login Items "
                       "(or in the MDM profile that manages the deployment's background items)"});
  }
  if (!job.loaded) {
    if (job.launchdOverride != "disabled") {
      out.push_back({"job_not_loaded", std::string("the launchd job ") + base::kJobLabel + " is not loaded", start});
    }
  } else if (!job.running) {
    std::string m = "the launchd job is not running (state " + (job.state.empty() ? "unknown" : job.state);
    if (!job.lastExit.empty()) m += ", last exit code " + job.lastExit;
    out.push_back({"job_not_running", m + ")",
                   "read the agent's log (sudo tail " + std::string(base::kAgentLog) + "); launchd restarts the "
                   "job by itself, sudo launchctl kickstart " + target + " starts it now"});
  }
  return out;
}

}  // namespace vexa::admin
