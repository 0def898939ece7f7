// The exit statuses of the setup helper: the helper prints nothing and reports only through these.
#pragma once

namespace vexa::onboarding {

enum class Status : int {
  OK = 0,           // installed, enrolled (or a fitting enrolment reused) and activated
  Usage = 2,        // the command line failed to parse
  Invalid = 10,     // no request given, or the request file or its content is unacceptable
  Connection = 11,  // enrolment with the service failed
  Existing = 12,    // the request conflicts with an existing identity or configuration
  Storage = 13,     // local installation failed (directories, lock, identity file, configuration file)
  Service = 14,     // activation of the agent's launchd job failed
  Privilege = 15,   // not running with effective user id 0
};

inline int ExitCode(Status s) { return static_cast<int>(s); }

}  // namespace vexa::onboarding
