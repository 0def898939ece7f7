#include "internal/kvstore/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <cerrno>

#include "internal/base/flush.h"

namespace vexa::kvstore {

using base::Error;
using base::Fail;
using base::Result;

Result<void> FlushFile(int fd) { return base::FlushDataToStorage(fd); }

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

// Extends with written zeros rather than a hole, so that the file system allocates the blocks now:
// later commits then overwrite allocated blocks, and their flushes need not also commit the file
// system's own allocation records.
Result<void> FileOps::Extend(int fd, uint64_t size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(Error::FromErrno("extend", errno));
  static const std::vector<char> zeros(size_t{1} << 20, 0);
  for (uint64_t off = static_cast<uint64_t>(st.st_size); off < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), size - off));
    if (auto r = WriteAt(fd, zeros.data(), n, off); !r) return Fail(Error::Prefix("extend: ", r.error()));
    off += n;
  }
  return {};
}

Result<void> FileOps::Flush(int fd) { return FlushFile(fd); }

std::shared_ptr<FileOps> FileOps::System() {
  static const std::shared_ptr<FileOps> ops = std::make_shared<FileOps>();
  return ops;
}

}  // namespace vexa::kvstore
