// The doctor's checks one concern at a time, for runDoctor (doctor.cc) and for the tests beside each
// file; administrators and scripts see only doctor.h.
//
// Each function makes the checks of one concern, in the order runDoctor lists them, and appends them to
// `out` or returns its one check: the paths and the configuration (doctor_paths.cc), the identity, the
// last cycle and the names a capture scrubs (doctor_identity.cc), the service (doctor_service.cc), the
// queue (doctor_queue.cc), the launchd job and the probes (doctor_probes.cc) and the two renderings
// (doctor_render.cc). None of them changes anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/admin/doctor.h"
#include "internal/agent/config.h"
#include "internal/agentauth/identity.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/probes/capture.h"
#include "internal/probes/platform.h"
#include "internal/probes/probes.h"

namespace vexa::admin {

inline DoctorCheck ok(std::string name, std::string detail) {
  return {std::move(name), DoctorCheck::Level::kOk, std::move(detail), ""};
}
inline DoctorCheck warning(std::string name, std::string detail, std::string action) {
  return {std::move(name), DoctorCheck::Level::kWarning, std::move(detail), std::move(action)};
}
inline DoctorCheck failure(std::string name, std::string detail, std::string action) {
  return {std::move(name), DoctorCheck::Level::kFailure, std::move(detail), std::move(action)};
}
inline DoctorCheck skipped(std::string name, std::string detail) {
  return {std::move(name), DoctorCheck::Level::kSkipped, std::move(detail), ""};
}

// A path as a shell argument, for the commands suggested to the administrator.
std::string shellQuote(std::string_view s);
// A duration as people read it: "90 s", "5 min", "3 h", "4 days" (whole units, rounded down).
std::string ago(base::Duration d);

// --- paths and configuration (doctor_paths.cc)

// Which rule a path is held to: the private rules of privatePath (root owned, no link, closed to group
// and others along the whole chain; the target of its kind with no permission for group or others), or
// the installation's (the chain only: programs and job descriptions are world-readable).
enum class PathRule { kPrivateFile, kPrivateDir, kInstalled };

// Checks `raw` and each parent up to "/" without following links, naming the element and the rule it
// breaks, with the command that mends it. A missing target is `missing` (a check of its own) when given.
DoctorCheck pathCheck(const std::string& name, const std::string& label, std::string_view raw, PathRule rule,
                      const std::optional<DoctorCheck>& missing = std::nullopt);

// The configuration as the agent would read it; when only its protection keeps the agent from reading
// it, it is read anyway (never following a link) so that the rest can still be diagnosed, and the check
// fails saying so.
struct LoadedConfig {
  std::optional<agent::Config> cfg;
  DoctorCheck check;
};
LoadedConfig loadConfig(std::string_view path);

// --- identity, last cycle, enrolment names (doctor_identity.cc)

// The identity file's verdict; `loaded` receives the identity when it is valid for this endpoint.
DoctorCheck identityCheck(const agent::Config& cfg, base::Time now, std::optional<agentauth::Identity>& loaded);
// The agent's own record of its last cycle, judged exactly as "status" judges it.
void lastCycleCheck(const agent::Config& cfg, const std::optional<agentauth::Identity>& id, base::Time now,
                    std::vector<DoctorCheck>& out);
// The names of the enrolment that the checks may print: the configured endpoint's host and, from the
// identity file when `read_identity` and it can be read, the agent id, its key id, its endpoint's host and
// the pinned service.
probes::EnrolmentNames enrolmentNames(const agent::Config& cfg, bool read_identity);

// --- the service (doctor_service.cc)

// "service.resolve", "service.tls", "service.clock" and "service.key", each while the one before it
// passed. `service_ids` receives the service's identity and key id found in its answer.
void serviceChecks(const base::Context& ctx, const agent::Config& cfg, const std::optional<agentauth::Identity>& id,
                   const DoctorEnv& env, std::vector<DoctorCheck>& out, std::vector<std::string>& service_ids);
// "service.tls" for an exchange with `authority` that failed with `err`: the advice follows the error's
// kind (the HTTP client's ExchangeError), never its text.
DoctorCheck tlsFailure(const std::string& authority, const base::Error& err);
// "service.clock": this machine's `now` against the answer's Date header `date` ("" when absent).
DoctorCheck clockCheck(base::Time now, std::string_view date);

// --- the queue (doctor_queue.cc)

// "queue.store", then "queue.records" and "queue.oldest" when the store could be read; `lock_held` as
// doctorQueueChecks says.
void queueChecks(const agent::Config& cfg, base::Time now, std::vector<DoctorCheck>& out,
                 base::MonoClock::duration* lock_held = nullptr);

// --- launchd and the probes (doctor_probes.cc)

// The launchd job, judged by judgeJob as "status" judges it; skipped where launchctl does not exist.
void launchdCheck(const probes::JobState& job, std::vector<DoctorCheck>& out);
// One line per probe of `collection`, whether or not it made a finding, weighed as on a Mac where the
// Mac's tools are (a Mac build, or a trusted /bin/launchctl).
void probeChecks(const probes::Collection& collection, const DoctorEnv& env, std::vector<DoctorCheck>& out);

// --- rendering (doctor_render.cc)

// "ok", "warning", "failure" or "skipped", as both renderings write a check's result.
const char* levelName(DoctorCheck::Level level);

}  // namespace vexa::admin
