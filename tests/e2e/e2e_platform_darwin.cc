#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/e2e/e2e_platform.h"

namespace vexa::e2e {

namespace {

// macOS has neither SOCK_CLOEXEC nor accept4; SO_NOSIGPIPE replaces MSG_NOSIGNAL.
int Prepared(int fd) {
  if (fd < 0) return fd;
  int on = 1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int StreamSocket() { return Prepared(::socket(AF_INET, SOCK_STREAM, 0)); }

int AcceptConnection(int listen_fd) { return Prepared(::accept(listen_fd, nullptr, nullptr)); }

ssize_t SendNoSignal(int fd, const void* data, size_t size) { return ::send(fd, data, size, 0); }

int TrustOnlyInThisProcess(const std::string&, const char*) { return 122; }

int OverlayInThisProcess(const std::string&, const std::string&) { return 123; }

std::vector<std::string> PlatformHealthReasons() { return {"job_not_loaded"}; }

}  // namespace vexa::e2e
