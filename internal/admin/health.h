// The health verdict over what "status" gathered: whether an administrator needs to look at this agent,
// and why.
//
// evaluateHealth takes the facts about configuration, identity, queue, last cycle and launchd job and
// the current time, and names every reason for attention it finds; no reason means healthy. "status"
// exits 0 when healthy and with the one "needs attention" status otherwise; "doctor" uses the same
// function so that both commands agree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/agent/last_cycle.h"
#include "internal/probes/platform.h"

namespace vexa::admin {

// How long a record may wait in the queue, and how close the key's expiry may come, before the agent
// needs attention; and how many intervals may pass without a cycle.
inline constexpr std::chrono::hours kHealthRecordAge{24};
inline constexpr std::chrono::hours kHealthKeyMargin{24};
inline constexpr int kHealthStaleIntervals = 3;

struct HealthFacts {
  int64_t intervalSeconds = 3600;
  // The state directory failed the private-path rule (its reason), so nothing below it was read.
  std::string stateDirError;

  // Identity: "ok", "missing", "damaged", "invalid" or "unreadable", and what it says.
  std::string identityStatus;
  std::string identityError;
  bool enrolled = false;
  std::string blockReason;                 // non-empty when the agent is blocked
  bool backingOff = false;
  int64_t failures = 0;
  base::Time nextAttempt{};                // meaningful when backingOff
  std::optional<base::Time> keyExpiresAt;  // enrolled agents

  // Queue: "ok", "missing", "busy", "damaged" or "unreadable".
  std::string queueStatus;
  std::string queueError;
  uint64_t queued = 0;
  std::optional<base::Time> oldestSealedAt;  // the oldest record's sealing time, when there is one

  // The last cycle record: "ok", "missing" or "damaged".
  std::string lastCycleStatus;
  std::string lastCycleError;  // why the record is damaged
  agent::LastCycle lastCycle;         // meaningful when lastCycleStatus is "ok"

  // The launchd job; not applicable where there is no launchd, which never counts against health.
  probes::JobState job;
};

struct HealthReason {
  std::string code;     // stable, for scripts: see evaluateHealth
  std::string message;  // for people
};

// evaluateHealth names the reasons for attention, in this order and with these codes:
//   "state_dir_unreadable", "identity_damaged" (damaged or invalid identity), "not_enrolled" (no identity
//   yet, or one never enrolled; not when blocked), "blocked", "backing_off", "key_expiring" (expired or
//   expiring within a day), "queue_damaged", "queue_over_half" (more than half of maxQueued),
//   "queue_record_old" (a record sealed more than a day ago), "last_cycle_missing" (an enrolled agent
//   without a record), "last_cycle_damaged", "last_cycle_failed", "last_cycle_stale" (ended more than
//   three intervals ago), and those of judgeJob.
// A busy queue (a cycle is running) is no reason.
std::vector<HealthReason> evaluateHealth(const HealthFacts& facts, base::Time now);

// One reason for attention about the launchd job: its code, what was found, and the commands that mend it
// (evaluateHealth's message is `detail`, followed by `action` for "job_disabled").
struct JobFinding {
  std::string code;
  std::string detail;
  std::string action;
};

// judgeJob gives the launchd job's reasons for attention, the one evaluation behind "status" and the
// doctor: none where launchd does not apply; "job_unknown" when launchctl could not be asked; otherwise
// "job_disabled" when launchd's override disables the job (an administrator's "launchctl disable", or
// the job switched off under Login Items on macOS 13 and later), then "job_not_running" for a loaded job
// without a process, or "job_not_loaded" for a job neither loaded nor disabled. The advice enables the
// job before bootstrapping it: the job description ships disabled, and a bare "bootstrap" of a disabled
// job fails ("5: Input/output error").
std::vector<JobFinding> judgeJob(const probes::JobState& job);

}  // namespace vexa::admin
