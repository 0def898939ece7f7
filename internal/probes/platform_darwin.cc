// macOS: the product version from sw_vers, through the runner.
#include "internal/probes/platform.h"

namespace vexa::probes {

PlatformInfo describePlatform(const base::Context& ctx, Runner& runner) {
  PlatformInfo info;
  readUname(info);
  auto out = runner.Run(ctx, kSwVers, {}, {});
  if (out) {
    parseSwVers(*out, info);
  } else {
    info.error = out.error().message();
  }
  if (info.os.empty()) info.os = "macOS";
  return info;
}

}  // namespace vexa::probes
