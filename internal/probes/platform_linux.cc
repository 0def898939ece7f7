// Linux: the kernel stands for the system; there is no launchd job.
#include "internal/probes/platform.h"

namespace vexa::probes {

PlatformInfo describePlatform(const base::Context&, Runner&) {
  PlatformInfo info;
  readUname(info);
  info.os = info.kernel;
  return info;
}

JobState describeJob(const base::Context&, Runner&) { return JobState{}; }

}  // namespace vexa::probes
