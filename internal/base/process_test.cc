#include "internal/base/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace vexa::base {
namespace {

using namespace std::chrono_literals;

// Whether `pid` has ended: gone, or a zombie its new parent has not reaped yet. SIGKILL acts
// asynchronously, so this looks again for a bounded while.
bool Ended(int pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    ::usleep(10000);
  }
  return false;
}

ProcessSpec Shell(const std::string& script) {
  ProcessSpec s;
  s.executable = "/bin/sh";
  s.argv = {"sh", "-c", script};
  s.env = {"PATH=/usr/bin:/bin"};
  return s;
}

TEST(RunProcess, PassesArgumentZeroEnvironmentDirectoryAndInput) {
  ProcessSpec s = Shell("printf '%s|%s|' \"$0\" \"$(pwd)\"; env | sort | tr '\\n' ';'; printf '|'; cat");
  s.argv = {"custom-zero", "-c", s.argv[2]};
  s.env = {"PATH=/usr/bin:/bin", "B=2", "A=1"};
  s.dir = "/usr";
  s.input = "from memory";
  auto r = RunProcess(Context(), s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Succeeded());
  EXPECT_TRUE(r->output_complete);
  // dash adds PWD to what it exports; nothing of this process's own environment arrives.
  EXPECT_EQ(r->output, "custom-zero|/usr|A=1;B=2;PATH=/usr/bin:/bin;PWD=/usr;|from memory");
}

#ifdef __linux__
TEST(RunProcess, ChildStartsWithDefaultSignalsAndOnlyTheStandardDescriptors) {
  // The caller ignores SIGPIPE, blocks SIGUSR1 and holds a descriptor without close-on-exec; none of
  // that may reach the program.
  struct sigaction ign {}, old_pipe {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old_pipe), 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  // Numbered high, so that no descriptor the program opens itself can take its place.
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  const int leaked = ::fcntl(opened, F_DUPFD, 200);
  ::close(opened);
  ASSERT_GE(leaked, 200);

  ProcessSpec signals;
  signals.executable = "/bin/grep";
  signals.argv = {"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"};
  auto sig = RunProcess(Context(), signals);
  ProcessSpec fds;
  fds.executable = "/bin/ls";
  fds.argv = {"ls", "/proc/self/fd/" + std::to_string(leaked)};
  fds.merge_stderr = true;
  auto fd = RunProcess(Context(), fds);

  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(sig->Succeeded());
  EXPECT_EQ(sig->output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  ASSERT_TRUE(fd.has_value());
  EXPECT_TRUE(fd->started);
  EXPECT_FALSE(fd->Succeeded()) << "descriptor " << leaked << " reached the child: " << fd->output;
}
#endif

TEST(RunProcess, StreamsInputLargerThanThePipe) {
  ProcessSpec s;
  s.executable = "/bin/cat";
  s.argv = {"cat"};
  s.input.assign(3 << 20, 'x');
  s.output_limit = 4 << 20;
  auto r = RunProcess(Context(), s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Succeeded());
  EXPECT_EQ(r->output.size(), s.input.size());
}

TEST(RunProcess, ChildThatIgnoresInputDoesNotHurtTheCaller) {
  ProcessSpec s = Shell("exec 0<&-; echo done");
  s.input.assign(1 << 20, 'y');
  auto r = RunProcess(Context(), s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Succeeded());
  EXPECT_EQ(r->output, "done\n");
}

TEST(RunProcess, StandardErrorIsDiscardedUnlessMerged) {
  ProcessSpec s = Shell("echo out1; echo err >&2; echo out2");
  auto r = RunProcess(Context(), s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "out1\nout2\n");
  s.merge_stderr = true;
  r = RunProcess(Context(), s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "out1\nerr\nout2\n");
}

TEST(RunProcess, StandardErrorCollectedBesideTheOutput) {
  ProcessSpec s = Shell("echo out1; echo err1 >&2; echo out2; echo err2 >&2; exit 3");
  s.collect_stderr = true;
  auto r = RunProcess(Context(), s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "out1\nout2\n");
  EXPECT_EQ(r->error_output, "err1\nerr2\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_TRUE(r->output_complete);

  // More than the limit on standard error is read and dropped: the child never blocks on it, and the
  // output is complete.
  s = Shell("head -c 300000 /dev/zero | tr '\\0' e >&2; echo done");
  s.collect_stderr = true;
  s.output_limit = 1000;
  r = RunProcess(Context(), s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Succeeded());
  EXPECT_EQ(r->output, "done\n");
  EXPECT_TRUE(r->output_complete);
  EXPECT_EQ(r->error_output, std::string(1000, 'e'));

  // Merged streams win over collection.
  s = Shell("echo out; echo err >&2");
  s.collect_stderr = s.merge_stderr = true;
  r = RunProcess(Context(), s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "out\nerr\n");
  EXPECT_EQ(r->error_output, "");
}

TEST(RunProcess, DescendantHoldingOnlyStandardErrorIsGivenUpAfterTheGrace) {
  // The output ends with the child; a background descendant keeps standard error open.
  ProcessSpec s = Shell("echo out; echo err >&2; sleep 2 >/dev/null & exit 0");
  s.collect_stderr = true;
  s.output_grace = 200ms;
  auto start = MonoClock::now();
  auto r = RunProcess(Context(), s);
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(MonoClock::now() - start, 5s);
  EXPECT_TRUE(r->Succeeded());
  EXPECT_EQ(r->output, "out\n");
  EXPECT_TRUE(r->output_complete);
  EXPECT_EQ(r->error_output, "err\n");
}

TEST(RunProcess, OutputLimitRefusesTheReadThatPassesIt) {
  ProcessSpec s = Shell("head -c 1000 /dev/zero");
  s.output_limit = 1000;
  auto r = RunProcess(Context(), s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->output_complete);
  EXPECT_EQ(r->output.size(), 1000u);

  s.output_limit = 999;
  r = RunProcess(Context(), s);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->output_complete);
  EXPECT_TRUE(r->limit_exceeded);
  EXPECT_LE(r->output.size(), 999u);
}

TEST(RunProcess, ReportsExitCodeAndTerminatingSignal) {
  auto r = RunProcess(Context(), Shell("exit 3"));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->Succeeded());

  r = RunProcess(Context(), Shell("kill -KILL $$"));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->exited);
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_EQ(r->exit_code, -1);
}

