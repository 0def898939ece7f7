#include "internal/probes/platform.h"

#include <gtest/gtest.h>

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

TEST(Platform, NamesTheKernelAndArchitecture) {
  PlatformInfo info;
  readUname(info);
  EXPECT_FALSE(info.kernel.empty());
  EXPECT_FALSE(info.kernelRelease.empty());
  EXPECT_FALSE(info.architecture.empty());
}

}  // namespace
}  // namespace vexa::probes
