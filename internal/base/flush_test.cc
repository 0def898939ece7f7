#include "internal/base/flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/error.h"

namespace vexa::base {
namespace {

// Scripted stand-ins for the two flush calls: each call takes the next errno from its list (0 succeeds;
// past the end every call succeeds) and is counted.
struct Script {
  std::vector<int> full, fallback;
  size_t full_calls = 0, fallback_calls = 0;
};
Script* script = nullptr;

int Next(const std::vector<int>& errs, size_t& calls) {
  const size_t i = calls++;
  if (i >= errs.size() || errs[i] == 0) return 0;
  errno = errs[i];
  return -1;
}
int Full(int) { return Next(script->full, script->full_calls); }
int Fallback(int) { return Next(script->fallback, script->fallback_calls); }

TEST(FlushTest, FullFlushFallsBackOnlyWhereTheFileSystemRefusesIt) {
  struct Case {
    const char* name;
    Script s;
    int want_errno;  // 0: success
    size_t want_full, want_fallback;
  };
  const std::vector<Case> cases = {
      {"full flush works", {{0}, {}}, 0, 1, 0},
      {"interrupted full flush is retried", {{EINTR, EINTR, 0}, {}}, 0, 3, 0},
      {"ENOTSUP falls back", {{ENOTSUP}, {}}, 0, 1, 1},
      {"EOPNOTSUPP falls back", {{EOPNOTSUPP}, {}}, 0, 1, 1},
      {"EINVAL falls back", {{EINVAL}, {}}, 0, 1, 1},
      {"ENOTTY falls back", {{ENOTTY}, {}}, 0, 1, 1},
      {"interrupted fallback is retried", {{ENOTSUP}, {EINTR, 0}}, 0, 1, 2},
      {"failed fallback is the error", {{EINVAL}, {EIO}}, EIO, 1, 1},
      // An I/O error is never papered over by a weaker flush that might succeed.
      {"I/O error is the error", {{EIO}, {}}, EIO, 1, 0},
      {"no space is the error", {{ENOSPC}, {}}, ENOSPC, 1, 0},
      {"bad descriptor is the error", {{EBADF}, {}}, EBADF, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s = c.s;
    script = &s;
    auto r = flush_detail::FlushWithFallback(3, Full, Fallback);
    script = nullptr;
    if (c.want_errno == 0) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      const auto* sys = As<SystemError>(r.error());
      ASSERT_NE(sys, nullptr);
      EXPECT_EQ(sys->errnum, c.want_errno);
    }
    EXPECT_EQ(s.full_calls, c.want_full);
    EXPECT_EQ(s.fallback_calls, c.want_fallback);
  }
}

// The platform's own flushes on a real file and its directory, and on a descriptor that is not open.
TEST(FlushTest, PlatformFlushesFilesAndDirectories) {
  const auto dir = std::filesystem::temp_directory_path() / ("vexa-flush-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "f").string();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "data", 4), 4);
  EXPECT_TRUE(FlushToStorage(fd));
  EXPECT_TRUE(FlushDataToStorage(fd));
  ::close(fd);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  EXPECT_TRUE(FlushToStorage(dfd));
  ::close(dfd);
  std::filesystem::remove_all(dir);

  auto closed = FlushToStorage(dfd);
  ASSERT_FALSE(closed);
  ASSERT_NE(As<SystemError>(closed.error()), nullptr);
  EXPECT_EQ(As<SystemError>(closed.error())->errnum, EBADF);
}

}  // namespace
}  // namespace vexa::base