TEST(RunProcess, ExecFailureIsAStartError) {
  ProcessSpec s;
  s.executable = "/nonexistent/tool";
  s.argv = {"tool"};
  auto r = RunProcess(Context(), s);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->started);
  EXPECT_NE(r->start_error.message().find("exec /nonexistent/tool"), std::string::npos);

  // A working directory that cannot be entered also keeps the program from starting.
  ProcessSpec in_missing_dir = Shell("echo ran");
  in_missing_dir.dir = "/nonexistent/dir";
  r = RunProcess(Context(), in_missing_dir);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->started);
  EXPECT_EQ(r->output, "");
  EXPECT_NE(r->start_error.message().find("exec /bin/sh"), std::string::npos);

  s.executable = "relative";
  EXPECT_FALSE(RunProcess(Context(), s).has_value());
}

TEST(RunProcess, CancellationKillsTheWholeGroup) {
  // The grandchild reports its pid; after the run neither it nor the child may be alive.
  ProcessSpec s = Shell("sleep 60 & echo $!; sleep 60; echo never");
  auto ctx = Context().WithTimeout(1500ms);
  auto start = MonoClock::now();
  auto r = RunProcess(ctx, s);
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(MonoClock::now() - start, 5s);
  EXPECT_TRUE(r->context_ended);
  EXPECT_FALSE(r->output_complete);
  EXPECT_EQ(r->term_signal, SIGKILL);
  ASSERT_FALSE(r->output.empty()) << "the shell did not start its child before the deadline";
  int grandchild = std::stoi(r->output);
  EXPECT_TRUE(Ended(grandchild)) << "grandchild survived";
}

TEST(RunProcess, AlreadyEndedContextStartsNothing) {
  auto ctx = Context().WithCancel();
  ctx.Cancel();
  auto r = RunProcess(ctx, Shell("echo hi"));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->started);
  EXPECT_TRUE(r->context_ended);
}

TEST(RunProcess, DescendantHoldingTheOutputIsCutOffAfterTheGrace) {
  // The child exits at once, but a background descendant keeps standard output open.
  ProcessSpec s = Shell("echo early; sleep 60 & exit 0");
  s.output_grace = 200ms;
  auto start = MonoClock::now();
  auto r = RunProcess(Context(), s);
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(MonoClock::now() - start, 5s);
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->output_complete);
  EXPECT_FALSE(r->context_ended);
}

}  // namespace
}  // namespace vexa::base

namespace vexa::base {
namespace {

TEST(KillChildrenOnTermination, SigtermKillsTheRunningToolsGroupAndStillEndsTheProcess) {
  char tmpl[] = "/tmp/vexa-process-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string pids = std::string(tmpl) + "/pids";
  // The "agent": installs the handler, then runs a tool that hangs with a child of its own.
  const pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    if (!KillChildrenOnTermination()) ::_exit(10);
    (void)RunProcess(Context(), Shell("sleep 1000 & echo \"$$ $!\" > " + pids + ".new && mv " + pids + ".new " +
                                      pids + "; wait"));
    ::_exit(11);  // the tool never ends by itself
  }
  int tool = 0, grandchild = 0;
  for (int i = 0; i < 1000 && tool == 0; ++i) {
    std::ifstream in(pids);
    if (!(in >> tool >> grandchild)) {
      tool = 0;
      ::usleep(10000);
    }
  }
  ASSERT_GT(tool, 0) << "the tool did not start";
  ASSERT_EQ(::kill(agent, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(agent, &status, 0), agent);
  EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, SIGTERM);
  EXPECT_TRUE(Ended(tool));
  EXPECT_TRUE(Ended(grandchild));
  if (!Ended(grandchild)) ::kill(grandchild, SIGKILL);
  if (!Ended(tool)) ::kill(tool, SIGKILL);
  std::remove(pids.c_str());
  ::rmdir(tmpl);
}

}  // namespace
}  // namespace vexa::base
