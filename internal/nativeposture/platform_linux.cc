// Linux: the kernel stands for the system; there is no launchd job.
#include "internal/nativeposture/platform.h"

namespace vexa::nativeposture {

PlatformInfo describePlatform(const base::Context&, Runner&) {
  PlatformInfo info;
  readUname(info);
  info.os = info.kernel;
  return info;
}

JobState describeJob(const base::Context&, Runner&) { return JobState{}; }

}  // namespace vexa::nativeposture
