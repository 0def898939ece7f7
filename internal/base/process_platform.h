// What the process spawner does differently on macOS and Linux, for process.cc alone: how the child
// is kept from every descriptor but its standard three, and how the parent learns of its exit.
#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace vexa::base {

// Flags the spawn attributes carry besides the common ones (macOS: close every descriptor no file
// action names).
short SpawnPlatformFlags();

// Adds the file action that closes every descriptor above 2 in the child where the flags above do not
// already; 0 or the error number.
int SpawnCloseOthers(posix_spawn_file_actions_t* actions);

// A close-on-exec descriptor that becomes readable when the child `pid` exits (Linux: a pidfd), or -1
// where the system offers none; the caller then looks again after short pauses.
int OpenExitFd(pid_t pid);

}  // namespace vexa::base
