#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/e2e/simulated_mac.h"

namespace vexa::e2e {
namespace {

// This machine's folders that the tree borrows, each bound at the same place inside it.
const char* const kBound[] = {"/usr/bin", "/usr/sbin", "/usr/lib", "/usr/lib64", "/usr/libexec", "/usr/share",
                              "/etc", "/dev", "/proc"};
constexpr char kSystemCADir[] = "/etc/ssl/certs";

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isEmptyDir(const std::string& p) {
  DIR* d = ::opendir(p.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  while (const dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") empty = false;
  }
  ::closedir(d);
  return empty;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the child does between fork and exec, worked out before the fork: the parent has other threads,
// so the child may only make system calls (an allocation could wait forever on a lock another thread held).
struct Entry {
  std::vector<std::pair<std::string, std::string>> binds;  // this machine's folder, its place in the tree
  std::string certs, tree, trust;
};

Entry plan(const std::string& tree, const std::string& trust_dir) {
  Entry e;
  for (const char* dir : kBound) {
    if (!isDir(dir)) continue;
    const std::string target = tree + dir;
    if (!isEmptyDir(target)) continue;  // the tree brings its own (a Mac's tool in /usr/sbin, say)
    e.binds.emplace_back(dir, target);
  }
  e.certs = tree + kSystemCADir;
  e.tree = tree;
  e.trust = trust_dir;
  return e;
}

// In the forked child: the private namespace, the bind mounts, the new root. A distinct status per step.
int enter(const Entry& e) {
  if (::unshare(CLONE_NEWNS) != 0) return 120;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 121;
  for (const auto& [from, to] : e.binds) {
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return 122;
  }
  if (::mount(e.trust.c_str(), e.certs.c_str(), nullptr, MS_BIND, nullptr) != 0) return 123;
  if (::chroot(e.tree.c_str()) != 0 || ::chdir("/") != 0) return 124;
  return 0;
}

}  // namespace

bool SimulatedMacAvailable(std::string* why) {
  if (::geteuid() != 0) {
    *why = "a simulated Mac needs root (mount namespaces, chroot)";
    return false;
  }
  return true;
}

bool PrepareSimulatedMac(const std::string& tree) {
  for (const char* dir : kBound) {
    if (!isDir(dir)) continue;
    const std::string target = tree + dir;
    if (::mkdir((tree + "/usr").c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  for (const char* name : {"lib", "lib64", "sbin"}) {
    const std::string host = std::string("/usr/") + name;
    if (isDir(host) && ::symlink(host.c_str(), (tree + "/" + name).c_str()) != 0 && errno != EEXIST) return false;
  }
  char sh[PATH_MAX];
  if (::realpath("/bin/sh", sh) == nullptr) return false;
  if (::mkdir((tree + "/bin").c_str(), 0755) != 0 && errno != EEXIST) return false;
  if (::symlink(sh, (tree + "/bin/sh").c_str()) != 0 && errno != EEXIST) return false;
  if (::mkdir((tree + "/tmp").c_str(), 0755) != 0 && errno != EEXIST) return false;
  return ::chmod((tree + "/tmp").c_str(), 01777) == 0;
}

SimulatedRun RunOnSimulatedMac(const std::string& tree, const std::string& trust_dir,
                               const std::vector<std::string>& argv, const std::string& input) {
  SimulatedRun run;
  // Input and output through files beside the tree, so the child can never block on a full pipe.
  const std::string io = tree + ".io";
  if (::mkdir(io.c_str(), 0700) != 0 && errno != EEXIST) return run;
  {
    std::ofstream in(io + "/in", std::ios::binary | std::ios::trunc);
    in << input;
  }
  const Entry entry = plan(tree, trust_dir);
  const std::string in_path = io + "/in", out_path = io + "/out", err_path = io + "/err";
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  char path[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  char lang[] = "LANG=C";
  char* env[] = {path, lang, nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    const int in = ::open(in_path.c_str(), O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(119);
    if (int failed = enter(entry); failed != 0) ::_exit(failed);
    ::execve(args[0], args.data(), env);
    ::_exit(125);
  }
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return run;
  if (WIFEXITED(st)) run.status = WEXITSTATUS(st);
  run.out = slurp(io + "/out");
  run.err = slurp(io + "/err");
  return run;
}

}  // namespace vexa::e2e
