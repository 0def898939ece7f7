#include "internal/agent/cycle.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "internal/agent/evidence.h"
#include "internal/agent/failure_log.h"
#include "internal/agent/last_cycle.h"
#include "internal/probes/probes.h"
#include "internal/probes/runner.h"

namespace vexa::agent {

using base::Fail;
using base::Result;

namespace {

CycleDeps::Observations collectLocal(const base::Context& ctx) {
  probes::LocalRunner runner;
  return Collect(ctx, runner);
}

Result<void> writeAll(std::FILE* out, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return Fail(base::Error::FromErrno("write standard output", errno));
  }
  return {};
}

// pause waits until the next cycle is due, `interval` after the cycle that just ended, and returns false
// when the context ended the wait. A timer alone is not enough on a laptop: the Mac's timers stand still
// while it sleeps, so a cycle due during the night would come up to an interval after wake. The wait is
// therefore cut into slices of at most kWallClockCheck and the wall clock is read after each: once it has
// passed the due time the cycle runs. The slices also add up, so a wall clock set back (which moves the
// due time away) never holds the cycle longer than one interval of waiting.
bool pause(const base::Context& ctx, base::Duration interval, const CycleDeps& deps) {
  const base::Time due = deps.clock->Now() + interval;
  base::Duration waited{0};
  while (waited < interval) {
    const base::Time now = deps.clock->Now();
    if (now >= due) break;
    const base::Duration slice = std::min({base::Duration(kWallClockCheck), due - now, interval - waited});
    Result<void> r = deps.wait ? deps.wait(ctx, slice) : ctx.Sleep(slice);
    if (!r || ctx.Done()) return false;
    waited += slice;
  }
  return true;
}

}  // namespace

Result<void> cycle(const base::Context& ctx, std::string_view config_path, const CycleDeps& deps) {
  // The deadline covers every step and ends with this function, whichever way it returns.
  base::Context cycle_ctx = ctx.WithTimeout(kCycleDeadline);
  struct Release {
    base::Context c;
    ~Release() { c.Cancel(); }
  } release{cycle_ctx};

  const base::Time started = deps.clock->Now();
  auto cfg = LoadConfig(config_path);
  if (!cfg) return Fail(cfg.error());
  CycleDeps::Observations observations = deps.collect ? deps.collect(cycle_ctx) : collectLocal(cycle_ctx);
  const base::Time observed_at = deps.clock->Now();
  DeliveryCounts counts;
  Result<void> result = deps.deliver ? deps.deliver(cycle_ctx, *cfg, observations, observed_at, &counts)
                                     : Deliver(cycle_ctx, *cfg, observations, observed_at, deps.env, &counts);

  LastCycle rec;
  rec.StartedAt = started;
  rec.EndedAt = deps.clock->Now();
  rec.Ok = result.has_value();
  if (!result) rec.Error = result.error().message();
  rec.Sealed = counts.Sealed;
  rec.Delivered = counts.Delivered;
  rec.QueuedAfter = counts.QueuedAfter;
  if (auto w = writeLastCycle(cfg->StateDir, rec); !w) {
    reportFailure(deps.log, deps.err, base::Error("last cycle not recorded: " + w.error().message()));
  }
  return result;
}

Result<void> loop(const base::Context& ctx, std::string_view config_path, const CycleDeps& deps) {
  auto cfg = LoadConfig(config_path);
  if (!cfg) return Fail(cfg.error());
  const base::Duration interval = std::chrono::seconds(cfg->IntervalSeconds);
  for (;;) {
    if (auto r = cycle(ctx, config_path, deps); !r) reportFailure(deps.log, deps.err, r.error());
    if (!pause(ctx, interval, deps)) return {};
  }
}

Result<void> previewCommand(const base::Context& ctx, std::FILE* out, const CycleDeps& deps) {
  CycleDeps::Observations observations = deps.collect ? deps.collect(ctx) : collectLocal(ctx);
  auto envelopes = Preview(observations);
  if (!envelopes) return Fail(envelopes.error());
  return writeAll(out, envelopesJSON(*envelopes));
}

Result<void> enrollCommand(const base::Context& ctx, std::string_view config_path, std::FILE* out,
                           const DeliveryEnv& env, const std::string& name) {
  auto cfg = LoadConfig(config_path);
  if (!cfg) return Fail(cfg.error());
  auto id = Enroll(ctx, *cfg, env, name);
  if (!id) return Fail(id.error());
  return writeAll(out, "Enrolled as agent " + id->AgentID + "\n");
}

}  // namespace vexa::agent
