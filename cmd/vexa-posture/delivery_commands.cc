// The delivery commands (preview, enroll, once and run) and the status display. What they do lives in the
// delivery cycle (internal/agent/cycle.h) and the status (internal/admin/status.h); here
// they only receive the interrupt context and the flags.
#include "cmd/vexa-posture/commands.h"
#include "internal/agent/config.h"
#include "internal/agent/cycle.h"
#include "internal/admin/doctor.h"
#include "internal/agent/failure_log.h"
#include "internal/admin/status.h"

namespace vexa::posture {

base::Result<void> runPreview(const base::Context& ctx, const Options&, std::FILE* out) {
  return agent::previewCommand(ctx, out);
}

base::Result<void> runEnroll(const base::Context& ctx, const Options& options, std::FILE* out) {
  return agent::enrollCommand(ctx, options.config, out, {}, options.name);
}

base::Result<void> runOnce(const base::Context& ctx, const Options& options, std::FILE*) {
  agent::CycleDeps deps;
  deps.log = options.log;
  return agent::cycle(ctx, options.config, deps);
}

base::Result<void> runLoop(const base::Context& ctx, const Options& options, std::FILE*) {
  agent::CycleDeps deps;
  deps.log = options.log;
  return agent::loop(ctx, options.config, deps);
}

base::Result<int> runStatus(const base::Context& ctx, const Options& options, probes::Runner& runner,
                            std::FILE* out) {
  const std::string_view config = options.config.empty() ? agent::kInstalledConfigPath : options.config;
  auto healthy = admin::statusCommand(ctx, config, out, runner);
  if (!healthy) return base::Fail(healthy.error());
  return *healthy ? 0 : kExitNeedsAttention;
}

base::Result<int> runDoctor(const base::Context& ctx, const Options& options, std::FILE* out) {
  const std::string_view config =
      options.config.empty() ? agent::kInstalledConfigPath : std::string_view(options.config);
  auto status = admin::doctorCommand(ctx, config, options.format, options.capture, out);
  if (!status && base::As<admin::CaptureDirRefused>(status.error()) != nullptr) {
    // Refused before any check, like any other unusable command-line argument.
    agent::reportFailure(options.log, stderr, status.error());
    return admin::kDoctorBadArgument;
  }
  if (!status) return base::Fail(status.error());
  static_assert(kExitNeedsAttention == admin::kDoctorNeedsAttention);
  return *status;
}

}  // namespace vexa::posture
