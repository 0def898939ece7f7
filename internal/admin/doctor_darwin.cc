// The doctor's platform facts on macOS: the launchd job description, and the program's path as the
// loader recorded it when the program was started.
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

#include "internal/admin/doctor.h"
#include "internal/base/installation.h"

namespace vexa::admin {

DoctorPlatform doctorPlatform() {
  DoctorPlatform p;
  p.mac = true;
  p.job_description = std::string(base::kJobDescription);
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // asks for the size needed
  std::vector<char> buf(size + 1, '\0');
  if (size > 0 && _NSGetExecutablePath(buf.data(), &size) == 0) p.program = buf.data();
  return p;
}

}  // namespace vexa::admin
