#include "internal/probes/runner.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "testing/scratch_dir.h"

namespace vexa::probes {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The tools live below a fresh root-owned directory whose whole parent chain is root-owned and closed to
// writers other than root (testing::MakeProtectedDir), so that the trust check can pass for them.
class LocalRunnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;  // the tools must be root-owned; SetUp skips every test
    const std::string made = vexa::testing::MakeProtectedDir("vexa-test-");
    if (made.empty()) return;  // SetUp skips every test, saying why
    root_ = new std::string(made);
    ::chmod(root_->c_str(), 0755);
    for (const char* d : {"bin", "links", "groupw", "state"}) fs::create_directory(*root_ + "/" + d);
    ::chmod((*root_ + "/groupw").c_str(), 0775);

    Tool("bin/args", "printf '%s|' \"$0\" \"$@\"; pwd");
    Tool("bin/marker", "touch \"$(dirname \"$0\")/../state/ran-$1\"; echo ran");
    Tool("bin/exact", "head -c 1048576 /dev/zero");
    Tool("bin/over", "exec head -c 1048577 /dev/zero");
    Tool("bin/flood", "exec head -c 4194304 /dev/zero");
    Tool("bin/exit3", "echo partial; exit 3");
    Tool("bin/killed", "echo partial; kill -KILL $$");
    Tool("bin/streams", "echo out1; echo err1 >&2; echo out2");
    Tool("bin/onlyerr", "echo 'only an error' >&2");
    Tool("bin/spaces", "printf '\\t \\n1\\n\\n'");
    Tool("bin/blank", "printf ' \\n\\t\\r\\n'");
    Tool("bin/stdin", "cat");
    // Starts a child that sleeps and records its pid, then sleeps itself.
    Tool("bin/sleeper", "sleep 60 & echo $! > \"$(dirname \"$0\")/../state/sleeper.pid\"; sleep 60");
    // Exits at once, but a descendant keeps standard output open.
    Tool("bin/holder", "sleep 60 & echo $! > \"$(dirname \"$0\")/../state/holder.pid\"; echo early; exit 0");
    Tool("bin/mode0757", "echo ran", 0757);
    Tool("groupw/tool", "echo ran");
    fs::create_symlink("../bin/args", *root_ + "/links/args");
  }

  static void TearDownTestSuite() {
    if (root_ == nullptr) return;
    fs::remove_all(*root_);
    delete root_;
    root_ = nullptr;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create root-owned tools";
    if (root_ == nullptr) GTEST_SKIP() << vexa::testing::ProtectedDirUnavailable();
  }

  static void Tool(const std::string& rel, const std::string& body, mode_t mode = 0755) {
    const std::string path = *root_ + "/" + rel;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), mode);
  }

  static std::string Path(const std::string& rel) { return *root_ + "/" + rel; }
  static bool Ran(const std::string& name) { return fs::exists(Path("state/ran-" + name)); }

  // Whether `pid` is gone: no such process, or only a zombie waiting for its new parent to reap it.
  // SIGKILL acts asynchronously, so this looks again for a bounded while before answering no.
  static bool Dead(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
      if (DeadNow(pid)) return true;
      ::usleep(10000);
    }
    return false;
  }

  static bool DeadNow(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  }

  static pid_t ReadPid(const std::string& rel) {
    std::ifstream in(Path(rel));
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  static std::string* root_;
  LocalRunner runner_;
  base::Context ctx_;
};

std::string* LocalRunnerTest::root_ = nullptr;

std::string Message(const base::Result<std::string>& r) { return r ? "" : r.error().message(); }

TEST_F(LocalRunnerTest, RunsTheResolvedFileWithArgumentZeroAsGiven) {
  // links/shell points at the system's dash. A shell reading its commands from standard input reports its
  // own argument zero as $0 (a script's interpreter would only see the resolved script path).
  const std::string dash = fs::canonical("/bin/sh").string();
  fs::create_symlink(dash, Path("links/shell"));
  auto r = runner_.Run(ctx_, Path("links/shell"), {"-s", "a b", ""},
                       "printf '%s|' \"$0\" \"$@\"; pwd; readlink /proc/$$/exe\n");
  ASSERT_TRUE(r.has_value()) << Message(r);
  EXPECT_EQ(*r, Path("links/shell") + "|a b||/\n" + dash + "\n");
  auto resolved = trustedExecutable(Path("links/args"));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(*resolved, Path("bin/args"));
}

