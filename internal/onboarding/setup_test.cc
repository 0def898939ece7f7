#include "internal/onboarding/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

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

TEST_F(SetupTest, AHeldLockGivesThirteenAndStays) {
  ASSERT_TRUE(MakeDir(in().stateDir, 0700));
  ASSERT_TRUE(WriteFile(in().lockPath, "", 0600));
  EXPECT_EQ(setup(), Status::Storage);
  EXPECT_TRUE(Exists(in().lockPath));
  EXPECT_FALSE(Exists(in().stateDir + "/identity.json"));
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

TEST_F(SetupTest, AFailedEnrolmentKeepsTheFreshIdentityAndWritesNothingElse) {
  EXPECT_EQ(setup(), Status::Connection);
  auto kept = agentauth::FileStore(in().stateDir).Load();
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->Endpoint, kUnreachable);
  EXPECT_FALSE(kept->Enrolled());
  EXPECT_FALSE(Exists(in().configPath));
  EXPECT_FALSE(Exists(in().lockPath));
  EXPECT_TRUE(LaunchctlCalls(root_.path()).empty());

  // The next attempt enrols that same identity again; one for another instance conflicts with it.
  EXPECT_EQ(setup(), Status::Connection);
  EXPECT_EQ(agentauth::FileStore(in().stateDir).Load()->PrivateKey, kept->PrivateKey);
  EXPECT_EQ(setup("https://127.0.0.2:1/api/v1/otlp/logs"), Status::Existing);
  EXPECT_EQ(agentauth::FileStore(in().stateDir).Load()->PrivateKey, kept->PrivateKey);
  EXPECT_FALSE(Exists(in().lockPath));
}

}  // namespace
}  // namespace vexa::onboarding
