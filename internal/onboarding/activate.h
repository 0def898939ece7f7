// Activation of the agent's launchd job through the service manager's command-line tool.
//
// The helper only ever starts programs on trusted paths, directly (no shell), with exactly the arguments
// given and a fixed two-entry environment, and kills them when the overall time limit passes. activate
// enables the job, bootstraps it only when launchd does not know it yet, and starts it. A bootstrap is
// tried again a few times a moment apart, as the package's postinstall does: right after an upgrade the
// old agent may still be exiting, and launchctl reports that and most other causes alike as
// "5: Input/output error". The error of a failed step carries launchctl's own message, so that the reason
// can go into the agent's log.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/onboarding/paths.h"

namespace vexa::onboarding {

// run starts `program` (which must pass `trusted`) with argument zero = `program` followed by `args`, the
// environment "PATH=/usr/bin:/bin:/usr/sbin:/sbin" and "LANG=C" only, working directory "/", and no
// input. A failure to start, a non-zero exit status, death by a signal or the end of `ctx` (the program
// is then killed) is an error; for a non-zero exit status its text is "<program> <args>: exit status N"
// followed by ": " and what the program printed (standard output and error, on one line, at most
// kMessageLimit bytes) when it printed anything.
base::Result<void> run(const base::Context& ctx, const std::string& program,
                       const std::vector<std::string>& args);

inline constexpr size_t kMessageLimit = 512;

// How activation retries a failed bootstrap. The program uses the defaults; tests replace the pause.
struct ActivateOptions {
  int bootstrapAttempts = 5;
  base::Duration bootstrapPause = std::chrono::seconds(2);
  // The wait between two attempts; by default the context's own sleep, which the time limit ends.
  std::function<base::Result<void>(const base::Context&, base::Duration)> pause;
};

// activate checks that the agent program and the job description are on trusted paths, then runs
// launchctl "enable" <job>, "print" <job>, "bootstrap" "system" <plist> only when "print" failed, and
// "kickstart" <job>. A failed bootstrap is tried again (print, then bootstrap) up to bootstrapAttempts
// times in all, bootstrapPause apart; its error then says how many attempts were made. The first failure
// is returned.
base::Result<void> activate(const base::Context& ctx, const Installation& in,
                            const ActivateOptions& options = {});

}  // namespace vexa::onboarding
