// Linux: the kernel stands for the system.
#include "internal/probes/platform.h"

namespace vexa::probes {

PlatformInfo describePlatform(const base::Context&, Runner&) {
  PlatformInfo info;
  readUname(info);
  info.os = info.kernel;
  return info;
}

}  // namespace vexa::probes
