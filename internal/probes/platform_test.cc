#include "internal/probes/platform.h"

#include <gtest/gtest.h>

#include "testing/scripted_runner.h"
#include "testing/testdata.h"

namespace vexa::probes {
namespace {

std::string Fixture(const std::string& name) {
  return vexa::testing::ReadTestdata("internal/probes/testdata/" + name);
}

TEST(Platform, ReadsSwVersOutput) {
  PlatformInfo info;
  parseSwVers("ProductName:\t\tmacOS\nProductVersion:\t\t14.2.1\nProductVersionExtra:\t(a)\nBuildVersion:\t\t23C71\n",
              info);
  EXPECT_EQ(info.os, "macOS");
  EXPECT_EQ(info.productVersion, "14.2.1");
  EXPECT_EQ(info.buildVersion, "23C71");
  // The older layout with one tab and the old product name.
  PlatformInfo old;
  parseSwVers("ProductName:\tMac OS X\nProductVersion:\t10.15.7\nBuildVersion:\t19H2\n", old);
  EXPECT_EQ(old.os, "Mac OS X");
  EXPECT_EQ(old.productVersion, "10.15.7");
  EXPECT_EQ(old.buildVersion, "19H2");
}

TEST(Platform, ReadsTheTopLevelOfLaunchctlPrint) {
  JobState running = parseLaunchctlPrint(Fixture("launchctl-print-running.txt"));
  EXPECT_TRUE(running.loaded);
  EXPECT_EQ(running.state, "running") << "the nested endpoints state must not win";
  EXPECT_TRUE(running.running);
  EXPECT_EQ(running.pid, 1869);
  EXPECT_EQ(running.lastExit, "(never exited)");
  EXPECT_FALSE(running.lastExitCode.has_value());

  JobState exited = parseLaunchctlPrint(Fixture("launchctl-print-exited.txt"));
  EXPECT_TRUE(exited.loaded);
  EXPECT_EQ(exited.state, "not running");
  EXPECT_FALSE(exited.running);
  EXPECT_FALSE(exited.pid.has_value());
  EXPECT_EQ(exited.lastExit, "78: EX_CONFIG");
  EXPECT_EQ(exited.lastExitCode, 78);
  EXPECT_EQ(exited.path, "/Library/LaunchDaemons/net.vexa.posture.plist");
}

TEST(Platform, ReadsLaunchdsOverrideInBothForms) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {Fixture("launchctl-print-disabled-macos14.txt"), "disabled"},
      {Fixture("launchctl-print-disabled-macos10.13.txt"), "disabled"},
      {"disabled services = {\n\t\"net.vexa.posture\" => enabled\n}\n", "enabled"},
      {"\t\"net.vexa.posture\"=>false\r\n", "enabled"},
      // Another label, one that only begins with the agent's, a value of no known form, nothing at all.
      {"\t\"net.vexa.posture.helper\" => disabled\n\t\"xnet.vexa.posture\" => true\n", ""},
      {"\t\"net.vexa.posture\" => maybe\n\t\"net.vexa.posture\" => enabled\n", "enabled"},
      {"\t\"net.vexa.posture\" => enabled\n\t\"net.vexa.posture\" => disabled\n", "enabled"},
      {"", ""},
      {"\"net.vexa.posture", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLaunchctlDisabled(c.text, kJobLabel), c.want) << c.text;
}

TEST(Platform, AsksLaunchdOnlyWhereLaunchctlExists) {
  const std::vector<std::string> print{"print", kJobTarget}, disabled{"print-disabled", "system"};
  {
    vexa::testing::ScriptedRunner none;  // no launchctl: nothing else is asked
    JobState job = describeJob(base::Context(), none);
    EXPECT_FALSE(job.applicable);
    EXPECT_EQ(none.calls().size(), 1u);
  }
  {
    vexa::testing::ScriptedRunner mac;
    mac.Answer(base::kLaunchctl, print, Fixture("launchctl-print-exited.txt"))
        .Answer(base::kLaunchctl, disabled, Fixture("launchctl-print-disabled-macos14.txt"));
    JobState job = describeJob(base::Context(), mac);
    EXPECT_TRUE(job.applicable && job.loaded);
    EXPECT_EQ(job.launchdOverride, "disabled");
    EXPECT_EQ(job.error, "");
  }
  {
    vexa::testing::ScriptedRunner mac;
    mac.Exit(base::kLaunchctl, print, kLaunchctlNoSuchService).Exit(base::kLaunchctl, disabled, 1);
    JobState job = describeJob(base::Context(), mac);
    EXPECT_TRUE(job.applicable);
    EXPECT_FALSE(job.loaded);
    EXPECT_NE(job.error.find("print-disabled system: "), std::string::npos) << job.error;
  }
  {
    vexa::testing::ScriptedRunner mac;  // launchctl that cannot be trusted is no missing launchctl
    mac.Fail(base::kLaunchctl, print, base::Error("untrusted native executable path"));
    JobState job = describeJob(base::Context(), mac);
    EXPECT_TRUE(job.applicable);
    EXPECT_EQ(job.error, "untrusted native executable path");
    EXPECT_FALSE(mac.Asked(base::kLaunchctl, disabled));
  }
}

TEST(Platform, TellsANotLoadedJobFromAFailedQuery) {
  JobState missing = jobFromAnswer(base::Fail("native query launchctl exited with status 113"));
  EXPECT_TRUE(missing.applicable);
  EXPECT_TRUE(missing.queried);
  EXPECT_FALSE(missing.loaded);
  EXPECT_EQ(missing.error, "");
  JobState failed = jobFromAnswer(base::Fail("native query launchctl exited with status 1130"));
  EXPECT_FALSE(failed.queried);
  EXPECT_EQ(failed.error, "native query launchctl exited with status 1130");
  JobState timeout = jobFromAnswer(base::Fail("native query launchctl timed out"));
  EXPECT_EQ(timeout.error, "native query launchctl timed out");
}

TEST(Platform, AMachineWhoseSwVersAnswersIsTheMacItNames) {
  {
    // On any build: the product and build come from sw_vers, the kernel from uname.
    vexa::testing::ScriptedRunner mac;
    mac.Answer(kSwVers, {}, Fixture("sw_vers-macos14.txt"));
    PlatformInfo info = describePlatform(base::Context(), mac);
    EXPECT_EQ(info.os, "macOS");
    EXPECT_EQ(info.productVersion, "14.2.1");
    EXPECT_EQ(info.buildVersion, "23C71");
    EXPECT_FALSE(info.kernel.empty());
    EXPECT_EQ(info.error, "");
  }
  {
    // No sw_vers: a macOS build is still macOS and says why it has no version; elsewhere the kernel
    // stands for the system and nothing is wrong.
    vexa::testing::ScriptedRunner none;
    PlatformInfo info = describePlatform(base::Context(), none);
    EXPECT_TRUE(none.Asked(kSwVers, {}));
    EXPECT_EQ(info.productVersion, "");
    if (builtForMac()) {
      EXPECT_EQ(info.os, "macOS");
      EXPECT_NE(info.error, "");
    } else {
      EXPECT_EQ(info.os, info.kernel);
      EXPECT_EQ(info.error, "");
    }
  }
  {
    // A sw_vers that exists but cannot be trusted is reported on every build.
    vexa::testing::ScriptedRunner refused;
    refused.Fail(kSwVers, {}, base::Error("untrusted native executable path"));
    PlatformInfo info = describePlatform(base::Context(), refused);
    EXPECT_EQ(info.error, "untrusted native executable path");
    EXPECT_EQ(info.os, builtForMac() ? "macOS" : info.kernel);
  }
}

TEST(Platform, NamesTheKernelAndArchitecture) {
  PlatformInfo info;
  readUname(info);
  EXPECT_FALSE(info.kernel.empty());
  EXPECT_FALSE(info.kernelRelease.empty());
  EXPECT_FALSE(info.architecture.empty());
}

}  // namespace
}  // namespace vexa::probes
