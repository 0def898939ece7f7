// Doctor: an administrator's active check of one agent's whole road, "vexa-posture -command doctor".
//
// It checks, in this order, that the configuration loads; that every path the agent trusts passes the
// protected-path rule; the identity; that the service can be reached from this machine (the endpoint
// resolves, a TLS connection with the system's trust succeeds, the service key document is fetched and,
// for an enrolled agent, verified against the pinned identity, and this machine's clock agrees with the
// answer's Date header); the queue (the store's own consistency check, the record count against its
// cap, the oldest record's age); where launchctl exists (decided at run time, as for any tool), the
// launchd job, judged by judgeJob as "status" judges it; and the probes (one collection, one line per
// probe and per XProtect package: the finding, or why there is none in the query runner's words, as the
// collection carries it beside the observations).
//
// It changes nothing: no enrolment, no signed request (the only request is the unsigned GET of the
// service key document), no queue write, no lock held beyond one non-blocking try of the queue's shared
// lock, and no file created anywhere (a capture directory, when asked for, is the caller's).
//
// Each check ends ok, warning, failure or skipped. A skipped check did not apply (the launchd job where
// there is no launchctl, the probes on a machine that is not a Mac) or could not be made (the queue held
// by a running cycle); it never counts against health. Exit statuses: kDoctorHealthy when no counted
// check warned or failed, kDoctorNeedsAttention otherwise, kDoctorConfigUnreadable when the configuration
// cannot be read at all; the command also ends with kDoctorConfigUnreadable's 1 when its capture or its
// output cannot be written, and with kDoctorBadArgument when the capture directory is refused.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentauth/http.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/probes/capture.h"
#include "internal/agent/config.h"
#include "internal/probes/platform.h"
#include "internal/probes/runner.h"
#include "internal/posturemodel/observation.h"
#include "internal/base/installation.h"

namespace vexa::admin {

inline constexpr int kDoctorHealthy = 0;
inline constexpr int kDoctorConfigUnreadable = 1;
inline constexpr int kDoctorBadArgument = 2;
inline constexpr int kDoctorNeedsAttention = 3;

// Past this difference between this machine's clock and the service's, the clock check warns.
inline constexpr std::chrono::minutes kClockTolerance{5};

struct DoctorCheck {
  enum class Level { kOk, kWarning, kFailure, kSkipped };
  std::string name;    // stable, for scripts: "config", "path.state_dir", "service.tls", ...
  Level level = Level::kOk;
  std::string detail;  // what was checked and what was found
  std::string action;  // for a warning or a failure: what to do
};

struct DoctorResult {
  std::string config_path;
  bool config_read = false;
  std::vector<DoctorCheck> checks;
  std::vector<posturemodel::Observation> observations;  // what the probes' collection found
  probes::EnrolmentNames enrolment;  // the agent's and the service's names the checks may print, for a capture
  int ExitStatus() const;
};

// What differs between platforms, filled in by doctorPlatform(); tests set their own.
struct DoctorPlatform {
  bool mac = false;
  std::string program;          // the running program's path, as it was started
  std::string job_description;  // the installed job description on macOS (else base::kJobDescription is checked)
};

// This machine's facts: on macOS the executable path from the loader and the launchd job description,
// elsewhere the kernel's link to the executable and no job description.
DoctorPlatform doctorPlatform();

struct DoctorEnv {
  const base::Clock* clock = &base::SystemClock::Instance();
  agentauth::ClientOptions client;
  DoctorPlatform platform = doctorPlatform();
};

// Runs every check. `runner` answers the launchd query and the collection.
DoctorResult runDoctor(const base::Context& ctx, std::string_view config_path, probes::Runner& runner,
                       const DoctorEnv& env = {});

// The queue's checks as runDoctor makes them ("queue.store", then "queue.records" and "queue.oldest" when
// the store could be read). `lock_held`, when given, receives how long the queue's shared lock was held
// (from the opening of the file to its closing), for a measure of how long an agent's cycle may wait.
std::vector<DoctorCheck> doctorQueueChecks(const agent::Config& cfg, base::Time now,
                                           base::MonoClock::duration* lock_held = nullptr);

// The checklist for people: one line per check (level, name, what was found, "->" and what to do), then
// a summary line that counts failures and warnings in words ("1 failure, 2 warnings"). No line is wider
// than 160 columns: a long detail continues on indented lines, and a name too long for the name column
// has its detail start on the next line.
std::string renderDoctorText(const DoctorResult& result);
// The checklist for scripts: {"config", "exit_status", "healthy", "checks": [{"name", "result",
// "detail", "action"}]}, indented by two spaces, one newline at the end.
std::string renderDoctorJSON(const DoctorResult& result);

// The kind of the error doctorCommand gives for a capture directory it refuses (one that exists and is
// not empty, a link, a file, or one that cannot be made): an unusable command-line argument.
struct CaptureDirRefused : base::ErrorKind {};

// "doctor": runs the checks with a LocalRunner (recorded into a capture directory when `capture_dir` is
// not empty, scrubbed as capture.h says: the capture's copies of the checklist hold placeholders for the
// agent's and the service's names, `out` gets them as they are), writes the checklist in `format`
// ("text" or "json") to `out` and returns the exit status.
// When the capture is written, a last line names its directory by its real absolute path ("capture
// written to ..."): after the checklist in `out` for "text", on standard error for "json", whose output
// stays one document.
// The capture directory is made before any check runs; when it is refused the error carries
// CaptureDirRefused and nothing is checked. A capture that fails to be written after the checks still
// has the checklist written to `out`, and then its error is returned; so is a failure to write `out`.
base::Result<int> doctorCommand(const base::Context& ctx, std::string_view config_path, std::string_view format,
                                const std::string& capture_dir, std::FILE* out);

}  // namespace vexa::admin
