// Test helper: a private scratch directory for tests that need trusted (root-owned) paths.
//
// The directory is made with mkdtemp under /run, which is root-owned and not writable by others, so the
// whole parent chain passes the helper's path checks; /tmp and /var/tmp would not. It is removed with
// everything in it (symbolic links are removed, not followed) when the TestRoot goes away.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

namespace vexa::onboarding::testing {

inline constexpr uid_t kNobody = 65534;
inline constexpr uid_t kOtherUser = 1;  // "daemon"

class TestRoot {
 public:
  TestRoot() {
    char tmpl[] = "/run/vexa-test-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made != nullptr) {
      path_ = made;
      ::chmod(made, 0755);
    }
  }
  ~TestRoot() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// MakeDir creates `path` (parents included) and gives it exactly `mode` and the owner `uid`.
inline bool MakeDir(const std::string& path, mode_t mode, uid_t uid = 0) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return !ec && ::chmod(path.c_str(), mode) == 0 && ::chown(path.c_str(), uid, uid) == 0;
}

// WriteFile creates or truncates `path` with `data` and gives it exactly `mode` and the owner `uid`.
inline bool WriteFile(const std::string& path, std::string_view data, mode_t mode = 0600, uid_t uid = 0) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return false;
  }
  return ::chmod(path.c_str(), mode) == 0 && ::chown(path.c_str(), uid, uid) == 0;
}

// ReadFile returns the content of `path`, or "<missing>" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// AsUser runs `body` in a forked child whose user and group ids are `uid` and returns the child's exit
// status (or -1 when it did not exit normally). `body`'s result becomes the exit status.
inline int AsUser(uid_t uid, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(127);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace vexa::onboarding::testing
