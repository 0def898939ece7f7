#include "internal/base/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "internal/base/file.h"
#include "internal/base/pipe.h"
#include "internal/base/process_platform.h"

namespace vexa::base {
namespace {

using std::chrono::milliseconds;

bool SetNonBlocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// A pipe whose both ends are close-on-exec.
bool MakePipe(Fd& r, Fd& w) {
  int p[2];
  if (!OpenPipe(p, false)) return false;
  r = Fd(p[0]);
  w = Fd(p[1]);
  return true;
}

// Moves `fd` to a close-on-exec duplicate numbered 3 or higher, if it is not there already, so that placing
// it on a standard descriptor in the child cannot overwrite another one still to be placed.
bool AboveStandard(Fd& fd) {
  if (fd.get() > 2) return true;
  int d = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (d < 0) return false;
  fd = Fd(d);
  return true;
}

// The attributes and file actions of one posix_spawn call.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }

  // Describes the child: leader of a new process group, every signal at its default disposition and
  // none blocked, `in`/`out`/`err` as descriptors 0/1/2 and no other descriptor, working directory
  // `dir`. Returns 0 or the error number of the step that failed.
  int Prepare(int in, int out, int err, const char* dir) {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    flags |= SpawnPlatformFlags();
    // Handlers are reset by exec anyway, but ignored signals (SIGPIPE in particular) and the blocked
    // mask would otherwise carry over. Every bit is set rather than sigfillset used: glibc's sigfillset
    // leaves out its internal signals, which its posix_spawn then leaves ignored in the new program.
    sigset_t defaults;
    sigfillset(&defaults);
    std::memset(&defaults, 0xff, sizeof defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigset_t none;
    sigemptyset(&none);
    int e = 0;
    if ((e = ::posix_spawnattr_setflags(&attr_, flags)) != 0) return e;
    if ((e = ::posix_spawnattr_setpgroup(&attr_, 0)) != 0) return e;
    if ((e = ::posix_spawnattr_setsigdefault(&attr_, &defaults)) != 0) return e;
    if ((e = ::posix_spawnattr_setsigmask(&attr_, &none)) != 0) return e;
    // The sources are all above 2 and close-on-exec; dup2 gives the copies on 0/1/2 no close-on-exec.
    if ((e = ::posix_spawn_file_actions_adddup2(&actions_, in, 0)) != 0) return e;
    if ((e = ::posix_spawn_file_actions_adddup2(&actions_, out, 1)) != 0) return e;
    if ((e = ::posix_spawn_file_actions_adddup2(&actions_, err, 2)) != 0) return e;
    if ((e = ::posix_spawn_file_actions_addchdir_np(&actions_, dir)) != 0) return e;
    // Nothing but the three standard streams may reach the new program, whatever other code in this
    // process opened without close-on-exec.
    if ((e = SpawnCloseOthers(&actions_)) != 0) return e;
    return 0;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

// The process groups of the children being run, for the SIGTERM handler. A slot holds a group id or 0;
// the handler reads the slots with lock-free atomic loads, which are async-signal-safe. A child is
// registered before SIGTERM can find it missing (see RunProcess) and removed before it is reaped, while
// its zombie still reserves the group id.
constexpr size_t kLiveGroupSlots = 64;
std::atomic<pid_t> g_live_groups[kLiveGroupSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free);

// Returns the slot taken, or -1 when all are busy (the child then goes unregistered).
int RegisterGroup(pid_t pgid) {
  for (size_t i = 0; i < kLiveGroupSlots; ++i) {
    pid_t empty = 0;
    if (g_live_groups[i].compare_exchange_strong(empty, pgid)) return static_cast<int>(i);
  }
  return -1;
}

void UnregisterGroup(int slot) {
  if (slot >= 0) g_live_groups[slot].store(0);
}

extern "C" void KillGroupsAndTerminate(int) {
  const int saved = errno;
  for (auto& g : g_live_groups) {
    const pid_t pgid = g.load();
    if (pgid > 0) ::kill(-pgid, SIGKILL);
  }
  // Back to the default action, then the same signal again: it stays pending while this handler runs
  // (SIGTERM is blocked here) and ends the process as soon as the handler returns.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGTERM, &dfl, nullptr);
  ::raise(SIGTERM);
  errno = saved;
}

// Blocks SIGTERM in the calling thread for its lifetime, so that no SIGTERM handled here falls between
// a child's creation and its registration.
class TermBlock {
 public:
  TermBlock() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &old_);
  }
  TermBlock(const TermBlock&) = delete;
  TermBlock& operator=(const TermBlock&) = delete;
  ~TermBlock() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

// Decodes a wait status into the result.
void SetStatus(ProcessResult& r, int status) {
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.exited = false;
    r.exit_code = -1;
    r.term_signal = WTERMSIG(status);
  }
}

// Whether the child has ended, without reaping it: the zombie keeps its process id and group reserved,
// so that a later kill of the group cannot hit an unrelated process.
bool HasEnded(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno == ECHILD;
  return info.si_pid == pid;
}

void Reap(pid_t pid, ProcessResult& r) {
  int status = 0;
  pid_t p;
  do {
    p = ::waitpid(pid, &status, 0);
  } while (p < 0 && errno == EINTR);
  if (p == pid) SetStatus(r, status);
}

void SleepFor(milliseconds d) {
  // poll as a sleep that a signal may shorten; callers loop on their own condition.
  ::poll(nullptr, 0, static_cast<int>(d.count()));
}

// Writes as much input as the pipe takes now. Returns false when the input side is finished (all
// written, or the child closed its end).
bool WriteInput(int fd, const std::string& input, size_t& off) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  bool more = true;
  while (off < input.size()) {
    ssize_t n = ::write(fd, input.data() + off, std::min<size_t>(input.size() - off, 1 << 16));
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // EPIPE or another error: the child will not read the rest.
    if (n < 0 && errno == EPIPE && !was_pending) {
      int sig;
      ::sigwait(&pipe_set, &sig);  // consume the SIGPIPE this write raised
    }
    more = false;
    break;
  }
  if (off >= input.size()) more = false;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return more;
}

enum class ReadState { kOpen, kEnd, kOverLimit, kFailed };

// Reads what the pipe holds now into `out`, refusing a read that would go past `limit`.
ReadState ReadOutput(int fd, std::string& out, size_t limit) {
  // Tool output is usually a few hundred bytes: read through a buffer on the stack rather than growing
  // (and zero-filling) the string ahead of every read.
  char buf[1 << 14];
  for (;;) {
    const size_t room = limit - out.size();  // the output never exceeds limit
    // One byte more than the room left, so that a read past the limit shows itself.
    const size_t want = room >= sizeof buf ? sizeof buf : room + 1;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadState::kOpen;
      return ReadState::kFailed;
    }
    if (n == 0) return ReadState::kEnd;
    if (static_cast<size_t>(n) > room) return ReadState::kOverLimit;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads what the standard-error pipe holds now, keeping at most `limit` bytes in `out` and dropping the
// rest.
ReadState ReadErrors(int fd, std::string& out, size_t limit) {
  char buf[1 << 12];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadState::kOpen;
      return ReadState::kFailed;
    }
    if (n == 0) return ReadState::kEnd;
    if (out.size() < limit) out.append(buf, std::min(static_cast<size_t>(n), limit - out.size()));
  }
}

}  // namespace

