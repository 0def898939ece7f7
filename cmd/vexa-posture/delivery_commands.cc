// The delivery commands: preview, enroll, once and run. What they do lives in the delivery cycle
// (internal/nativeposture/cycle.h); here they only receive the interrupt context and the flags.
#include "cmd/vexa-posture/commands.h"
#include "internal/nativeposture/config.h"
#include "internal/nativeposture/cycle.h"
#include "internal/nativeposture/doctor.h"
#include "internal/nativeposture/status.h"

namespace vexa::posture {

base::Result<void> runPreview(const base::Context& ctx, const Options&, std::FILE* out) {
  return nativeposture::previewCommand(ctx, out);
}

base::Result<void> runEnroll(const base::Context& ctx, const Options& options, std::FILE* out) {
  return nativeposture::enrollCommand(ctx, options.config, out);
}

base::Result<void> runOnce(const base::Context& ctx, const Options& options, std::FILE*) {
  return nativeposture::cycle(ctx, options.config);
}

base::Result<void> runLoop(const base::Context& ctx, const Options& options, std::FILE*) {
  return nativeposture::loop(ctx, options.config);
}

base::Result<void> runStatus(const base::Context&, const Options& options, std::FILE* out) {
  return nativeposture::statusCommand(options.config, out);
}

base::Result<int> runDoctor(const base::Context& ctx, const Options& options, std::FILE* out) {
  const std::string_view config =
      options.config.empty() ? nativeposture::kInstalledConfigPath : std::string_view(options.config);
  auto status = nativeposture::doctorCommand(ctx, config, options.format, options.capture, out);
  if (!status) return base::Fail(status.error());
  static_assert(kExitNeedsAttention == nativeposture::kDoctorNeedsAttention);
  return *status;
}

}  // namespace vexa::posture
