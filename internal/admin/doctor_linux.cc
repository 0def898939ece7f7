// The doctor's platform facts on Linux: no launchd; the program's path from the kernel.
#include <unistd.h>

#include <climits>

#include "internal/admin/doctor.h"

namespace vexa::admin {

DoctorPlatform doctorPlatform() {
  DoctorPlatform p;
  char buf[PATH_MAX + 1] = {};
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n > 0) p.program.assign(buf, static_cast<size_t>(n));
  return p;
}

}  // namespace vexa::admin
