#include "internal/onboarding/activate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/onboarding/test_root.h"

namespace vexa::onboarding {
namespace {

using testfs::kNobody;
using testfs::LaunchctlCalls;
using testfs::PlantSystemFiles;
using testfs::TestRoot;
using testfs::WriteFile;
using Calls = std::vector<std::string>;

constexpr char kEnable[] = "enable system/net.vexa.posture";
constexpr char kPrint[] = "print system/net.vexa.posture";
constexpr char kKickstart[] = "kickstart system/net.vexa.posture";

class ActivateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!root_.ok()) GTEST_SKIP() << TestRoot::Unavailable();
    ASSERT_TRUE(PlantSystemFiles(root_.path()));
    in_ = Installation::Under(root_.path());
    bootstrap_ = "bootstrap system " + in_.jobPlist;
  }
  void mark(const std::string& name) { ASSERT_TRUE(WriteFile(root_ / ("bin/" + name), "", 0600)); }
  Calls calls() { return LaunchctlCalls(root_.path()); }

  TestRoot root_;
  Installation in_;
  std::string bootstrap_;
  base::Context ctx_;
};

TEST_F(ActivateTest, LoadedJobIsEnabledAndStartedWithoutBootstrap) {
  auto r = activate(ctx_, in_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(calls(), (Calls{kEnable, kPrint, kKickstart}));
}

TEST_F(ActivateTest, UnknownJobIsBootstrappedBetweenPrintAndKickstart) {
  mark("fail-print");
  auto r = activate(ctx_, in_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(calls(), (Calls{kEnable, kPrint, bootstrap_, kKickstart}));
}

TEST_F(ActivateTest, TheFirstFailingStepEndsActivation) {
  struct Case {
    const char* fail;
    Calls want;
  } cases[] = {
      {"fail-enable", {kEnable}},
      {"fail-kickstart", {kEnable, kPrint, kKickstart}},
  };
  for (const auto& c : cases) {
    TestRoot root;
    ASSERT_TRUE(PlantSystemFiles(root.path()));
    ASSERT_TRUE(WriteFile(root / (std::string("bin/") + c.fail), "", 0600));
    auto r = activate(ctx_, Installation::Under(root.path()));
    ASSERT_FALSE(r) << c.fail;
    EXPECT_NE(r.error().message().find("exit status 3"), std::string::npos) << r.error().message();
    EXPECT_EQ(LaunchctlCalls(root.path()), c.want) << c.fail;
  }
}

// A bootstrap that fails is tried again, print first, up to five times two seconds apart; what launchctl
// said about the last failure is in the error.
TEST_F(ActivateTest, AFailingBootstrapIsRetriedAndItsReasonKept) {
  const struct {
    int failures;
    bool ok;
  } cases[] = {{1, true}, {4, true}, {5, false}};
  for (const auto& c : cases) {
    TestRoot root;
    ASSERT_TRUE(PlantSystemFiles(root.path()));
    const Installation in = Installation::Under(root.path());
    ASSERT_TRUE(WriteFile(root / "bin/fail-print", "", 0600));
    ASSERT_TRUE(WriteFile(root / "bin/fail-bootstrap", "Bootstrap failed: 5: Input/output error\n", 0600));
    ActivateOptions options;
    std::vector<std::string> pauses;
    options.pause = [&](const base::Context&, base::Duration d) -> base::Result<void> {
      pauses.push_back(base::FormatDuration(d));
      if (static_cast<int>(pauses.size()) == c.failures) ::unlink((root / "bin/fail-bootstrap").c_str());
      return {};
    };
    auto r = activate(ctx_, in, options);
    const std::string bootstrap = "bootstrap system " + in.jobPlist;
    Calls want = {kEnable};
    for (int i = 0; i < std::min(c.failures + 1, 5); ++i) {
      want.push_back(kPrint);
      want.push_back(bootstrap);
    }
    if (c.ok) want.push_back(kKickstart);
    EXPECT_EQ(LaunchctlCalls(root.path()), want) << c.failures;
    EXPECT_EQ(pauses, std::vector<std::string>(std::min(c.failures, 4), "2s")) << c.failures;
    ASSERT_EQ(r.has_value(), c.ok) << c.failures;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "after 5 attempts: " + in.launchctl + " " + bootstrap +
                                         ": exit status 3: Bootstrap failed: 5: Input/output error");
    }
  }

  // A job that got loaded meanwhile (the old agent's replacement came up) needs no further bootstrap.
  mark("fail-print");
  ASSERT_TRUE(WriteFile(root_ / "bin/fail-bootstrap", "", 0600));
  ActivateOptions options;
  options.pause = [&](const base::Context&, base::Duration) -> base::Result<void> {
    ::unlink((root_ / "bin/fail-print").c_str());
    return {};
  };
  ASSERT_TRUE(activate(ctx_, in_, options));
  EXPECT_EQ(calls(), (Calls{kEnable, kPrint, bootstrap_, kPrint, kKickstart}));
}

