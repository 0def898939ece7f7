// What the agent can tell about the machine it runs on and about its own launchd job, for "status".
//
// describePlatform gives the operating system, its version and build, the kernel and the architecture;
// describeJob gives the state of the agent's launchd job. Both are decided at run time, the way the probes
// decide whether a tool exists: where "/usr/bin/sw_vers" answers through the Runner, the system is the
// product and version it names (so the report's and status's machine are the same one, also on the
// demo's simulated Mac); where it does not exist, the kernel's own name and release stand for the system.
// Where the trusted "/bin/launchctl" exists, describeJob asks it ("print system/net.vexa.posture" and
// "print-disabled system") through the Runner; where it does not, there is no launchd job to describe.
// The one thing that differs between the builds is builtForMac (platform_darwin.cc, platform_linux.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/probes/runner.h"
#include "internal/base/installation.h"

namespace vexa::probes {

inline constexpr char kSwVers[] = "/usr/bin/sw_vers";
// The agent's launchd job, as the installation names it (base/installation.h).
using base::kJobLabel;
using base::kJobTarget;
// launchctl's exit status for a service that is not loaded ("Could not find service ...").
inline constexpr int kLaunchctlNoSuchService = 113;

struct PlatformInfo {
  std::string os;               // "macOS" on a Mac (sw_vers' product name), else the kernel's name
  std::string productVersion;   // macOS only, such as "14.2.1"
  std::string buildVersion;     // macOS only, such as "23C71"
  std::string kernel;           // uname: system name ("Darwin", "Linux")
  std::string kernelRelease;    // uname: release
  std::string architecture;     // uname: machine ("arm64", "x86_64")
  std::string error;            // why the product version could not be read, if it could not
};

struct JobState {
  bool applicable = false;  // false where there is no launchd
  bool queried = false;     // launchctl answered (loaded or not)
  bool loaded = false;
  std::string state;        // launchctl's "state", such as "running", "not running", "spawn scheduled"
  bool running = false;
  std::optional<int64_t> pid;
  std::string lastExit;     // launchctl's "last exit code" text, such as "0", "78: EX_CONFIG", "(never exited)"
  std::optional<int64_t> lastExitCode;  // its number, when it has one
  std::string path;         // launchctl's "path": the job description launchd loaded the job from
  // launchd's override of the job's Disabled key from "launchctl print-disabled system": "enabled",
  // "disabled", or "" when there is none (the job description's own key applies: the job ships disabled).
  std::string launchdOverride;
  std::string error;        // why launchctl could not be asked, if it could not
};

// The machine this program runs on; never fails (what cannot be read stays empty, with `error` set).
// On a macOS build a missing or failing sw_vers is an error and the system is still "macOS"; elsewhere
// only a sw_vers that exists and fails is one.
PlatformInfo describePlatform(const base::Context& ctx, Runner& runner);

// Whether this program was built for macOS.
bool builtForMac();

// The agent's launchd job: "print" and "print-disabled" through `runner`. Where launchctl does not exist
// (the runner's error says so, as for any missing tool) `applicable` is false and nothing else is asked.
JobState describeJob(const base::Context& ctx, Runner& runner);

// Reads sw_vers' "Name:<tabs>Value" lines into `info` ("ProductName", "ProductVersion", "BuildVersion").
void parseSwVers(std::string_view text, PlatformInfo& info);

// Reads the top level of "launchctl print <service>" (nested blocks such as endpoints carry their own
// "state" lines and are skipped): state, pid, last exit code and path. The job counts as loaded.
JobState parseLaunchctlPrint(std::string_view text);

// Reads launchd's override for `label` from "launchctl print-disabled <domain>": a line
// "\"<label>\" => disabled" (or "=> true", the form of older systems) gives "disabled", "=> enabled" (or
// "=> false") gives "enabled"; no such line gives "". The first line naming the label counts.
std::string parseLaunchctlDisabled(std::string_view text, std::string_view label);

// Interprets the runner's answer to "launchctl print": output is parsed; the exit status 113 means the
// job is not loaded; any other failure is kept as `error`.
JobState jobFromAnswer(const base::Result<std::string>& answer);

// Fills the kernel name, release and architecture from uname(3).
void readUname(PlatformInfo& info);

}  // namespace vexa::probes
