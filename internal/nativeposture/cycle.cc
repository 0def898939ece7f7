#include "internal/nativeposture/cycle.h"

#include <chrono>
#include <string>

#include "internal/nativeposture/evidence.h"
#include "internal/nativeposture/failure_log.h"
#include "internal/nativeposture/last_cycle.h"
#include "internal/nativeposture/probes.h"
#include "internal/nativeposture/runner.h"

namespace vexa::nativeposture {

using base::Fail;
using base::Result;

namespace {

CycleDeps::Observations collectLocal(const base::Context& ctx) {
  LocalRunner runner;
  return Collect(ctx, runner);
}

Result<void> writeAll(std::FILE* out, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return Fail(base::Error::FromErrno("write standard output", errno));
  }
  return {};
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
    // The pause is counted from the end of the cycle; a cancellation ends it at once and ends the loop.
    Result<void> waited = deps.wait ? deps.wait(ctx, interval) : ctx.Sleep(interval);
    if (!waited || ctx.Done()) return {};
  }
}

Result<void> previewCommand(const base::Context& ctx, std::FILE* out, const CycleDeps& deps) {
  CycleDeps::Observations observations = deps.collect ? deps.collect(ctx) : collectLocal(ctx);
  auto envelopes = Preview(observations);
  if (!envelopes) return Fail(envelopes.error());
  return writeAll(out, envelopesJSON(*envelopes));
}

Result<void> enrollCommand(const base::Context& ctx, std::string_view config_path, std::FILE* out,
                           const DeliveryEnv& env) {
  auto cfg = LoadConfig(config_path);
  if (!cfg) return Fail(cfg.error());
  auto id = Enroll(ctx, *cfg, env);
  if (!id) return Fail(id.error());
  return writeAll(out, "Enrolled as agent " + id->AgentID + "\n");
}

}  // namespace vexa::nativeposture
