// Status: a read-only description of the agent's installation for administrators and inventory scripts,
// printed by "vexa-posture -command status" as indented JSON.
//
// It reads the configuration, the identity file and the queue file and changes nothing: the identity
// file is only read (it is always replaced atomically, so a read never sees half a write), and the queue
// is opened for reading only, trying the store's shared lock once; a queue that a running agent's cycle
// holds is reported as busy instead of waited for. A missing or damaged file is reported in its own
// member; only a configuration that cannot be read at all is an error.
//
// Beside the installation the document gives the program's version, the platform (on macOS the product
// version and build from sw_vers, elsewhere the kernel) and architecture, wherever launchctl exists the
// launchd job's state and launchd's override of its Disabled key (describeJob), the last cycle's record,
// and the health verdict of evaluateHealth with every reason for attention it found.
//
// Nothing secret is printed: not the agent's private key, its subject or pairwise keys, a pending
// renewal key or nonce, an enrolment nonce or the enrolment code; the service keys appear only as their
// fingerprint and key id.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/admin/health.h"
#include "internal/probes/runner.h"

namespace vexa::admin {

// What status gathered: the document without its verdict, and the facts the verdict is drawn from.
struct StatusSnapshot {
  nlohmann::ordered_json document;
  HealthFacts facts;
};

struct StatusOutcome {
  std::string text;                  // the whole document, indented, with its "health" member
  std::vector<HealthReason> reasons; // empty when healthy
};

// gatherStatus reads everything status shows, judging times against `now`; the platform and the launchd
// job are asked through `runner`. Errors: those of LoadConfig for the configuration file itself (path,
// protection, size, content); a state directory that fails the private-path rule is reported in the
// document instead.
base::Result<StatusSnapshot> gatherStatus(const base::Context& ctx, std::string_view config_path,
                                          base::Time now, probes::Runner& runner);

// statusReport renders gatherStatus with its "health" member (after "config") as indented JSON.
base::Result<StatusOutcome> statusReport(const base::Context& ctx, std::string_view config_path, base::Time now,
                                         probes::Runner& runner);

// statusCommand writes statusReport at the current time to `out` ("status"); true when healthy.
base::Result<bool> statusCommand(const base::Context& ctx, std::string_view config_path, std::FILE* out,
                                 probes::Runner& runner, const base::Clock& clock = base::SystemClock::Instance());

}  // namespace vexa::admin
