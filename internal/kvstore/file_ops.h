// FileOps: the few file operations a commit performs, behind one small interface.
//
// Commits write pages, extend the file and flush it through FileOps so that tests can make any one of
// these fail (or stop half way) and check that the store rolls back. FlushFile is the one place that
// is where commits force data to stable storage.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "internal/base/result.h"

namespace vexa::kvstore {

// Forces the data of fd and its size to stable storage (base/flush.h: F_FULLFSYNC on macOS, where fsync
// stops at the drive's cache, fdatasync elsewhere).
base::Result<void> FlushFile(int fd);

class FileOps {
 public:
  virtual ~FileOps() = default;
  // Writes all of data at offset off.
  virtual base::Result<void> WriteAt(int fd, const void* data, size_t size, uint64_t off);
  // Extends the file to size bytes (written as zeros).
  virtual base::Result<void> Extend(int fd, uint64_t size);
  virtual base::Result<void> Flush(int fd);

  static std::shared_ptr<FileOps> System();
};

}  // namespace vexa::kvstore
