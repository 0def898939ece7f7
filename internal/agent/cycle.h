// The agent's delivery commands: one collection-and-delivery cycle, the service loop that repeats it, the
// evidence preview and enrolment.
//
// A cycle loads the configuration, collects the observations, takes the observation instant once
// collection has finished and hands everything to Deliver, all under one 300-second deadline. The loop
// reads the interval once, runs a cycle at once and then one interval after each cycle ends, until the
// interrupt context is cancelled. When the next cycle is due is decided by the wall clock, read at least
// every kWallClockCheck, so that a cycle that fell due while the Mac slept runs within about a minute of
// wake, and a wall clock set back never makes a cycle wait more than one interval. A failing cycle is
// reported with one line in the agent's log (standard error when no log is named; failure_log.h) and
// never ends the loop.
//
// The collaborators (collection, delivery, the clock, the pause between cycles) are injectable so that
// the loop's timing can be tested without waiting.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/agent/config.h"
#include "internal/agent/delivery.h"
#include "internal/posturemodel/observation.h"

namespace vexa::agent {

inline constexpr std::chrono::seconds kCycleDeadline{300};
// The longest single wait of the loop's pause between two readings of the wall clock.
inline constexpr std::chrono::seconds kWallClockCheck{60};

struct CycleDeps {
  using Observations = std::vector<posturemodel::Observation>;
  // Collection; by default Collect with a LocalRunner.
  std::function<Observations(const base::Context&)> collect;
  // Delivery; by default Deliver with the environment below.
  std::function<base::Result<void>(const base::Context&, const Config&, const Observations&, base::Time,
                                   DeliveryCounts*)>
      deliver;
  // One slice of the pause between cycles (at most kWallClockCheck); by default the context's own sleep,
  // which a cancellation ends at once.
  std::function<base::Result<void>(const base::Context&, base::Duration)> wait;
  const base::Clock* clock = &base::SystemClock::Instance();
  DeliveryEnv env;
  // Where a failed cycle's line goes: the log file named on the command line, or `err` when none is
  // named or the log cannot be written.
  std::string log;
  std::FILE* err = stderr;
};

// cycle runs one cycle ("once") under its own 300-second deadline derived from `ctx`.
base::Result<void> cycle(const base::Context& ctx, std::string_view config_path, const CycleDeps& deps = {});

// loop is the service loop ("run"): an error only when the configuration does not load at the start;
// otherwise it returns without error once `ctx` is cancelled.
base::Result<void> loop(const base::Context& ctx, std::string_view config_path, const CycleDeps& deps = {});

// previewCommand collects and prints the envelopes a cycle would produce ("preview").
base::Result<void> previewCommand(const base::Context& ctx, std::FILE* out, const CycleDeps& deps = {});

// enrollCommand loads the configuration, enrols (under `name` in its enrolment profile, when given) and
// prints "Enrolled as agent <id>" ("enroll").
base::Result<void> enrollCommand(const base::Context& ctx, std::string_view config_path, std::FILE* out,
                                 const DeliveryEnv& env = {}, const std::string& name = "");

}  // namespace vexa::agent