TEST_F(ActivateTest, UntrustedProgramsAreNeverStarted) {
  // The agent program reached through a link.
  ASSERT_EQ(::rename(in_.agentProgram.c_str(), (root_ / "usr/local/libexec/real").c_str()), 0);
  ASSERT_EQ(::symlink("real", in_.agentProgram.c_str()), 0);
  auto linked = activate(ctx_, in_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "untrusted installation path");
  ASSERT_EQ(::unlink(in_.agentProgram.c_str()), 0);
  EXPECT_FALSE(activate(ctx_, in_));  // missing
  ASSERT_EQ(::rename((root_ / "usr/local/libexec/real").c_str(), in_.agentProgram.c_str()), 0);

  ASSERT_EQ(::chmod(in_.jobPlist.c_str(), 0664), 0);
  EXPECT_FALSE(activate(ctx_, in_));
  ASSERT_EQ(::chmod(in_.jobPlist.c_str(), 0644), 0);

  ASSERT_EQ(::chown(in_.launchctl.c_str(), kNobody, kNobody), 0);
  auto foreign = activate(ctx_, in_);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "untrusted installation path");
  EXPECT_EQ(calls(), Calls{});
}

TEST_F(ActivateTest, RunPassesExactlyTheArgumentsAndAFixedEnvironment) {
  ::setenv("VEXA_LEAK", "1", 1);
  ASSERT_TRUE(run(ctx_, in_.launchctl, {"print", "two words"}));
  ::unsetenv("VEXA_LEAK");
  std::ifstream in(root_ / "bin/launchctl.calls");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "print two words|/usr/bin:/bin:/usr/sbin:/sbin|C|/");

  ASSERT_TRUE(WriteFile(root_ / "bin/envdump", "#!/bin/sh\nenv | grep -v '^PWD=' | sort > \"$(dirname \"$0\")/env\"\n", 0755));
  ASSERT_TRUE(run(ctx_, root_ / "bin/envdump", {}));
  EXPECT_EQ(testfs::ReadFile(root_ / "bin/env"), "LANG=C\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n");
}

TEST_F(ActivateTest, RunFailsOnSignalsAndWhenTheTimeLimitPasses) {
  ASSERT_TRUE(WriteFile(root_ / "bin/killed", "#!/bin/sh\nkill -9 $$\n", 0755));
  auto killed = run(ctx_, root_ / "bin/killed", {});
  ASSERT_FALSE(killed);
  EXPECT_NE(killed.error().message().find("signal 9"), std::string::npos) << killed.error().message();

  auto missing = run(ctx_, root_ / "bin/missing", {});
  EXPECT_FALSE(missing);

  mark("hang-print");
  const auto start = std::chrono::steady_clock::now();
  auto late = activate(ctx_.WithTimeout(std::chrono::milliseconds(300)), in_);
  ASSERT_FALSE(late);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(base::Is(late.error(), base::DeadlineExceeded())) << late.error().message();
}

}  // namespace
}  // namespace vexa::onboarding