TEST_F(LocalRunnerTest, RefusesUntrustedAndMissingToolsWithoutStartingThem) {
  Tool("bin/marker-copy", "touch \"$(dirname \"$0\")/../state/ran-nobody\"", 0755);
  ASSERT_EQ(::chown(Path("bin/marker-copy").c_str(), 65534, 0), 0);
  Tool("groupw/marker", "touch \"$(dirname \"$0\")/../state/ran-groupw\"");
  Tool("bin/marker0757", "touch \"$(dirname \"$0\")/../state/ran-0757\"", 0757);
  struct Case {
    std::string path, marker, want;
  } cases[] = {
      {Path("groupw/marker"), "groupw", "untrusted native executable path"},
      {Path("bin/marker0757"), "0757", "untrusted native executable path"},
      {Path("bin/marker-copy"), "nobody", "untrusted native executable path"},
      {"relative/tool", "", "untrusted native executable path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Message(runner_.Run(ctx_, c.path, {}, {})), c.want) << c.path;
    if (!c.marker.empty()) {
      EXPECT_FALSE(Ran(c.marker)) << c.path;
    }
  }
  auto missing = runner_.Run(ctx_, Path("bin/missing"), {}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(base::As<base::SystemError>(missing.error()), nullptr) << Message(missing);
  EXPECT_NE(Message(missing).find("No such file or directory"), std::string::npos) << Message(missing);
}

// The trace says which element of the path broke the rule and how, for the doctor.
TEST_F(LocalRunnerTest, TraceNamesWhyAPathWasRefused) {
  Tool("bin/owned-by-nobody", "echo ran", 0755);
  ASSERT_EQ(::chown(Path("bin/owned-by-nobody").c_str(), 65534, 0), 0);
  Tool("groupw/refused", "echo ran");
  fs::create_symlink("../groupw/refused", Path("links/to-groupw"));
  struct Case {
    std::string path, want;
  } cases[] = {
      {Path("groupw/refused"), Path("groupw") + " is writable by group or others (mode 0775)"},
      {Path("bin/mode0757"), Path("bin/mode0757") + " is writable by group or others (mode 0757)"},
      {Path("bin/owned-by-nobody"), Path("bin/owned-by-nobody") + " is owned by uid 65534, not root"},
      {Path("links/to-groupw"), Path("groupw") + " is writable by group or others (mode 0775) (" +
                                    Path("links/to-groupw") + " leads there through a symbolic link)"},
  };
  for (const auto& c : cases) {
    RunTrace trace;
    EXPECT_EQ(Message(runner_.RunTraced(ctx_, c.path, {}, {}, trace)), "untrusted native executable path") << c.path;
    EXPECT_FALSE(trace.started) << c.path;
    EXPECT_EQ(trace.refusal, c.want) << c.path;
  }
  RunTrace trusted, flood;
  EXPECT_TRUE(runner_.RunTraced(ctx_, Path("bin/args"), {}, {}, trusted).has_value());
  EXPECT_EQ(trusted.refusal, "");
  EXPECT_FALSE(trusted.output_over_limit);
  EXPECT_FALSE(runner_.RunTraced(ctx_, Path("bin/flood"), {}, {}, flood).has_value());
  EXPECT_TRUE(flood.output_over_limit);
}

// One runner checks a path once: its verdict, a refusal with its reason included, holds for the runner's
// life, and a new runner (the next collection) checks again.
TEST_F(LocalRunnerTest, ARunnerChecksEachPathOnce) {
  Tool("bin/later-untrusted", "echo ran");
  Tool("bin/later-trusted", "echo ran", 0757);
  const std::string appears = Path("bin/appears");
  LocalRunner first;
  RunTrace missing_trace;
  ASSERT_FALSE(first.RunTraced(ctx_, appears, {}, {}, missing_trace).has_value());
  RunTrace refused_trace;
  EXPECT_FALSE(first.RunTraced(ctx_, Path("bin/later-trusted"), {}, {}, refused_trace).has_value());
  EXPECT_EQ(first.Run(ctx_, Path("bin/later-untrusted"), {}, {}).value_or(""), "ran\n");

  Tool("bin/appears", "echo ran");
  ASSERT_EQ(::chmod(Path("bin/later-untrusted").c_str(), 0757), 0);
  ASSERT_EQ(::chmod(Path("bin/later-trusted").c_str(), 0755), 0);
  auto still_missing = first.Run(ctx_, appears, {}, {});
  ASSERT_FALSE(still_missing.has_value());
  EXPECT_NE(Message(still_missing).find("No such file or directory"), std::string::npos) << Message(still_missing);
  RunTrace again;
  EXPECT_EQ(Message(first.RunTraced(ctx_, Path("bin/later-trusted"), {}, {}, again)), "untrusted native executable path");
  EXPECT_EQ(again.refusal, refused_trace.refusal);
  EXPECT_NE(again.refusal, "");
  EXPECT_EQ(first.Run(ctx_, Path("bin/later-untrusted"), {}, {}).value_or(""), "ran\n");

  LocalRunner next;
  EXPECT_EQ(next.Run(ctx_, appears, {}, {}).value_or(""), "ran\n");
  EXPECT_EQ(next.Run(ctx_, Path("bin/later-trusted"), {}, {}).value_or(""), "ran\n");
  EXPECT_EQ(Message(next.Run(ctx_, Path("bin/later-untrusted"), {}, {})), "untrusted native executable path");
}

TEST(PlainAccountName, Forms) {
  for (const char* name : {"jappleseed", "j.appleseed", "_mbsetupuser", "kim-2", "A1"}) {
    EXPECT_TRUE(plainAccountName(name)) << name;
  }
  for (const char* name : {"", ".", "..", ".hidden", "-kim", "a/b", "../etc", "kim lee", "<console-user>", "ki\nm",
                           "k\xC3\xA9"}) {
    EXPECT_FALSE(plainAccountName(name)) << name;
  }
  EXPECT_TRUE(plainAccountName(std::string(255, 'a')));
  EXPECT_FALSE(plainAccountName(std::string(256, 'a')));
}

TEST_F(LocalRunnerTest, ReadsOnlyProtectedFilesWithinTheLimit) {
  fs::create_directory(Path("files"));
  const auto file = [](const std::string& rel, const std::string& data, mode_t mode = 0644) {
    std::ofstream(Path(rel), std::ios::binary) << data;
    ::chmod(Path(rel).c_str(), mode);
  };
  file("files/Info.plist", "<plist/>\n");
  file("files/exact", std::string(kQueryOutputLimit, 'x'));
  file("files/huge", std::string(kQueryOutputLimit + 1, 'x'));
  file("files/open", "x", 0666);
  file("files/nobody", "x");
  ASSERT_EQ(::chown(Path("files/nobody").c_str(), 65534, 0), 0);
  file("groupw/Info.plist", "x");
  fs::create_symlink("../files/Info.plist", Path("links/Info.plist"));

  EXPECT_EQ(runner_.ReadProtectedFile(ctx_, Path("files/Info.plist")).value_or("failed"), "<plist/>\n");
  // Links in the path are resolved first (on macOS "/var" is one); the resolved path is opened.
  EXPECT_EQ(runner_.ReadProtectedFile(ctx_, Path("links/Info.plist")).value_or("failed"), "<plist/>\n");
  EXPECT_EQ(runner_.ReadProtectedFile(ctx_, Path("files/exact")).value_or("").size(), kQueryOutputLimit);
  struct Case {
    std::string path, want;
  } cases[] = {
      {Path("files/huge"), "protected file exceeds limit"},
      {Path("files/open"), "untrusted protected file path"},
      {Path("files/nobody"), "untrusted protected file path"},
      {Path("groupw/Info.plist"), "untrusted protected file path"},
      {Path("files"), "untrusted protected file path"},
      {"files/Info.plist", "untrusted protected file path"},
  };
  for (const auto& c : cases) EXPECT_EQ(Message(runner_.ReadProtectedFile(ctx_, c.path)), c.want) << c.path;
  auto missing = runner_.ReadProtectedFile(ctx_, Path("files/missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error())) << Message(missing);
  auto cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  EXPECT_FALSE(runner_.ReadProtectedFile(cancelled, Path("files/Info.plist")).has_value());
}

TEST_F(LocalRunnerTest, OutputLimitIsExactlyOneMebibyte) {
  auto exact = runner_.Run(ctx_, Path("bin/exact"), {}, {});
  ASSERT_TRUE(exact.has_value()) << Message(exact);
  EXPECT_EQ(exact->size(), 1048576u);
  // One byte more fails the run. Whether head had already written everything when the capture stopped
  // (it then exits 0) or meets the closed stream (and dies of SIGPIPE) is up to the scheduler.
  auto over = runner_.Run(ctx_, Path("bin/over"), {}, {});
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(Message(over) == "native query over could not start" ||
              Message(over) == "native query over exited with status -1")
      << Message(over);
  // Far more than the limit: the tool is still writing when the stream closes.
  auto flood = runner_.Run(ctx_, Path("bin/flood"), {}, {});
  EXPECT_EQ(Message(flood), "native query flood exited with status -1");
}

TEST_F(LocalRunnerTest, ExitStatusAndSignal) {
  EXPECT_EQ(Message(runner_.Run(ctx_, Path("bin/exit3"), {}, {})), "native query exit3 exited with status 3");
  EXPECT_EQ(Message(runner_.Run(ctx_, Path("bin/killed"), {}, {})), "native query killed exited with status -1");
}

TEST_F(LocalRunnerTest, TraceTellsHowTheToolEndedAndWhatItWroteOnStandardError) {
  struct Case {
    std::string tool;
    bool exited;
    int exit_code, signal;
    std::string output, error_output, message;
  } cases[] = {
      {"bin/streams", true, 0, 0, "out1\nout2\n", "err1\n", ""},
      {"bin/exit3", true, 3, 0, "partial\n", "", "native query exit3 exited with status 3"},
      {"bin/killed", false, -1, SIGKILL, "partial\n", "", "native query killed exited with status -1"},
  };
  for (const auto& c : cases) {
    RunTrace trace;
    auto r = runner_.RunTraced(ctx_, Path(c.tool), {}, {}, trace);
    // What the probes see is Run's result, unchanged.
    EXPECT_EQ(Message(r), c.message) << c.tool;
    EXPECT_EQ(Message(r), Message(runner_.Run(ctx_, Path(c.tool), {}, {}))) << c.tool;
    if (r) {
      EXPECT_EQ(*r, c.output) << c.tool;
    } else {
      // A tool that did not end by itself is told apart by its error alone.
      EXPECT_EQ(interruptedRun(r.error()), c.signal != 0) << c.tool;
    }
    EXPECT_TRUE(trace.started) << c.tool;
    EXPECT_EQ(trace.exited, c.exited) << c.tool;
    EXPECT_EQ(trace.exit_code, c.exit_code) << c.tool;
    EXPECT_EQ(trace.term_signal, c.signal) << c.tool;
    EXPECT_EQ(trace.output, c.output) << c.tool;
    EXPECT_TRUE(trace.error_collected) << c.tool;
    EXPECT_EQ(trace.error_output, c.error_output) << c.tool;
    EXPECT_FALSE(trace.timed_out) << c.tool;
  }
  RunTrace late;
  auto slow = runner_.RunTraced(ctx_.WithTimeout(300ms), Path("bin/sleeper"), {}, {}, late);
  EXPECT_EQ(Message(slow), "native query sleeper timed out");
  EXPECT_TRUE(interruptedRun(slow.error()));
  EXPECT_TRUE(late.timed_out);
  RunTrace missing;
  EXPECT_FALSE(runner_.RunTraced(ctx_, Path("bin/none"), {}, {}, missing).has_value());
  EXPECT_FALSE(missing.started);
}

TEST_F(LocalRunnerTest, CallerDeadlineKillsTheWholeGroup) {
  std::filesystem::remove(Path("state/sleeper.pid"));
  const auto start = base::MonoClock::now();
  auto r = runner_.Run(ctx_.WithTimeout(1500ms), Path("bin/sleeper"), {}, {});
  EXPECT_LT(base::MonoClock::now() - start, 5s);
  EXPECT_EQ(Message(r), "native query sleeper timed out");
  const pid_t child = ReadPid("state/sleeper.pid");
  ASSERT_GT(child, 0);
  // SIGKILL has been sent to the group before Run returned; the child's new parent may not have reaped it
  // yet, so a zombie counts as dead.
  EXPECT_TRUE(Dead(child));
}

TEST_F(LocalRunnerTest, CancelledCallerStartsNothing) {
  auto ctx = ctx_.WithCancel();
  ctx.Cancel();
  EXPECT_EQ(Message(runner_.Run(ctx, Path("bin/marker"), {"cancelled"}, {})), "native query marker timed out");
  EXPECT_FALSE(Ran("cancelled"));
}

TEST_F(LocalRunnerTest, EnvironmentHasExactlyFourEntries) {
  ::setenv("HOME", "/somewhere/else", 1);
  ::setenv("VEXA_LEAK", "1", 1);
  auto r = runner_.Run(ctx_, "/usr/bin/env", {}, {});
  ::unsetenv("VEXA_LEAK");
  ASSERT_TRUE(r.has_value()) << Message(r);
  EXPECT_EQ(*r, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLANG=C\nLC_ALL=C\nHOME=/var/root\n");
}

TEST_F(LocalRunnerTest, StandardErrorIsMergedOnlyForTheScreenLockQuery) {
  // The screen-lock argument list alone does not merge: the path must be /bin/launchctl.
  auto plain = runner_.Run(ctx_, Path("bin/streams"), macScreenLockArgs("501"), {});
  ASSERT_TRUE(plain.has_value()) << Message(plain);
  EXPECT_EQ(*plain, "out1\nout2\n");
  auto only_err = runner_.Run(ctx_, Path("bin/onlyerr"), {}, {});
  ASSERT_TRUE(only_err.has_value());
  EXPECT_EQ(*only_err, "");

  RunSettings merged;
  merged.merge_stderr = true;
  auto both = runLocal(ctx_, Path("bin/streams"), {}, {}, merged);
  ASSERT_TRUE(both.has_value()) << Message(both);
  EXPECT_EQ(*both, "out1\nerr1\nout2\n");
  auto err_text = runLocal(ctx_, Path("bin/onlyerr"), {}, {}, merged);
  ASSERT_TRUE(err_text.has_value());
  EXPECT_EQ(*err_text, "only an error\n");
}

TEST_F(LocalRunnerTest, DescendantHoldingTheOutputFailsTheRun) {
  const auto start = base::MonoClock::now();
  auto r = runner_.Run(ctx_, Path("bin/holder"), {}, {});
  EXPECT_LT(base::MonoClock::now() - start, 5s);
  EXPECT_EQ(Message(r), "native query holder could not start");
  const pid_t descendant = ReadPid("state/holder.pid");
  ASSERT_GT(descendant, 0);
  EXPECT_TRUE(Dead(descendant));
}

TEST_F(LocalRunnerTest, InputAndQueryTrimming) {
  auto echoed = runner_.Run(ctx_, Path("bin/stdin"), {}, std::string("plist\0bytes", 11));
  ASSERT_TRUE(echoed.has_value()) << Message(echoed);
  EXPECT_EQ(*echoed, std::string("plist\0bytes", 11));

  auto one = query(ctx_, runner_, Path("bin/spaces"), {});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, "1");
  auto blank = query(ctx_, runner_, Path("bin/blank"), {});
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(*blank, "");
  EXPECT_EQ(Message(query(ctx_, runner_, Path("bin/exit3"), {})), "native query exit3 exited with status 3");
}

TEST(ScreenLockQuery, Recognition) {
  auto with = [](std::vector<std::string> args, size_t i, std::string v) {
    args[i] = std::move(v);
    return args;
  };
  const auto args501 = macScreenLockArgs("501");
  ASSERT_EQ(args501.size(), 11u);
  EXPECT_EQ(args501, (std::vector<std::string>{"asuser", "501", "/usr/bin/sudo", "-n", "-H", "-u", "#501", "--",
                                               "/usr/sbin/sysadminctl", "-screenLock", "status"}));
  auto longer = args501;
  longer.push_back("extra");
  struct Case {
    std::string path;
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {"/bin/launchctl", args501, true},
      {"/bin/launchctl", macScreenLockArgs("0501"), true},
      {"/bin/launchctl", macScreenLockArgs("4294967295"), true},
      {"/bin/launchctl", macScreenLockArgs("499"), false},
      {"/bin/launchctl", macScreenLockArgs("4294967296"), false},
      {"/bin/launchctl", with(args501, 1, "#501"), false},
      {"/bin/launchctl", with(args501, 6, "#0501"), false},
      {"/bin/launchctl", with(args501, 10, "Status"), false},
      {"/bin/launchctl", longer, false},
      {"/usr/bin/launchctl", args501, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isMacScreenLockQuery(c.path, c.args), c.want) << c.path << " " << c.args[1];
  }
}

}  // namespace
}  // namespace vexa::probes
