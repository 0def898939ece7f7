// Activation of the agent's launchd job through the service manager's command-line tool.
//
// The helper only ever starts programs on trusted paths, directly (no shell), with exactly the arguments
// given and a fixed two-entry environment, and kills them when the overall time limit passes. activate
// enables the job, bootstraps it only when launchd does not know it yet, and starts it.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/onboarding/paths.h"

namespace vexa::onboarding {

// run starts `program` (which must pass `trusted`) with argument zero = `program` followed by `args`, the
// environment "PATH=/usr/bin:/bin:/usr/sbin:/sbin" and "LANG=C" only, working directory "/", and no
// input; its output is discarded. A failure to start, a non-zero exit status, death by a signal or the
// end of `ctx` (the program is then killed) is an error.
base::Result<void> run(const base::Context& ctx, const std::string& program,
                       const std::vector<std::string>& args);

// activate checks that the agent program and the job description are on trusted paths, then runs
// launchctl "enable" <job>, "print" <job>, "bootstrap" "system" <plist> only when "print" failed, and
// "kickstart" <job>. The first failure is returned.
base::Result<void> activate(const base::Context& ctx, const Installation& in);

}  // namespace vexa::onboarding
