#include <fcntl.h>
#include <unistd.h>

#include "internal/base/pipe.h"

namespace vexa::base {

bool OpenPipe(int fds[2], bool nonblocking) {
  return ::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) == 0;
}

}  // namespace vexa::base
