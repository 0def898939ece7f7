#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/pipe.h"

namespace vexa::base {

namespace {

bool SetFlags(int fd, bool nonblocking) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  if (!nonblocking) return true;
  const int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

}  // namespace

// macOS has no pipe2: the flags follow the pipe's creation.
bool OpenPipe(int fds[2], bool nonblocking) {
  int p[2];
  if (::pipe(p) != 0) return false;
  if (!SetFlags(p[0], nonblocking) || !SetFlags(p[1], nonblocking)) {
    const int saved = errno;
    ::close(p[0]);
    ::close(p[1]);
    errno = saved;
    return false;
  }
  fds[0] = p[0];
  fds[1] = p[1];
  return true;
}

}  // namespace vexa::base
