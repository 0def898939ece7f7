// Forcing written data to stable storage, the way each platform allows.
//
// On macOS fsync only hands the data to the drive, which may keep it in its volatile cache; F_FULLFSYNC
// asks the drive to write its cache out too. Some file systems refuse F_FULLFSYNC (network and FAT
// volumes answer ENOTSUP or EINVAL): fsync, the best they offer, is used there instead. Linux's fsync and
// fdatasync already reach stable storage.
#pragma once

#include "internal/base/result.h"

namespace vexa::base {

// FlushToStorage flushes an open file's data and metadata, or a directory's entries, to stable storage.
Result<void> FlushToStorage(int fd);

// FlushDataToStorage flushes an open file's data and its size, but not necessarily its other metadata
// (times), to stable storage.
Result<void> FlushDataToStorage(int fd);

namespace flush_detail {

// FlushWithFallback runs `full` (retrying EINTR); when the file system refuses it, runs `fallback`
// instead (retrying EINTR). Both return 0 or -1 with errno set, as the system calls do. Any other failure
// of `full` is the result: an I/O error is never retried with a weaker flush that might then report
// success for data that is lost.
Result<void> FlushWithFallback(int fd, int (*full)(int), int (*fallback)(int));

}  // namespace flush_detail

}  // namespace vexa::base
