// The setup helper program as a user's side drives it: its one flag, the checks on the request file, and
// the exit statuses that end a run before anything is installed. Runs that would install are made as an
// ordinary user, so they end with the privilege status and the machine's real installation paths stay
// untouched.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/onboarding/test_root.h"
#include "testing/installed_program.h"

namespace vexa::onboarding {
namespace {

using testfs::Exists;
using testfs::kNobody;
using testfs::kOtherUser;
using testfs::MakeDir;
using testfs::ReadFile;
using testfs::TestRoot;
using testfs::WriteFile;

constexpr char kCode[] =
    "vc_0123abcd-0123abcd-0123abcd-0123abcd-.AAAAAAAAAAAAAAAAAAAA-_bbbbbbbbbbbbbbbbbbbbb.Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9";
const std::string kRequest = std::string(R"({"url":"vexa.example.com","code":")") + kCode + R"("})";

struct Outcome {
  int status = -1;
  std::string err;
};

// runHelper runs the helper `program` as `uid` with `args`, standard error going to a file below `root`.
Outcome runHelper(const TestRoot& root, const std::string& program, uid_t uid, const std::vector<std::string>& args) {
  const std::string errPath = root / "stderr";
  ::unlink(errPath.c_str());
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(127);
    std::vector<char*> argv;
    std::string prog = program;
    argv.push_back(prog.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* env[] = {nullptr};
    ::execve(prog.c_str(), argv.data(), env);
    ::_exit(125);
  }
  int status = 0;
  Outcome out;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) out.status = WEXITSTATUS(status);
  out.err = Exists(errPath) ? ReadFile(errPath) : "";
  return out;
}

class SetupHelperCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_EQ(::chmod(root_.path().c_str(), 0711), 0);  // the user reaches only their own directory
    // ... and the program, installed as root's (the build tree may be closed to the user).
    program_ = vexa::testing::InstallProgram(VEXA_SETUP_HELPER, root_ / "bin");
    ASSERT_FALSE(program_.empty()) << "cannot copy " << VEXA_SETUP_HELPER;
    dir_ = root_ / "home";
    ASSERT_TRUE(MakeDir(dir_, 0700, kNobody));
    request_ = dir_ + "/request.json";
    ASSERT_TRUE(WriteFile(request_, kRequest, 0600, kNobody));
  }
  Outcome asRoot(const std::vector<std::string>& args) { return runHelper(root_, program_, 0, args); }
  Outcome asUser(const std::vector<std::string>& args) { return runHelper(root_, program_, kNobody, args); }

  TestRoot root_;
  std::string program_;
  std::string dir_;
  std::string request_;
};

TEST_F(SetupHelperCLITest, MalformedCommandLinesGiveTwoWithUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"-bogus"}, {"-request"}, {"--request"}, {"-h"}, {"---request=x"}, {"-=x"},
  };
  for (const auto& args : cases) {
    const Outcome o = asRoot(args);
    EXPECT_EQ(o.status, 2) << args[0];
    EXPECT_NE(o.err.find("private setup request file"), std::string::npos) << o.err;
  }
}

TEST_F(SetupHelperCLITest, MissingOrUnacceptableRequestsGiveTen) {
  ASSERT_TRUE(WriteFile(dir_ + "/root.json", kRequest, 0600, 0));
  ASSERT_TRUE(WriteFile(dir_ + "/group.json", kRequest, 0640, kNobody));
  ASSERT_TRUE(WriteFile(dir_ + "/linked.json", kRequest, 0600, kNobody));
  ASSERT_EQ(::link((dir_ + "/linked.json").c_str(), (dir_ + "/second.json").c_str()), 0);
  ASSERT_EQ(::symlink(request_.c_str(), (dir_ + "/symlink.json").c_str()), 0);
  const std::string foreign = root_ / "daemon";
  ASSERT_TRUE(MakeDir(foreign, 0700, kOtherUser));
  ASSERT_TRUE(WriteFile(foreign + "/request.json", kRequest, 0600, kNobody));
  ASSERT_TRUE(WriteFile(dir_ + "/large.json", kRequest + std::string(32769 - kRequest.size(), ' '), 0600, kNobody));
  ASSERT_TRUE(WriteFile(dir_ + "/member.json", R"({"url":"vexa.example.com","name":"x","code":")" + std::string(kCode) + R"("})", 0600, kNobody));
  ASSERT_TRUE(WriteFile(dir_ + "/two.json", kRequest + kRequest, 0600, kNobody));
  ASSERT_TRUE(WriteFile(dir_ + "/http.json", R"({"url":"http://vexa.example.com","code":")" + std::string(kCode) + R"("})", 0600, kNobody));

  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-request", ""},
      {"-request="},
      {"-request", "home/request.json"},
      {"-request", dir_ + "/missing.json"},
      {"-request", dir_ + "/root.json"},
      {"-request", dir_ + "/group.json"},
      {"-request", dir_ + "/linked.json"},
      {"-request", dir_ + "/symlink.json"},
      {"-request", foreign + "/request.json"},
      {"-request", dir_ + "/large.json"},
      {"-request", dir_ + "/member.json"},
      {"-request", dir_ + "/two.json"},
      {"-request", dir_ + "/http.json"},
      {"-request", dir_},
      {"extra", "-request", request_},  // options end at the first plain argument
  };
  for (const auto& args : cases) {
    const Outcome o = asRoot(args);
    EXPECT_EQ(o.status, 10) << (args.empty() ? "(none)" : args.back());
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(SetupHelperCLITest, AnAcceptedRequestWithoutRootGivesFifteenAndTouchesNothing) {
  ASSERT_TRUE(WriteFile(request_, kRequest + std::string(32768 - kRequest.size(), '\n'), 0600, kNobody));
  const bool hadLibrary = Exists("/Library");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-request", request_}, {"--request=" + request_, "ignored"}, {"-request", "x", "-request", request_}}) {
    const Outcome o = asUser(args);
    EXPECT_EQ(o.status, 15) << args[0];
    EXPECT_EQ(o.err, "");
  }
  EXPECT_EQ(Exists("/Library"), hadLibrary);
  EXPECT_TRUE(Exists(request_));
}

// Installed set-user-id root and started by a user, the helper runs with root's power but on that user's
// behalf: a request that another user keeps privately is theirs, not the starter's, and is refused before
// anything is installed.
TEST_F(SetupHelperCLITest, AUserStartRefusesAnotherUsersRequest) {
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(program_.c_str(), &fs), 0);
  if ((fs.f_flag & ST_NOSUID) != 0) GTEST_SKIP() << program_ << " is on a file system mounted nosuid";
  ASSERT_EQ(::chmod(program_.c_str(), 04755), 0);
  const std::string foreign = root_ / "daemon";
  ASSERT_TRUE(MakeDir(foreign, 0700, kOtherUser));
  ASSERT_TRUE(WriteFile(foreign + "/request.json", kRequest, 0600, kOtherUser));
  const bool hadLibrary = Exists("/Library");
  const Outcome o = asUser({"-request", foreign + "/request.json"});
  EXPECT_EQ(o.status, 10);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(Exists("/Library"), hadLibrary);
}

}  // namespace
}  // namespace vexa::onboarding
