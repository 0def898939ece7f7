// Observation: one posture finding and the rule that makes it valid.
//
// A probe reports what it found about one security control (Check) from one source (Provider) as an
// Observation. Validate is the single gate for everything downstream: the local report, the coverage
// summary and the evidence envelopes skip any observation it refuses, so probes never need to fail.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/base/result.h"

namespace vexa::posturemodel {

// Measured values of one observation; flags are "true"/"false", numbers decimal text. Ordered by name in
// ascending byte order, which is also the order in which they are written.
using FactMap = std::map<std::string, std::string>;

// The checks and statuses that Validate accepts.
inline constexpr const char* kChecks[] = {"disk_encryption",   "firewall",          "antivirus",
                                          "screen_lock",       "automatic_updates", "session_inventory"};
inline constexpr const char* kStatuses[] = {"observed", "not_detected", "not_applicable",
                                            "unsupported", "unknown", "error"};

struct Observation {
  int Version = 1;
  std::string Check;
  std::string Provider;
  std::string Scope;
  std::string Status;
  std::string Reason;
  // Absent (written as null) only when a record was built by hand; the constructors always set a map.
  std::optional<FactMap> Facts;

  // Returns nothing when valid, else the error of the first rule broken: "unsupported observation
  // version", "invalid check", "invalid status", "invalid observation metadata", "reserved observation
  // fact", "observation facts too large" or "invalid observation fact".
  base::Result<void> Validate() const;
};

// Version 1, the given check, provider and scope, status "unknown", reason "insufficient_evidence" and an
// empty facts map.
Observation New(std::string check, std::string provider, std::string scope);

// Whether `s` matches the safe-key pattern: a lower-case ASCII letter followed by up to 63 lower-case
// letters, digits, "_" or ".".
bool IsSafeKey(std::string_view s);

}  // namespace vexa::posturemodel