Result<ProcessResult> RunProcess(const Context& ctx, const ProcessSpec& spec) {
  if (spec.executable.empty() || spec.executable[0] != '/') {
    return Fail("process executable must be an absolute path");
  }
  if (spec.argv.empty()) return Fail("process argument list must hold argument zero");

  ProcessResult r;
  if (ctx.Done()) {
    r.context_ended = true;
    return r;
  }

  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(spec.env.size() + 1);
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  const bool collect_errors = spec.collect_stderr && !spec.merge_stderr;
  if (!MakePipe(in_r, in_w) || !MakePipe(out_r, out_w) || (collect_errors && !MakePipe(err_r, err_w))) {
    r.start_error = Error::FromErrno("pipe", errno);
    return r;
  }
  if (!spec.merge_stderr && !collect_errors) {
    // A copy of the caller's descriptor above the standard ones; the child gets it as its standard error.
    err_w = Fd(spec.stderr_fd >= 0 ? ::fcntl(spec.stderr_fd, F_DUPFD_CLOEXEC, 3)
                                   : ::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!err_w.valid()) {
      r.start_error = Error::FromErrno(spec.stderr_fd >= 0 ? "dup" : "open /dev/null", errno);
      return r;
    }
  }
  // A caller that closed its own standard descriptors may get them back from pipe or open.
  if (!AboveStandard(in_r) || !AboveStandard(out_w) || (err_w.valid() && !AboveStandard(err_w))) {
    r.start_error = Error::FromErrno("dup", errno);
    return r;
  }
  const int err_target = spec.merge_stderr ? out_w.get() : err_w.get();

  SpawnSetup setup;
  if (int e = setup.Prepare(in_r.get(), out_w.get(), err_target, spec.dir.c_str()); e != 0) {
    r.start_error = Error::FromErrno("posix_spawn setup", e);
    return r;
  }
  // posix_spawn returns once the child has set its process group and either loaded the program or
  // failed; a failed child is reaped by posix_spawn itself. The search path is never consulted.
  pid_t pid = -1;
  int group_slot = -1;
  {
    TermBlock no_term;
    if (int e = ::posix_spawn(&pid, spec.executable.c_str(), setup.actions(), setup.attr(), argv.data(),
                              envp.data());
        e != 0) {
      r.start_error = Error::FromErrno("exec " + spec.executable, e);
      return r;
    }
    group_slot = RegisterGroup(pid);
  }
  in_r = Fd();
  out_w = Fd();
  err_w = Fd();
  r.started = true;

  size_t in_off = 0;
  if (spec.input.empty() || !SetNonBlocking(in_w.get())) in_w = Fd();
  if (!SetNonBlocking(out_r.get())) {
    out_r = Fd();
  }
  if (err_r.valid() && !SetNonBlocking(err_r.get())) err_r = Fd();
  Fd exit_fd(OpenExitFd(pid));
  bool output_ok = true;
  bool ended = false;
  bool kill_group = false;
  MonoClock::time_point ended_at{};
  milliseconds tick(1);

  for (;;) {
    if (!ended && HasEnded(pid)) {
      ended = true;
      ended_at = MonoClock::now();
      in_w = Fd();  // the child will never read the rest of its input
    }
    if (ended && !out_r.valid() && !err_r.valid()) break;
    std::optional<MonoClock::duration> limit;
    if (ended) {
      auto left = spec.output_grace - (MonoClock::now() - ended_at);
      if (left <= MonoClock::duration::zero()) {
        err_r = Fd();  // standard error held open is only given up
        if (!out_r.valid()) break;
        // A descendant holds the output open past the grace period: cut it off.
        out_r = Fd();
        output_ok = false;
        kill_group = true;
        break;
      }
      limit = left;
    } else if (!exit_fd.valid()) {
      // Without an exit descriptor the child's exit is noticed by looking again after a short, growing
      // pause.
      limit = tick;
      tick = std::min(tick * 2, milliseconds(20));
    }
    std::vector<pollfd> fds;
    if (!ended && exit_fd.valid()) fds.push_back(pollfd{exit_fd.get(), POLLIN, 0});
    if (out_r.valid()) fds.push_back(pollfd{out_r.get(), POLLIN, 0});
    if (err_r.valid()) fds.push_back(pollfd{err_r.get(), POLLIN, 0});
    if (in_w.valid()) fds.push_back(pollfd{in_w.get(), POLLOUT, 0});
    auto ready = ctx.Poll(fds, limit);
    if (!ready) {
      if (ctx.Done()) {
        r.context_ended = true;
      } else {
        output_ok = false;  // poll itself failed: the output cannot be collected
      }
      kill_group = true;
      break;
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (out_r.valid() && p.fd == out_r.get()) {
        tick = milliseconds(1);
        switch (ReadOutput(out_r.get(), r.output, spec.output_limit)) {
          case ReadState::kOpen:
            break;
          case ReadState::kEnd:
            out_r = Fd();
            break;
          case ReadState::kOverLimit:
            r.limit_exceeded = true;
            output_ok = false;
            out_r = Fd();
            break;
          case ReadState::kFailed:
            output_ok = false;
            out_r = Fd();
            break;
        }
      } else if (err_r.valid() && p.fd == err_r.get()) {
        if (ReadErrors(err_r.get(), r.error_output, spec.output_limit) != ReadState::kOpen) err_r = Fd();
      } else if (in_w.valid() && p.fd == in_w.get()) {
        if (!WriteInput(in_w.get(), spec.input, in_off)) in_w = Fd();
      }
    }
  }
  in_w = Fd();
  out_r = Fd();
  err_r = Fd();

  if (kill_group) {
    // ESRCH means the group is already gone: the child counts as finished.
    ::kill(-pid, SIGKILL);
    const auto deadline = MonoClock::now() + spec.kill_grace;
    while (!HasEnded(pid) && MonoClock::now() < deadline) SleepFor(milliseconds(2));
    if (!HasEnded(pid)) ::kill(pid, SIGKILL);
  }
  UnregisterGroup(group_slot);
  Reap(pid, r);
  r.output_complete = output_ok && !r.context_ended;
  return r;
}

Result<void> KillChildrenOnTermination() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = KillGroupsAndTerminate;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &sa, nullptr) != 0) return Fail(Error::FromErrno("sigaction SIGTERM", errno));
  return {};
}

}  // namespace vexa::base
