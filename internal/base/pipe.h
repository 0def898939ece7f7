// A pipe made the way the platform allows.
#pragma once

namespace vexa::base {

// OpenPipe makes a pipe (fds[0] reads, fds[1] writes) whose both ends are close-on-exec and, with
// `nonblocking`, non-blocking. On failure returns false with errno set and leaves nothing open. Where the
// platform has pipe2 the flags are set atomically; elsewhere right after the pipe is made.
bool OpenPipe(int fds[2], bool nonblocking);

}  // namespace vexa::base
