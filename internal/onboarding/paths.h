// The fixed installation paths of the setup helper, in one place.
//
// The helper installs into fixed places and offers no way to change them. Installation gathers the
// absolute paths it works on; Installation::Fixed() is what the program uses, and Installation::Under(root)
// puts the very same layout below another directory, so that tests can run the real code on a scratch
// tree. Nothing but the tests calls Under.
#pragma once

#include <string>

#include "internal/base/installation.h"

namespace vexa::onboarding {

// The installation's own facts (base/installation.h), and what only the setup helper names.
using base::kAgentLog;
using base::kAgentProgram;
using base::kBaseDir;
using base::kConfigName;
using base::kJobDomain;
using base::kJobTarget;
using base::kLaunchctl;
using base::kStateDirName;
using base::kSupportDir;
inline constexpr const char* kJobPlist = base::kJobDescription;
inline constexpr char kLockName[] = "setup.lock";
inline constexpr char kNewSuffix[] = ".new";
inline constexpr char kTokenName[] = "token";

struct Installation {
  std::string supportDir;    // parent of the base directory, mode 0700
  std::string baseDir;       // base directory, mode 0700: lock, configuration, token
  std::string stateDir;      // the agent's state directory, mode 0700: identity file, queue file
  std::string lockPath;      // "setup.lock" in the base directory
  std::string configPath;    // "config.json" in the base directory
  std::string agentProgram;  // the agent program, put in place before the helper runs
  std::string jobPlist;      // the agent's launchd job description, put in place before the helper runs
  std::string launchctl;     // the service manager's command-line tool
  std::string agentLog;      // the agent's log file, in its root-only folder made by the package

  // The real installation.
  static Installation Fixed() { return Under(""); }
  // The same layout below `root` (an absolute directory without trailing "/"; "" is the real root).
  static Installation Under(const std::string& root) {
    Installation in;
    in.supportDir = root + kSupportDir;
    in.baseDir = root + kBaseDir;
    in.stateDir = in.baseDir + "/" + kStateDirName;
    in.lockPath = in.baseDir + "/" + kLockName;
    in.configPath = in.baseDir + "/" + kConfigName;
    in.agentProgram = root + kAgentProgram;
    in.jobPlist = root + kJobPlist;
    in.launchctl = root + kLaunchctl;
    in.agentLog = root + kAgentLog;
    return in;
  }
};

}  // namespace vexa::onboarding
