// The record of the agent's last cycle: "last_cycle.json" in the state directory.
//
// At the end of every cycle of "once" and "run" the agent replaces this small file (temporary file,
// flush, rename, directory flush) with when the cycle started and ended, whether it succeeded or the
// error line it printed, the records it sealed and delivered and the queue length after it. "status"
// reads it to tell an administrator whether the agent is working. The record holds no secret: an error
// text is the same line the agent writes to its log, cut to kMaxCycleErrorBytes. A record that cannot be
// written never changes the cycle's outcome, and a missing or damaged one never stops a cycle.
//
// The file is a protected file: the state directory and the file must pass privatePath; it is read
// without following links and only up to kMaxLastCycleBytes.
//
//   {"started_at":"2026-12-16T20:00:00.1Z","ended_at":"2026-12-16T20:00:03.2Z","outcome":"ok",
//    "error":null,"sealed":7,"delivered":7,"queued_after":0}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/base/time.h"

namespace vexa::agent {

inline constexpr char kLastCycleName[] = "last_cycle.json";
inline constexpr size_t kMaxLastCycleBytes = 4096;
inline constexpr size_t kMaxCycleErrorBytes = 1024;

struct LastCycle {
  base::Time StartedAt{};
  base::Time EndedAt{};
  bool Ok = false;
  std::string Error;                     // the cycle's error text when it failed
  uint64_t Sealed = 0;                   // records the cycle sealed into the queue
  uint64_t Delivered = 0;                // records the service acknowledged in this cycle
  std::optional<uint64_t> QueuedAfter;   // queue length at the end; absent when the queue was not opened
};

// encodeLastCycle writes the record as one JSON object (the error cut to kMaxCycleErrorBytes at a
// character boundary, control characters replaced).
std::string encodeLastCycle(const LastCycle& rec);

// decodeLastCycle reads the form encodeLastCycle writes, strictly: every member present with its type,
// no other member, "outcome" "ok" without an error or "error" with one.
base::Result<LastCycle> decodeLastCycle(std::string_view data);

// writeLastCycle replaces the record in `state_dir`, which must pass privatePath.
base::Result<void> writeLastCycle(const std::string& state_dir, const LastCycle& rec);

// readLastCycle reads the record from `state_dir`. A missing file is the system's "does not exist" error
// (test with base::IsNotExist); a file that fails privatePath, is larger than kMaxLastCycleBytes or does
// not decode is refused with the reason.
base::Result<LastCycle> readLastCycle(const std::string& state_dir);

}  // namespace vexa::agent
