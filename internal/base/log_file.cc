#include "internal/base/log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/private_path.h"

namespace vexa::base {

Result<void> AppendLogLine(std::string_view path, std::string_view line) {
  if (path.empty() || path[0] != '/') return Fail("log path must be absolute");
  const std::string clean = CleanPath(path);
  const size_t slash = clean.rfind('/');
  if (slash + 1 == clean.size()) return Fail("log path must name a file");
  const std::string folder = slash == 0 ? "/" : clean.substr(0, slash);
  if (auto checked = CheckPrivatePath(folder, true); !checked) return Fail(checked.error());

  int raw;
  do {
    raw = ::open(clean.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                 kLogFileMode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Fail(Error::FromErrno("open " + clean, errno));
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("fstat " + clean, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != 0) return Fail("log file must be a regular file owned by root");
  if (st.st_gid != 0 && ::fchown(fd.get(), 0, 0) != 0) return Fail(Error::FromErrno("chown " + clean, errno));
  if ((st.st_mode & 07777) != kLogFileMode && ::fchmod(fd.get(), kLogFileMode) != 0) {
    return Fail(Error::FromErrno("chmod " + clean, errno));
  }
  // One write: with O_APPEND the whole line lands at the end, never interleaved with another writer's.
  ssize_t n;
  do {
    n = ::write(fd.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Error::FromErrno("write " + clean, errno));
  if (static_cast<size_t>(n) != line.size()) return Fail("write " + clean + ": short write");
  return {};
}

}  // namespace vexa::base
