// macOS: without an answer from sw_vers the system is still macOS.
#include "internal/probes/platform.h"

namespace vexa::probes {

bool builtForMac() { return true; }

}  // namespace vexa::probes
