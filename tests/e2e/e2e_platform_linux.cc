#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include "tests/e2e/e2e_platform.h"

namespace vexa::e2e {

int StreamSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int AcceptConnection(int listen_fd) { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }

ssize_t SendNoSignal(int fd, const void* data, size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

int TrustOnlyInThisProcess(const std::string& trust_dir, const char* system_ca_dir) {
  if (::unshare(CLONE_NEWNS) != 0) return 120;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 121;
  if (trust_dir.empty() || ::mount(trust_dir.c_str(), system_ca_dir, nullptr, MS_BIND, nullptr) != 0) {
    return 122;
  }
  return 0;
}

int OverlayInThisProcess(const std::string& layer, const std::string& dir) {
  const std::string options = "lowerdir=" + layer + ":" + dir;
  if (::mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0) return 123;
  return 0;
}

std::vector<std::string> PlatformHealthReasons() { return {}; }

}  // namespace vexa::e2e
