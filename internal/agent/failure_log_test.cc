#include "internal/agent/failure_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/agent/config_test_util.h"
#include "testing/captured_stream.h"
#include "testing/testdata.h"

namespace vexa::agent {
namespace {

inline std::string slurp(const std::string& path) { return vexa::testing::ReadWholeFile(path); }

class FailureLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u);
    logs_ = dir_.Mkdir("Logs/VEXA", 0700);
    log_ = logs_ + "/vexa-posture.log";
  }
  testutil::PrivateDir dir_;
  std::string logs_, log_;
};

TEST_F(FailureLogTest, LinesAreAppendedToARootOnlyFile) {
  testing::CapturedStream err;
  reportFailure(log_, err.file(), base::Error("VEXA returned HTTP 503"));
  reportFailure(log_, err.file(), base::Error("cannot lock posture queue"));
  EXPECT_EQ(slurp(log_), "vexa-posture: VEXA returned HTTP 503\nvexa-posture: cannot lock posture queue\n");
  EXPECT_EQ(err.text(), "");
  struct stat st {};
  ASSERT_EQ(::lstat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, kLogFileMode);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

TEST_F(FailureLogTest, NoLogMeansStandardError) {
  testing::CapturedStream err;
  reportFailure("", err.file(), base::Error("unknown command"));
  EXPECT_EQ(err.text(), "vexa-posture: unknown command\n");
}

TEST_F(FailureLogTest, AFileWithAnotherModeOrGroupIsSetBack) {
  dir_.WriteFile("Logs/VEXA/vexa-posture.log", "vexa-posture: earlier\n", 0644);
  ASSERT_EQ(::chown(log_.c_str(), 0, 1), 0);
  testing::CapturedStream err;
  reportFailure(log_, err.file(), base::Error("later"));
  EXPECT_EQ(slurp(log_), "vexa-posture: earlier\nvexa-posture: later\n");
  struct stat st {};
  ASSERT_EQ(::lstat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, kLogFileMode);
  EXPECT_EQ(st.st_gid, 0u);
}

// Every log that cannot be trusted or written loses nothing: the line goes to standard error instead.
TEST_F(FailureLogTest, AnUnusableLogFallsBackToStandardError) {
  const std::string open_dir = dir_.Mkdir("open", 0755);
  const std::string other = dir_.WriteFile("Logs/VEXA/target", "", 0600);
  ASSERT_EQ(::symlink(other.c_str(), (logs_ + "/link.log").c_str()), 0);
  ASSERT_EQ(::mkfifo((logs_ + "/fifo.log").c_str(), 0600), 0);
  dir_.WriteFile("Logs/VEXA/nobody.log", "", 0600);
  dir_.Chown("Logs/VEXA/nobody.log", 65534);
  dir_.Mkdir("Logs/VEXA/dir.log", 0700);
  const std::string cases[] = {
      "relative.log",
      open_dir + "/vexa-posture.log",  // folder readable by others
      dir_.path() + "/absent/vexa-posture.log",
      logs_ + "/link.log",
      logs_ + "/fifo.log",  // must not block
      logs_ + "/nobody.log",
      logs_ + "/dir.log",
      logs_ + "/",
  };
  for (const auto& path : cases) {
    testing::CapturedStream err;
    reportFailure(path, err.file(), base::Error("VEXA returned HTTP 503"));
    EXPECT_EQ(err.text(), "vexa-posture: VEXA returned HTTP 503\n") << path;
    EXPECT_FALSE(appendLogLine(path, "x\n").has_value()) << path;
  }
  EXPECT_EQ(slurp(other), "");
  EXPECT_NE(::access((open_dir + "/vexa-posture.log").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vexa::agent
