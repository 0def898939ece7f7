#include "internal/base/file.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "internal/base/flush.h"

namespace vexa::base {

namespace {

Error SysError(std::string_view op, const std::string& name, int errnum) {
  std::string text(op);
  if (!name.empty()) {
    text += " ";
    text += name;
  }
  return Error::FromErrno(text, errnum);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> Fd::Close() {
  if (fd_ < 0) return {};
  int fd = release();
  // close(2) must not be retried on EINTR: the descriptor is gone either way on Linux and macOS.
  if (::close(fd) != 0 && errno != EINTR) return Fail(SysError("close", "", errno));
  return {};
}

bool IsNotExist(const Error& err) {
  const auto* k = As<SystemError>(err);
  return k != nullptr && k->errnum == ENOENT;
}

Result<Fd> OpenDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return Fd(fd);
}

Result<Fd> OpenAt(int dirfd, const std::string& name, int flags) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return Fail(SysError("open", name, EINVAL));
  }
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(SysError("open", name, errno));
  return Fd(fd);
}

Result<Fd> CreateExclusiveAt(int dirfd, const std::string& name, mode_t mode) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return Fail(SysError("create", name, EINVAL));
  }
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(SysError("create", name, errno));
  return Fd(fd);
}

Result<std::string> ReadAtMost(int fd, size_t limit) {
  std::string out;
  char buf[8192];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", "", errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", "", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> Sync(int fd) { return FlushToStorage(fd); }

Result<void> RenameAt(int dirfd, const std::string& from, const std::string& to) {
  if (::renameat(dirfd, from.c_str(), dirfd, to.c_str()) != 0) {
    return Fail(SysError("rename", from, errno));
  }
  return {};
}

void RemoveAt(int dirfd, const std::string& name) { (void)::unlinkat(dirfd, name.c_str(), 0); }

Result<void> ReplaceFileAt(int dirfd, const std::string& name, std::string_view data, mode_t mode,
                           const std::string& temp_name, const std::optional<FileOwner>& owner) {
  auto created = CreateExclusiveAt(dirfd, temp_name, mode);
  if (!created) return Fail(created.error());
  Fd f = std::move(*created);

  auto finish = [&]() -> Result<void> {
    std::optional<Error> first;
    if (auto w = WriteAll(f.get(), data); !w) first = w.error();
    if (!first && owner && ::fchown(f.get(), owner->uid, owner->gid) != 0) {
      first = SysError("chown", temp_name, errno);
    }
    if (!first) {
      if (auto s = Sync(f.get()); !s) first = s.error();
    }
    auto c = f.Close();
    if (!first && !c) first = c.error();
    if (first) return Fail(*first);
    if (auto r = RenameAt(dirfd, temp_name, name); !r) return r;
    return Sync(dirfd);
  };
  Result<void> r = finish();
  // After a successful rename the temporary name no longer exists, so this is harmless.
  RemoveAt(dirfd, temp_name);
  return r;
}

}  // namespace vexa::base
