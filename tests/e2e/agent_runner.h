// Runs the real vexa-posture program for end-to-end tests, as launchd would: as root, with an empty
// environment, its output captured.
//
// The program trusts only the system's certificate authorities and reads no environment, so each run
// happens in a private mount namespace in which the system's trust directory is replaced by one that
// holds only the stand-in service's test CA. Nothing outside that one process sees the change, and the program's code is the production code.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/pipe.h"
#include "testing/test_ca.h"
#include "tests/e2e/e2e_platform.h"

namespace vexa::e2e {

inline constexpr const char* kSystemCADir = "/etc/ssl/certs";

struct AgentResult {
  int status = -1;   // exit status, or -1 when ended by a signal
  int signal = 0;    // the terminating signal, if any
  std::string out;
  std::string err;
};

// A folder stacked over a system folder for one run (see OverlayInThisProcess): stand-ins for tools.
struct Overlay {
  std::string layer;
  std::string dir;
};

class AgentProcess {
 public:
  // Start runs `program` with `args` (argument zero is added) trusting `ca_file`, with `overlays` stacked
  // over their folders. A run whose private mounts cannot be made ends with status 120 to 123.
  AgentProcess(const std::string& program, const std::vector<std::string>& args, const std::string& ca_file,
               const std::vector<Overlay>& overlays = {}) {
    auto trust = testing::TrustDirectory(ca_file);
    const std::string trust_dir = trust ? *trust : std::string();
    int out[2], err[2];
    if (!base::OpenPipe(out, false) || !base::OpenPipe(err, false)) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (int failed = TrustOnlyInThisProcess(trust_dir, kSystemCADir); failed != 0) ::_exit(failed);
      for (const auto& o : overlays) {
        if (int failed = OverlayInThisProcess(o.layer, o.dir); failed != 0) ::_exit(failed);
      }
      std::vector<std::string> copy = args;
      std::string prog = program;
      std::vector<char*> argv{prog.data()};
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      char* env[] = {nullptr};
      ::execve(prog.c_str(), argv.data(), env);
      ::_exit(125);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~AgentProcess() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  // Drain reads whatever output is available, waiting at most `limit`. Returns false once both pipes
  // are closed.
  bool Drain(std::chrono::milliseconds limit) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open = (out_fd_ >= 0) + (err_fd_ >= 0);
    if (open == 0) return false;
    if (::poll(fds, 2, static_cast<int>(limit.count())) <= 0) return true;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      std::string& dst = i == 0 ? result_.out : result_.err;
      if (n > 0) {
        dst.append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        (i == 0 ? out_fd_ : err_fd_) = -1;
      }
    }
    return true;
  }

  // Output so far (for waiting on a line while the program runs).
  const std::string& err_so_far() const { return result_.err; }

  // Wait reads all output and reaps the process.
  AgentResult Wait() {
    while (Drain(std::chrono::milliseconds(200))) {
    }
    if (!done_ && pid_ > 0) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      done_ = true;
      if (WIFEXITED(st)) result_.status = WEXITSTATUS(st);
      if (WIFSIGNALED(st)) result_.signal = WTERMSIG(st);
    }
    return result_;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool done_ = false;
  AgentResult result_;
};

inline AgentResult RunAgent(const std::string& program, const std::vector<std::string>& args,
                            const std::string& ca_file, const std::vector<Overlay>& overlays = {}) {
  AgentProcess p(program, args, ca_file, overlays);
  return p.Wait();
}

}  // namespace vexa::e2e
