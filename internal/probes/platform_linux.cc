// Linux: without sw_vers (the normal case) the kernel stands for the system.
#include "internal/probes/platform.h"

namespace vexa::probes {

bool builtForMac() { return false; }

}  // namespace vexa::probes
