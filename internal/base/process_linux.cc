#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal/base/process_platform.h"

// posix_spawn_file_actions_addclosefrom_np keeps every descriptor but 0/1/2 from the new program.
#if !defined(__GLIBC__) || __GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 34)
#error "posix_spawn_file_actions_addclosefrom_np needs glibc 2.34 or later"
#endif

namespace vexa::base {

short SpawnPlatformFlags() { return 0; }

int SpawnCloseOthers(posix_spawn_file_actions_t* actions) {
  return ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

int OpenExitFd(pid_t pid) {
#if defined(SYS_pidfd_open)
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace vexa::base
