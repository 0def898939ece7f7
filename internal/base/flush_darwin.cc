#include <fcntl.h>
#include <unistd.h>

#include "internal/base/flush.h"

namespace vexa::base {

namespace {

int FullFsync(int fd) { return ::fcntl(fd, F_FULLFSYNC) == -1 ? -1 : 0; }
int Fsync(int fd) { return ::fsync(fd); }

}  // namespace

// F_FULLFSYNC carries data and metadata alike, so both flushes are the same here.
Result<void> FlushToStorage(int fd) { return flush_detail::FlushWithFallback(fd, FullFsync, Fsync); }

Result<void> FlushDataToStorage(int fd) { return flush_detail::FlushWithFallback(fd, FullFsync, Fsync); }

}  // namespace vexa::base
