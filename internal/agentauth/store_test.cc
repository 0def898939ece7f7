#include "internal/agentauth/store.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/scratch_dir.h"

namespace vexa::agentauth {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vexa::testing::MakeProtectedDir("vexa-test-");
    if (root_.empty()) GTEST_SKIP() << vexa::testing::ProtectedDirUnavailable();
    dir_ = root_ + "/state";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    id_ = *New("https://vexa.example/v1/otlp/logs");
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const std::string& path, const std::string& data, mode_t mode) {
    std::ofstream(path, std::ios::binary) << data;
    ::chmod(path.c_str(), mode);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }
  std::string root_, dir_;
  Identity id_;
};

TEST_F(StoreTest, SaveThenLoadRoundTrips) {
  FileStore store(dir_);
  ASSERT_TRUE(store.Save(id_));
  auto back = store.Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id_);
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/identity.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"identity.json"});
  std::string text = Read(dir_ + "/identity.json");
  EXPECT_EQ(text.find("\"name\""), std::string::npos);
  EXPECT_EQ(text.find("\"failures\""), std::string::npos);
  EXPECT_NE(text.find("\"next_attempt\":\"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST_F(StoreTest, DirectoryRules) {
  struct Case {
    mode_t mode;
    bool ok;
  } cases[] = {{0700, true}, {0500, true}, {0750, false}, {0701, false}};
  ASSERT_TRUE(FileStore(dir_).Save(id_));
  for (const auto& c : cases) {
    ::chmod(dir_.c_str(), c.mode);
    auto load = FileStore(dir_).Load();
    auto save = FileStore(dir_).Save(id_);
    if (c.ok) {
      EXPECT_TRUE(load) << std::oct << c.mode;
    } else {
      EXPECT_EQ(load.error().message(), "identity directory must be private (0700)") << c.mode;
      EXPECT_EQ(save.error().message(), "identity directory must be private (0700)") << c.mode;
    }
  }
  ::chmod(dir_.c_str(), 0700);
  EXPECT_EQ(FileStore("relative/dir").Load().error().message(), "state directory must be absolute");
  EXPECT_EQ(FileStore("").Load().error().message(), "state directory must be absolute");
  auto missing = FileStore(root_ + "/missing").Load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  ASSERT_EQ(::symlink(dir_.c_str(), (root_ + "/link").c_str()), 0);
  EXPECT_FALSE(FileStore(root_ + "/link").Load());
}

TEST_F(StoreTest, FileRules) {
  const std::string path = dir_ + "/identity.json";
  auto missing = FileStore(dir_).Load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  std::string valid = *EncodeIdentity(id_);
  std::string padded_16384 = valid + std::string(16384 - valid.size(), ' ');
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    const char* error;
  } cases[] = {
      {"exactly 16384 bytes", padded_16384, 0600, nullptr},
      {"16385 bytes", padded_16384 + " ", 0600, "identity file too large"},
      {"mode 0640", valid, 0640, "identity must be a private regular file (0600)"},
      {"not JSON", "{", 0600, "invalid private identity; restore a backup or re-enrol"},
  };
  for (const auto& c : cases) {
    fs::remove(path);
    Write(path, c.content, c.mode);
    auto r = FileStore(dir_).Load();
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(Read(path), c.content) << c.name;
  }

  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(FileStore(dir_).Load().error().message(), "identity must be a private regular file (0600)");

  fs::remove(path);
  Write(dir_ + "/real", valid, 0600);
  ASSERT_EQ(::symlink((dir_ + "/real").c_str(), path.c_str()), 0);
  auto link = FileStore(dir_).Load();
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().message(), "invalid private identity; restore a backup or re-enrol");
}

TEST_F(StoreTest, FailedWriteLeavesPreviousFileAndNoTemporary) {
  ASSERT_TRUE(FileStore(dir_).Save(id_));
  const std::string before = Read(dir_ + "/identity.json");
  // A stale temporary file from a crash is never read and does not block the next save.
  Write(dir_ + "/.identity-stale", "garbage", 0600);

  Identity changed = id_;
  changed.Name = std::string(200, 'n');
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {64, 64};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    ::_exit(FileStore(dir_).Save(changed) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(dir_ + "/identity.json"), before);
  auto names = Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".identity-stale", "identity.json"}));
  EXPECT_EQ(*FileStore(dir_).Load(), id_);
}

}  // namespace
}  // namespace vexa::agentauth
