// The delivery commands (preview, enroll, once and run) and the status display. What they do lives in the
// delivery cycle (internal/nativeposture/cycle.h) and the status (internal/nativeposture/status.h); here
// they only receive the interrupt context and the flags.
#include "cmd/vexa-posture/commands.h"
#include "internal/nativeposture/config.h"
#include "internal/nativeposture/cycle.h"
#include "internal/nativeposture/doctor.h"
#include "internal/nativeposture/failure_log.h"
#include "internal/nativeposture/status.h"

namespace vexa::posture {

base::Result<void> runPreview(const base::Context& ctx, const Options&, std::FILE* out) {
  return nativeposture::previewCommand(ctx, out);
}

base::Result<void> runEnroll(const base::Context& ctx, const Options& options, std::FILE* out) {
  return nativeposture::enrollCommand(ctx, options.config, out);
}

base::Result<void> runOnce(const base::Context& ctx, const Options& options, std::FILE*) {
  nativeposture::CycleDeps deps;
  deps.log = options.log;
  return nativeposture::cycle(ctx, options.config, deps);
}

base::Result<void> runLoop(const base::Context& ctx, const Options& options, std::FILE*) {
  nativeposture::CycleDeps deps;
  deps.log = options.log;
  return nativeposture::loop(ctx, options.config, deps);
}

base::Result<int> runStatus(const base::Context& ctx, const Options& options, nativeposture::Runner& runner,
                            std::FILE* out) {
  const std::string_view config = options.config.empty() ? nativeposture::kInstalledConfigPath : options.config;
  auto healthy = nativeposture::statusCommand(ctx, config, out, runner);
  if (!healthy) return base::Fail(healthy.error());
  return *healthy ? 0 : kExitNeedsAttention;
}

base::Result<int> runDoctor(const base::Context& ctx, const Options& options, std::FILE* out) {
  const std::string_view config =
      options.config.empty() ? nativeposture::kInstalledConfigPath : std::string_view(options.config);
  auto status = nativeposture::doctorCommand(ctx, config, options.format, options.capture, out);
  if (!status && base::As<nativeposture::CaptureDirRefused>(status.error()) != nullptr) {
    // Refused before any check, like any other unusable command-line argument.
    nativeposture::reportFailure(options.log, stderr, status.error());
    return nativeposture::kDoctorBadArgument;
  }
  if (!status) return base::Fail(status.error());
  static_assert(kExitNeedsAttention == nativeposture::kDoctorNeedsAttention);
  return *status;
}

}  // namespace vexa::posture
