// Test helper: a private scratch directory for tests that need trusted (root-owned) paths.
//
// The directory is made where testing::MakeProtectedDir finds a parent chain that is root-owned and not
// writable by others (/run on Linux), so the whole chain passes the helper's path checks; /tmp and
// /var/tmp would not. Where there is none, ok() is false and tests skip with Unavailable() as the reason. It is removed with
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
#include <vector>

#include "testing/scratch_dir.h"

namespace vexa::onboarding::testfs {

inline constexpr uid_t kNobody = 65534;
inline constexpr uid_t kOtherUser = 1;  // "daemon"

class TestRoot {
 public:
  TestRoot() : path_(testing::MakeProtectedDir("vexa-test-")) {
    if (!path_.empty()) ::chmod(path_.c_str(), 0755);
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
  static std::string Unavailable() { return testing::ProtectedDirUnavailable(); }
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

// InstallProgram copies the program `from` to `to` as the package puts programs in place: root's, `mode`.
inline bool InstallProgram(const std::string& from, const std::string& to, mode_t mode = 0755) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  return !ec && ::chown(to.c_str(), 0, 0) == 0 && ::chmod(to.c_str(), mode) == 0;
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

// The scripted launchctl: it appends one line per call to "launchctl.calls" beside itself (its arguments,
// then "|" and its PATH, LANG and working directory), exits with 3 when a file "fail-<subcommand>" exists
// beside it (printing that file's content on standard error), and sleeps when "hang-<subcommand>" exists.
inline constexpr char kFakeLaunchctl[] = R"sh(#!/bin/sh
here=$(dirname "$0")
echo "$*|$PATH|$LANG|$(pwd)" >> "$here/launchctl.calls"
if [ -e "$here/hang-$1" ]; then exec sleep 60; fi
if [ -e "$here/fail-$1" ]; then cat "$here/fail-$1" >&2; exit 3; fi
exit 0
)sh";

// PlantSystemFiles puts what the helper expects to find below `root` in place, root-owned: the agent
// program (a placeholder unless `agent` names a file to copy), the job description and the scripted
// launchctl, plus "Library/Application Support" (0755).
inline bool PlantSystemFiles(const std::string& root, const std::string& agent = "") {
  if (!MakeDir(root + "/usr/local/libexec", 0755) || !MakeDir(root + "/Library/LaunchDaemons", 0755) ||
      !MakeDir(root + "/Library/Application Support", 0755) || !MakeDir(root + "/bin", 0755)) {
    return false;
  }
  const std::string program = root + "/usr/local/libexec/vexa-posture";
  if (agent.empty()) {
    if (!WriteFile(program, "#!/bin/sh\nexit 0\n", 0755)) return false;
  } else {
    std::error_code ec;
    std::filesystem::copy_file(agent, program, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec || ::chmod(program.c_str(), 0755) != 0) return false;
  }
  return WriteFile(root + "/Library/LaunchDaemons/net.vexa.posture.plist", "<plist/>\n", 0644) &&
         WriteFile(root + "/bin/launchctl", kFakeLaunchctl, 0755);
}

// LaunchctlCalls returns the argument lists the scripted launchctl below `root` recorded, one per call.
inline std::vector<std::string> LaunchctlCalls(const std::string& root) {
  std::vector<std::string> calls;
  std::ifstream in(root + "/bin/launchctl.calls");
  for (std::string line; std::getline(in, line);) calls.push_back(line.substr(0, line.find('|')));
  return calls;
}

}  // namespace vexa::onboarding::testfs
