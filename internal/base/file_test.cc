#include "internal/base/file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/scratch_dir.h"

namespace vexa::base {
namespace {

// A private directory in the system's temporary directory.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vexa::testing::MakeTempDir("vexa-test-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void WriteFile(const std::string& name, const std::string& data) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << data;
  }
  std::string ReadFile(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

TEST_F(FileTest, OpenAtRefusesLinksAndSpecialFilesDoNotBlock) {
  WriteFile("real", "data");
  ASSERT_EQ(::symlink((dir_ + "/real").c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  auto d = OpenDirectory(dir_);
  ASSERT_TRUE(d);

  auto link = OpenAt(d->get(), "link", O_RDONLY);
  ASSERT_FALSE(link);
  EXPECT_EQ(As<SystemError>(link.error())->errnum, ELOOP);

  auto fifo = OpenAt(d->get(), "fifo", O_RDONLY);  // would block forever without O_NONBLOCK
  EXPECT_TRUE(fifo);

  auto missing = OpenAt(d->get(), "missing", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));

  EXPECT_FALSE(OpenAt(d->get(), "../etc", O_RDONLY));

  auto real = OpenAt(d->get(), "real", O_RDONLY);
  ASSERT_TRUE(real);
  auto content = ReadAtMost(real->get(), 3);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "dat");
}

TEST_F(FileTest, OpenDirectoryRefusesSymlink) {
  ASSERT_EQ(::symlink(dir_.c_str(), (dir_ + "/self").c_str()), 0);
  EXPECT_FALSE(OpenDirectory(dir_ + "/self"));
  EXPECT_TRUE(OpenDirectory(dir_));
}

TEST_F(FileTest, CreateExclusiveAtSetsModeAndRefusesExisting) {
  auto d = OpenDirectory(dir_);
  ASSERT_TRUE(d);
  auto f = CreateExclusiveAt(d->get(), "new", 0600);
  ASSERT_TRUE(f);
  struct stat st;
  ASSERT_EQ(::fstat(f->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto again = CreateExclusiveAt(d->get(), "new", 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(As<SystemError>(again.error())->errnum, EEXIST);
}

TEST_F(FileTest, ReplaceFileAtReplacesAtomicallyAndLeavesNoTemporary) {
  WriteFile("target", "old");
  auto d = OpenDirectory(dir_);
  ASSERT_TRUE(d);
  ASSERT_TRUE(ReplaceFileAt(d->get(), "target", "new content", 0600, ".target-tmp"));
  EXPECT_EQ(ReadFile("target"), "new content");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.target-tmp"));
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A leftover temporary file with the same name makes the replacement fail without touching the target.
  WriteFile(".target-tmp", "stale");
  EXPECT_FALSE(ReplaceFileAt(d->get(), "target", "other", 0600, ".target-tmp"));
  EXPECT_EQ(ReadFile("target"), "new content");
}

TEST_F(FileTest, ReplaceFileAtWriteFailureKeepsOldFile) {
  WriteFile("target", "previous");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A file size limit makes the write fail with EFBIG instead of killing the process.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {4, 4};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    auto d = OpenDirectory(dir_);
    if (!d) ::_exit(2);
    auto r = ReplaceFileAt(d->get(), "target", "much longer than four bytes", 0600, ".tmp");
    if (r) ::_exit(3);
    const auto* k = As<SystemError>(r.error());
    ::_exit(k != nullptr && k->errnum == EFBIG ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile("target"), "previous");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.tmp"));
}

}  // namespace
}  // namespace vexa::base
