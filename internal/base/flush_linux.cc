#include <unistd.h>

#include <cerrno>

#include "internal/base/error.h"
#include "internal/base/flush.h"

namespace vexa::base {

namespace {

Result<void> Retry(int (*call)(int), int fd) {
  while (call(fd) != 0) {
    if (errno != EINTR) return Fail(Error::FromErrno("flush", errno));
  }
  return {};
}

}  // namespace

Result<void> FlushToStorage(int fd) { return Retry(::fsync, fd); }

// fdatasync also carries a changed file size.
Result<void> FlushDataToStorage(int fd) { return Retry(::fdatasync, fd); }

}  // namespace vexa::base
