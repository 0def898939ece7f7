// Linux: the kernel stands for the system.
#include "internal/nativeposture/platform.h"

namespace vexa::nativeposture {

PlatformInfo describePlatform(const base::Context&, Runner&) {
  PlatformInfo info;
  readUname(info);
  info.os = info.kernel;
  return info;
}

}  // namespace vexa::nativeposture
