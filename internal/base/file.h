// File helpers for files the program trusts: open relative to an open directory without following
// links, exclusive create with a mode, flush to stable storage and atomic replacement.
//
// Every descriptor is opened close-on-exec. Files are opened with O_NOFOLLOW and O_NONBLOCK, so that a
// symbolic link is refused and a special file (a named pipe, a device) cannot stall the caller; regular
// files are unaffected by O_NONBLOCK. Failed system calls become Errors with a SystemError kind carrying
// errno, so callers can tell "does not exist" (ENOENT) from other failures:
//
//   auto dir = base::OpenDirectory("/var/lib/x");
//   if (!dir) return Fail(dir.error());
//   auto f = base::OpenAt(dir->get(), "state.json", O_RDONLY);
//   if (!f && base::IsNotExist(f.error())) { ... first run ... }
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace vexa::base {

// Fd owns one file descriptor and closes it when destroyed. Movable, not copyable.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor and reports a failure of close(2); the Fd is empty afterwards either way.
  Result<void> Close();

 private:
  int fd_ = -1;
};

// IsNotExist reports whether err (or an error it wraps) is a system error ENOENT.
bool IsNotExist(const Error& err);

// OpenDirectory opens `path` read-only as a directory, refusing a symbolic link in its last component.
Result<Fd> OpenDirectory(const std::string& path);

// OpenAt opens `name` relative to the directory `dirfd` with `flags` plus O_NOFOLLOW, O_CLOEXEC and
// O_NONBLOCK. `name` must be a single path component.
Result<Fd> OpenAt(int dirfd, const std::string& name, int flags);

// CreateExclusiveAt creates `name` relative to `dirfd`, write-only, failing when it already exists,
// with permission bits `mode` (the umask may remove bits but never adds any).
Result<Fd> CreateExclusiveAt(int dirfd, const std::string& name, mode_t mode);

// ReadAtMost reads until end of file or until `limit` bytes have been read, whichever comes first.
Result<std::string> ReadAtMost(int fd, size_t limit);

// WriteAll writes all of `data`, retrying short writes and EINTR.
Result<void> WriteAll(int fd, std::string_view data);

// Sync flushes a file or a directory to stable storage (see flush.h for how each platform does it).
Result<void> Sync(int fd);

// RenameAt renames `from` to `to`, both relative to `dirfd`, atomically replacing `to`.
Result<void> RenameAt(int dirfd, const std::string& from, const std::string& to);

// RemoveAt removes the file `name` relative to `dirfd`, ignoring the outcome.
void RemoveAt(int dirfd, const std::string& name);

struct FileOwner {
  uid_t uid;
  gid_t gid;
};

// ReplaceFileAt replaces `name` in the directory `dirfd` with `data` atomically: it creates `temp_name`
// exclusively with `mode`, writes the data, optionally changes its owner, flushes and closes it, renames
// it over `name` and flushes the directory. On failure the previous file is untouched and the temporary
// file is removed. The first failing step decides the error; a close error counts only when nothing
// failed before it.
Result<void> ReplaceFileAt(int dirfd, const std::string& name, std::string_view data, mode_t mode,
                           const std::string& temp_name,
                           const std::optional<FileOwner>& owner = std::nullopt);

}  // namespace vexa::base
