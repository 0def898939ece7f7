#include "internal/kvstore/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vexa::kvstore {

using base::Error;
using base::Fail;
using base::Result;

Result<void> FlushFile(int fd) {
#ifdef __APPLE__
  if (fcntl(fd, F_FULLFSYNC) != 0) return Fail(Error::FromErrno("flush", errno));
#else
  while (fdatasync(fd) != 0) {
    if (errno != EINTR) return Fail(Error::FromErrno("flush", errno));
  }
#endif
  return {};
}

Result<void> FileOps::WriteAt(int fd, const void* data, size_t size, uint64_t off) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = pwrite(fd, p, size, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", errno));
    }
    if (n == 0) return Fail("write: no progress");
    p += n;
    size -= static_cast<size_t>(n);
    off += static_cast<uint64_t>(n);
  }
  return {};
}

Result<void> FileOps::Extend(int fd, uint64_t size) {
  while (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return Fail(Error::FromErrno("extend", errno));
  }
  return {};
}

Result<void> FileOps::Flush(int fd) { return FlushFile(fd); }

std::shared_ptr<FileOps> FileOps::System() {
  static const std::shared_ptr<FileOps> ops = std::make_shared<FileOps>();
  return ops;
}

}  // namespace vexa::kvstore
