#include "internal/base/flush.h"

#include <errno.h>

#include <algorithm>
#include <array>

#include "internal/base/error.h"

namespace vexa::base::flush_detail {

namespace {

// What F_FULLFSYNC answers on a file system that cannot do it (ENOTSUP and EOPNOTSUPP differ on macOS).
bool Refused(int err) {
  static constexpr std::array<int, 4> kRefused = {ENOTSUP, EOPNOTSUPP, EINVAL, ENOTTY};
  return std::find(kRefused.begin(), kRefused.end(), err) != kRefused.end();
}

}  // namespace

Result<void> FlushWithFallback(int fd, int (*full)(int), int (*fallback)(int)) {
  while (full(fd) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (!Refused(err)) return Fail(Error::FromErrno("flush", err));
    while (fallback(fd) != 0) {
      if (errno != EINTR) return Fail(Error::FromErrno("flush", errno));
    }
    return {};
  }
  return {};
}

}  // namespace vexa::base::flush_detail
