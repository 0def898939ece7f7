#include "internal/onboarding/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/agent/config.h"
#include "internal/probes/platform.h"
#include "internal/onboarding/test_root.h"

namespace vexa::onboarding {
namespace {

using testfs::Exists;
using testfs::kNobody;
using testfs::MakeDir;
using testfs::ReadFile;
using testfs::TestRoot;
using testfs::WriteFile;

constexpr char kEndpoint[] = "https://vexa.example.com/api/v1/otlp/logs";
constexpr char kUntrusted[] = "untrusted installation path";

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!root_.ok()) GTEST_SKIP() << TestRoot::Unavailable();
  }
  std::string errorOf(const base::Result<void>& r) { return r ? "" : r.error().message(); }
  TestRoot root_;
};

TEST(CleanPathTest, CleansLexically) {
  EXPECT_EQ(cleanPath("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(cleanPath("/a/b/../c"), "/a/c");
  EXPECT_EQ(cleanPath("/../a"), "/a");
  EXPECT_EQ(cleanPath("/"), "/");
  EXPECT_EQ(cleanPath("a/../../b"), "../b");
}

TEST_F(InstallTest, TrustedNeedsRootOwnershipNoLinksAndNoWriteForOthers) {
  ASSERT_TRUE(MakeDir(root_ / "a/b", 0755));
  ASSERT_TRUE(WriteFile(root_ / "a/b/readable", "x", 0644));
  ASSERT_TRUE(WriteFile(root_ / "a/b/private", "x", 0600));
  EXPECT_EQ(errorOf(trusted(root_ / "a/b")), "");
  EXPECT_EQ(errorOf(trusted(root_ / "a/b/readable")), "");
  EXPECT_EQ(errorOf(trusted(root_ / "a//b/./private")), "");
  EXPECT_EQ(errorOf(trusted(root_ / "a/b/x/../private")), "");  // cleaned before it is examined

  ASSERT_TRUE(WriteFile(root_ / "a/b/group", "x", 0620));
  EXPECT_EQ(errorOf(trusted(root_ / "a/b/group")), kUntrusted);
  ASSERT_TRUE(WriteFile(root_ / "a/b/other", "x", 0602));
  EXPECT_EQ(errorOf(trusted(root_ / "a/b/other")), kUntrusted);
  ASSERT_TRUE(WriteFile(root_ / "a/b/users", "x", 0600, kNobody));
  EXPECT_EQ(errorOf(trusted(root_ / "a/b/users")), kUntrusted);
  ASSERT_EQ(::symlink("private", (root_ / "a/b/link").c_str()), 0);
  EXPECT_EQ(errorOf(trusted(root_ / "a/b/link")), kUntrusted);

  // A parent that fails makes every path below it fail.
  ASSERT_EQ(::symlink((root_ / "a").c_str(), (root_ / "alias").c_str()), 0);
  EXPECT_EQ(errorOf(trusted(root_ / "alias/b/private")), kUntrusted);
  ASSERT_EQ(::chmod((root_ / "a").c_str(), 0775), 0);
  EXPECT_EQ(errorOf(trusted(root_ / "a/b/private")), kUntrusted);
  ASSERT_EQ(::chmod((root_ / "a").c_str(), 0755), 0);
  ASSERT_EQ(::chown((root_ / "a").c_str(), kNobody, 0), 0);
  EXPECT_EQ(errorOf(trusted(root_ / "a/b/private")), kUntrusted);

  auto missing = trusted(root_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

TEST_F(InstallTest, PrivateDirCreatesOrTightensADirectory) {
  ASSERT_EQ(errorOf(privateDir(root_ / "new")), "");
  EXPECT_EQ(modeOf(root_ / "new"), 0700u);

  ASSERT_TRUE(MakeDir(root_ / "open", 0755));
  ASSERT_EQ(errorOf(privateDir(root_ / "open")), "");
  EXPECT_EQ(modeOf(root_ / "open"), 0700u);

  ASSERT_TRUE(MakeDir(root_ / "users", 0700, kNobody));
  EXPECT_EQ(errorOf(privateDir(root_ / "users")), kUntrusted);
  ASSERT_TRUE(MakeDir(root_ / "shared", 0777));
  EXPECT_EQ(errorOf(privateDir(root_ / "shared")), kUntrusted);
  EXPECT_EQ(modeOf(root_ / "shared"), 0777u);

  ASSERT_TRUE(WriteFile(root_ / "file", "x", 0600));
  EXPECT_EQ(errorOf(privateDir(root_ / "file")), "not a directory");

  ASSERT_EQ(::symlink((root_ / "new").c_str(), (root_ / "link").c_str()), 0);
  EXPECT_EQ(errorOf(privateDir(root_ / "link")), kUntrusted);

  // Nothing is created below an untrusted parent.
  EXPECT_EQ(errorOf(privateDir(root_ / "users/sub")), kUntrusted);
  EXPECT_FALSE(Exists(root_ / "users/sub"));
  EXPECT_FALSE(privateDir(root_ / "missing/sub"));
}

TEST_F(InstallTest, PrepareMakesTheThreeDirectoriesAndStopsAtALink) {
  ASSERT_TRUE(MakeDir(root_ / "Library/Application Support", 0755));
  const Installation in = Installation::Under(root_.path());
  ASSERT_EQ(errorOf(prepare(in)), "");
  for (const auto& dir : {in.supportDir, in.baseDir, in.stateDir}) EXPECT_EQ(modeOf(dir), 0700u) << dir;

  TestRoot other;
  ASSERT_TRUE(MakeDir(other / "Library/Application Support/VEXA", 0700));
  ASSERT_TRUE(MakeDir(other / "elsewhere", 0700));
  ASSERT_EQ(::symlink((other / "elsewhere").c_str(), (other / "Library/Application Support/VEXA/Posture").c_str()), 0);
  const Installation linked = Installation::Under(other.path());
  EXPECT_EQ(errorOf(prepare(linked)), kUntrusted);
  EXPECT_FALSE(Exists(other / "elsewhere/state"));
}

TEST_F(InstallTest, WriteNewCreatesAPrivateFileOnlyOnce) {
  const std::string path = root_ / "f";
  ::umask(0);
  ASSERT_EQ(errorOf(writeNew(path, "data")), "");
  ::umask(022);
  EXPECT_EQ(ReadFile(path), "data");
  EXPECT_EQ(modeOf(path), 0600u);

  auto again = writeNew(path, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(base::As<base::SystemError>(again.error())->errnum, EEXIST);
  EXPECT_EQ(ReadFile(path), "data");

  ASSERT_TRUE(WriteFile(root_ / "target", "kept", 0600));
  ASSERT_EQ(::symlink((root_ / "target").c_str(), (root_ / "link").c_str()), 0);
  EXPECT_FALSE(writeNew(root_ / "link", "x"));
  EXPECT_EQ(ReadFile(root_ / "target"), "kept");
}

TEST_F(InstallTest, ConfigBytesAreTheCompactConfiguration) {
  const Installation in = Installation::Fixed();
  EXPECT_EQ(configBytes(in, kEndpoint, "vc_secret"),
            R"({"endpoint":"https://vexa.example.com/api/v1/otlp/logs","interval_seconds":3600,)"
            R"("state_dir":"/Library/Application Support/VEXA/Posture/state"})");
}

// settleConfig against the files it finds beside the configuration.
class SettleConfigTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    path_ = root_ / "config.json";
    wanted_ = configBytes(Installation::Under(root_.path()), kEndpoint, "");
  }
  int settle() { return ExitCode(settleConfig(path_, wanted_, kEndpoint, counting_)); }

  std::string path_;
  std::string wanted_;
  int writes_ = 0;
  WriteFunc counting_ = [this](const std::string& p, std::string_view d) {
    ++writes_;
    return writeNew(p, d);
  };
};

TEST_F(SettleConfigTest, WritesAMissingConfiguration) {
  ASSERT_EQ(settle(), 0);
  EXPECT_EQ(ReadFile(path_), wanted_);
  EXPECT_EQ(modeOf(path_), 0600u);
}

TEST_F(SettleConfigTest, KeepsAnIdenticalConfigurationUntouched) {
  ASSERT_TRUE(WriteFile(path_, wanted_, 0600));
  ASSERT_TRUE(WriteFile(root_ / "token", "t", 0600));
  const ino_t before = inodeOf(path_);
  ASSERT_EQ(settle(), 0);
  EXPECT_EQ(writes_, 0);
  EXPECT_EQ(inodeOf(path_), before);
  EXPECT_TRUE(Exists(root_ / "token"));
}

TEST_F(SettleConfigTest, ReplacesAConfigurationOfTheSameEndpoint) {
  struct Case {
    const char* name;
    std::string existing;
  } cases[] = {
      {"other interval", R"({"endpoint":"https://vexa.example.com/api/v1/otlp/logs","interval_seconds":600,"state_dir":"/x"})"},
      {"with code file", R"({"endpoint": "https://vexa.example.com/api/v1/otlp/logs", "enrollment_code_file": "/c"})"},
      {"YAML form", "endpoint: https://vexa.example.com/api/v1/otlp/logs\ninterval_seconds: 900\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFile(path_, c.existing, 0644)) << c.name;
    ASSERT_TRUE(WriteFile(root_ / "token", "t", 0600));
    ASSERT_TRUE(WriteFile(path_ + ".new", "stale", 0600));  // left by an interrupted run
    ASSERT_EQ(settle(), 0) << c.name;
    EXPECT_EQ(ReadFile(path_), wanted_) << c.name;
    EXPECT_EQ(modeOf(path_), 0600u) << c.name;
    EXPECT_FALSE(Exists(path_ + ".new")) << c.name;
    EXPECT_FALSE(Exists(root_ / "token")) << c.name;
  }
  // No token to remove is fine.
  ASSERT_TRUE(WriteFile(path_, cases[0].existing, 0600));
  EXPECT_EQ(settle(), 0);
}

TEST_F(SettleConfigTest, LeavesAConfigurationOfAnotherEndpointAlone) {
  const std::string cases[] = {
      R"({"endpoint":"https://other.example.com/api/v1/otlp/logs","interval_seconds":3600})",
      R"({"interval_seconds":3600})",
      R"({"endpoint":["https://vexa.example.com/api/v1/otlp/logs"]})",
      "{ not: [ yaml",
      "just text",
      "",
  };
  for (const auto& existing : cases) {
    ASSERT_TRUE(WriteFile(path_, existing, 0600));
    ASSERT_TRUE(WriteFile(root_ / "token", "t", 0600));
    EXPECT_EQ(settle(), 12) << existing;
    EXPECT_EQ(ReadFile(path_), existing);
    EXPECT_TRUE(Exists(root_ / "token"));
    EXPECT_FALSE(Exists(path_ + ".new"));
  }
  EXPECT_EQ(writes_, 0);
}

TEST_F(SettleConfigTest, StorageFailuresGiveThirteenAndKeepTheOldFile) {
  const std::string old = R"({"endpoint":"https://vexa.example.com/api/v1/otlp/logs","interval_seconds":600})";
  ASSERT_TRUE(WriteFile(path_, old, 0600));
  ASSERT_TRUE(WriteFile(root_ / "token", "t", 0600));
  WriteFunc failing = [](const std::string&, std::string_view) -> base::Result<void> {
    return base::Fail("disk full");
  };
  EXPECT_EQ(settleConfig(path_, wanted_, kEndpoint, failing), Status::Storage);
  EXPECT_EQ(ReadFile(path_), old);
  EXPECT_TRUE(Exists(root_ / "token"));

  // A ".new" that cannot be removed (a non-empty directory) stops the replacement.
  ASSERT_TRUE(MakeDir(path_ + ".new/x", 0700));
  EXPECT_EQ(settle(), 13);
  EXPECT_EQ(ReadFile(path_), old);
  std::filesystem::remove_all(path_ + ".new");

  // A configuration that cannot be read (here a directory).
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_TRUE(MakeDir(path_ + "/x", 0700));
  EXPECT_EQ(settle(), 13);
  std::filesystem::remove_all(path_);

  // A token that cannot be removed leaves the new configuration in place.
  ASSERT_TRUE(WriteFile(path_, old, 0600));
  ASSERT_EQ(::unlink((root_ / "token").c_str()), 0);
  ASSERT_TRUE(MakeDir(root_ / "token/x", 0700));
  EXPECT_EQ(settle(), 13);
  EXPECT_EQ(ReadFile(path_), wanted_);

  // A missing configuration that cannot be written.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  EXPECT_EQ(settleConfig(path_, wanted_, kEndpoint, failing), Status::Storage);
  EXPECT_FALSE(Exists(path_));
}

}  // namespace
}  // namespace vexa::onboarding
