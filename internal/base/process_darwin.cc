#include "internal/base/process_platform.h"

#if !defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
#error "posix_spawn lacks POSIX_SPAWN_CLOEXEC_DEFAULT"
#endif

namespace vexa::base {

// Descriptors not named by a file action are closed in the child.
short SpawnPlatformFlags() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }

int SpawnCloseOthers(posix_spawn_file_actions_t*) { return 0; }

// macOS has no descriptor for a child's exit that poll can wait on.
int OpenExitFd(pid_t) { return -1; }

}  // namespace vexa::base
