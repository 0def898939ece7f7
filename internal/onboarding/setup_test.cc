#include "internal/onboarding/setup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/agentauth/identity.h"
#include "internal/agentauth/store.h"
#include "internal/onboarding/test_root.h"

namespace vexa::onboarding {
namespace {

using testfs::Exists;
using testfs::kNobody;
using testfs::LaunchctlCalls;
using testfs::MakeDir;
using testfs::PlantSystemFiles;
using testfs::ReadFile;
using testfs::TestRoot;
using testfs::WriteFile;

constexpr char kCode[] =
    "vc_0123abcd-0123abcd-0123abcd-0123abcd-.AAAAAAAAAAAAAAAAAAAA-_bbbbbbbbbbbbbbbbbbbbb.Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9";
// Nothing listens on port 1 of the loopback address, so an enrolment attempt fails at once.
constexpr char kUnreachable[] = "https://127.0.0.1:1/api/v1/otlp/logs";

// Setup on a scratch tree with the system files in place and no service to talk to.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!root_.ok()) GTEST_SKIP() << TestRoot::Unavailable();
    ASSERT_TRUE(PlantSystemFiles(root_.path()));
    options_.where = Installation::Under(root_.path());
  }
  Status setup(std::string_view endpoint = kUnreachable) {
    return onboarding::Setup(base::Context().WithTimeout(std::chrono::seconds(60)), endpoint, kCode, options_);
  }
  const Installation& in() const { return options_.where; }

  TestRoot root_;
  SetupOptions options_;
};

TEST_F(SetupTest, WithoutRootNothingIsTouched) {
  const int status = testfs::AsUser(kNobody, [&] { return ExitCode(setup()); });
  EXPECT_EQ(status, 15);
  EXPECT_FALSE(Exists(in().supportDir));
}

TEST_F(SetupTest, UntrustedInstallationPathsStopBeforeTheLock) {
  ASSERT_TRUE(MakeDir(in().supportDir, 0700));
  ASSERT_TRUE(MakeDir(root_ / "elsewhere", 0700));
  ASSERT_EQ(::symlink((root_ / "elsewhere").c_str(), in().baseDir.c_str()), 0);
  EXPECT_EQ(setup(), Status::Storage);
  EXPECT_FALSE(Exists(root_ / "elsewhere/setup.lock"));
  EXPECT_FALSE(Exists(root_ / "elsewhere/state"));

  ASSERT_EQ(::unlink(in().baseDir.c_str()), 0);
  ASSERT_TRUE(MakeDir(in().baseDir, 0700, kNobody));  // a base directory that a user owns
  EXPECT_EQ(setup(), Status::Storage);
  EXPECT_FALSE(Exists(in().lockPath));
}

// Two live runs exclude each other: while another holds the lock on "setup.lock", a run ends at once with
// 13 and leaves the file and its lock as they are. The file alone, as a run that was killed leaves it,
// holds nothing.
TEST_F(SetupTest, OnlyAHeldLockStopsARun) {
  ASSERT_TRUE(MakeDir(in().stateDir, 0700));
  ASSERT_TRUE(WriteFile(in().lockPath, "", 0600));
  const int held = ::open(in().lockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(setup(), Status::Storage);
  EXPECT_TRUE(Exists(in().lockPath));
  EXPECT_FALSE(Exists(in().stateDir + "/identity.json"));
  const int other = ::open(in().lockPath.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "still held";
  ::close(other);
  ::close(held);  // the holder ends: the file stays, the lock goes

  EXPECT_EQ(setup(), Status::Connection);
  EXPECT_FALSE(Exists(in().lockPath));
}

TEST_F(SetupTest, AnUnreadableIdentityGivesThirteenAndReleasesTheLock) {
  ASSERT_TRUE(MakeDir(in().stateDir, 0700));
  const std::string identity = in().stateDir + "/identity.json";
  ASSERT_TRUE(WriteFile(identity, "{not json", 0600));
  ASSERT_TRUE(WriteFile(in().configPath, "{}", 0600));
  EXPECT_EQ(setup(), Status::Storage);
  EXPECT_EQ(ReadFile(identity), "{not json");
  EXPECT_EQ(ReadFile(in().configPath), "{}");
  EXPECT_FALSE(Exists(in().lockPath));
  EXPECT_TRUE(LaunchctlCalls(root_.path()).empty());
}

// An enrolment that fails (a made-up code, an address where nothing answers) leaves nothing behind: the
// fresh identity it made is removed again, and one that an earlier attempt left for another instance
// gives way to the next request instead of binding the Mac to that instance.
TEST_F(SetupTest, AFailedEnrolmentLeavesNothingThatBlocksTheNext) {
  const std::string identity = in().stateDir + "/identity.json";
  EXPECT_EQ(setup(), Status::Connection);
  EXPECT_FALSE(Exists(identity));
  EXPECT_FALSE(Exists(in().configPath));
  EXPECT_FALSE(Exists(in().lockPath));
  EXPECT_TRUE(LaunchctlCalls(root_.path()).empty());

  // A never-enrolled identity for another instance, as an older helper or a killed run left it.
  auto stale = agentauth::New("https://127.0.0.2:1/api/v1/otlp/logs");
  ASSERT_TRUE(stale);
  ASSERT_TRUE(agentauth::FileStore(in().stateDir).Save(*stale));
  EXPECT_EQ(setup(), Status::Connection);
  EXPECT_FALSE(Exists(identity));

  // A never-enrolled identity for this same instance is used as it is, and kept: this run did not make it.
  auto same = agentauth::New(kUnreachable);
  ASSERT_TRUE(same);
  ASSERT_TRUE(agentauth::FileStore(in().stateDir).Save(*same));
  EXPECT_EQ(setup(), Status::Connection);
  auto kept = agentauth::FileStore(in().stateDir).Load();
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->PrivateKey, same->PrivateKey);
  EXPECT_FALSE(Exists(in().lockPath));
}

// A run killed while it waits on the service leaves "setup.lock" and its fresh identity behind. The
// kernel has dropped its lock with it, so the next run goes on; and while it was alive, it held off a
// second run.
TEST_F(SetupTest, ARunKilledWhileItWaitsOnTheServiceBlocksNothing) {
  // A service that takes the connection and never answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::fcntl(listener, F_SETFD, FD_CLOEXEC), 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silent = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/v1/otlp/logs";

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(ExitCode(setup(silent)));
  // Once its connection arrives, the run holds the lock and waits on the service.
  struct pollfd p {listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the run never reached the service";
  EXPECT_EQ(setup(), Status::Storage) << "a second live run";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  ::close(listener);
  ASSERT_TRUE(Exists(in().lockPath));
  auto left = agentauth::FileStore(in().stateDir).Load();
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->Enrolled());

  // The next run, for another address: past the lock, and past the identity the killed run made.
  EXPECT_EQ(setup(), Status::Connection);
  EXPECT_FALSE(Exists(in().lockPath));
  EXPECT_FALSE(Exists(in().stateDir + "/identity.json"));
}

}  // namespace
}  // namespace vexa::onboarding
