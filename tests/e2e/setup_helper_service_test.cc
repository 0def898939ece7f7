// Setup against the stand-in service over real TLS, on a scratch installation tree with a scripted
// launchctl: enrolment, reuse without network traffic, conflicts, refused enrolment, replacement of a
// configuration, untrusted paths, and the written configuration as the agent reads it.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agentauth/identity.h"
#include "internal/agentauth/store.h"
#include "internal/agent/config.h"
#include "internal/onboarding/request.h"
#include "internal/onboarding/setup.h"
#include "internal/onboarding/test_root.h"
#include "tests/e2e/instance_front.h"

namespace vexa::onboarding {
namespace {

using testfs::Exists;
using testfs::LaunchctlCalls;
using testfs::MakeDir;
using testfs::PlantSystemFiles;
using testfs::ReadFile;
using testfs::TestRoot;
using testfs::WriteFile;
using Calls = std::vector<std::string>;

constexpr char kEnable[] = "enable system/net.vexa.posture";
constexpr char kPrint[] = "print system/net.vexa.posture";
constexpr char kKickstart[] = "kickstart system/net.vexa.posture";

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class SetupServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(PlantSystemFiles(root_.path()));
    ASSERT_TRUE(MakeDir(root_ / "service", 0700));
    front_ = e2e::InstanceFront::Start(root_ / "service");
    ASSERT_NE(front_, nullptr);
    auto endpoint = Endpoint(front_->Address());
    ASSERT_TRUE(endpoint);
    endpoint_ = *endpoint;
    options_.where = Installation::Under(root_.path());
    options_.client.ca_file = front_->CAFile();
  }

  Status setup(const std::string& code, const std::string& endpoint = "") {
    return onboarding::Setup(base::Context().WithTimeout(std::chrono::seconds(60)),
                             endpoint.empty() ? endpoint_ : endpoint, code, options_);
  }
  const Installation& in() const { return options_.where; }
  std::string identityPath() const { return in().stateDir + "/identity.json"; }
  std::string wantedConfig() const {
    return R"({"endpoint":")" + endpoint_ + R"(","interval_seconds":3600,"state_dir":")" + in().stateDir + R"("})";
  }
  size_t traffic() { return front_->core().received().size(); }

  TestRoot root_;
  std::unique_ptr<e2e::InstanceFront> front_;
  std::string endpoint_;
  SetupOptions options_;
};

TEST_F(SetupServiceTest, FirstRunEnrolsAndLaterRunsReuseWithoutTraffic) {
  const std::string code = front_->core().IssueCode();
  ASSERT_EQ(setup(code), Status::OK);

  auto id = agentauth::FileStore(in().stateDir).Load();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(id->Enrolled());
  EXPECT_EQ(id->Endpoint, endpoint_);
  EXPECT_EQ(id->Server.Identity, front_->core().Fingerprint());
  EXPECT_TRUE(id->Validate());
  EXPECT_EQ(ReadFile(in().configPath), wantedConfig());
  struct stat st {};
  ASSERT_EQ(::stat(in().configPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  for (const auto& dir : {in().supportDir, in().baseDir, in().stateDir}) {
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_FALSE(Exists(in().lockPath));
  EXPECT_EQ(ReadFile(in().configPath).find(code), std::string::npos);
  EXPECT_EQ(LaunchctlCalls(root_.path()), (Calls{kEnable, kPrint, kKickstart}));

  const auto received = front_->core().received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].path, "/v1/agents/server-key");
  EXPECT_EQ(received[1].path, "/v1/agents/enroll");
  EXPECT_EQ(received[1].status, 200);
  for (const auto& r : received) EXPECT_EQ(r.user_agent, kUserAgent);

  // The same request again, then a fresh code of the same service: the enrolment is reused without
  // any traffic, the configuration is found identical and only the activation runs.
  const std::string identity = ReadFile(identityPath());
  const ino_t configInode = inodeOf(in().configPath);
  for (const std::string& again : {code, front_->core().IssueCode()}) {
    ASSERT_EQ(setup(again), Status::OK);
    EXPECT_EQ(traffic(), 2u);
    EXPECT_EQ(ReadFile(identityPath()), identity);
    EXPECT_EQ(inodeOf(in().configPath), configInode);
    EXPECT_FALSE(Exists(in().lockPath));
  }
  EXPECT_EQ(LaunchctlCalls(root_.path()).size(), 9u);

  // The configuration loads in the agent and names the state directory holding this identity.
  auto config = agent::LoadConfig(in().configPath);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->Endpoint, endpoint_);
  EXPECT_EQ(config->StateDir, in().stateDir);
  EXPECT_EQ(config->IntervalSeconds, 3600);
  EXPECT_TRUE(config->EnrollmentCodeFile.empty());
}

TEST_F(SetupServiceTest, AnotherInstanceOrServiceIdentityGivesTwelveAndChangesNothing) {
  ASSERT_EQ(setup(front_->core().IssueCode()), Status::OK);
  const std::string identity = ReadFile(identityPath());
  const std::string config = ReadFile(in().configPath);
  const size_t calls = LaunchctlCalls(root_.path()).size();
  const size_t seen = traffic();

  const std::string otherInstance = "https://localhost:" + front_->Address().substr(10) + "/api/v1/otlp/logs";
  EXPECT_EQ(setup(front_->core().IssueCode(), otherInstance), Status::Existing);
  EXPECT_EQ(setup(front_->core().ForeignCode()), Status::Existing);

  EXPECT_EQ(ReadFile(identityPath()), identity);
  EXPECT_EQ(ReadFile(in().configPath), config);
  EXPECT_EQ(LaunchctlCalls(root_.path()).size(), calls);
  EXPECT_EQ(traffic(), seen);
  EXPECT_FALSE(Exists(in().lockPath));

  // An enrolled identity that no longer validates is not reused either, and is left for an administrator.
  const agentauth::FileStore store(in().stateDir);
  auto id = store.Load();
  ASSERT_TRUE(id);
  id->Server.IdentityKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  ASSERT_TRUE(store.Save(*id));
  const std::string broken = ReadFile(identityPath());
  EXPECT_EQ(setup(front_->core().IssueCode()), Status::Existing);
  EXPECT_EQ(ReadFile(identityPath()), broken);
  EXPECT_EQ(traffic(), seen);
}

// A refused enrolment, or a made-up code for an address where nothing answers, gives 11 and leaves no
// identity behind; the next good request enrols as on a new Mac.
TEST_F(SetupServiceTest, AFailedOrKilledEnrolmentLeavesTheNextGoodOneWorking) {
  vexa::testing::Fault refuse;
  refuse.kind = vexa::testing::Fault::Kind::kStatus;
  refuse.path = "/v1/agents/enroll";
  refuse.status = 403;
  front_->core().InjectFault(refuse);
  ASSERT_EQ(setup(front_->core().IssueCode()), Status::Connection);
  EXPECT_FALSE(Exists(identityPath()));
  EXPECT_FALSE(Exists(in().configPath));
  EXPECT_FALSE(Exists(in().lockPath));
  EXPECT_TRUE(LaunchctlCalls(root_.path()).empty());

  // A code of the right shape only, for an address where nothing listens.
  constexpr char kMadeUp[] =
      "vc_0123abcd-0123abcd-0123abcd-0123abcd-.AAAAAAAAAAAAAAAAAAAA-_bbbbbbbbbbbbbbbbbbbbb.Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9";
  ASSERT_EQ(setup(kMadeUp, "https://127.0.0.1:1/api/v1/otlp/logs"), Status::Connection);
  EXPECT_FALSE(Exists(identityPath()));
  ASSERT_EQ(setup(front_->core().IssueCode()), Status::OK);
  auto enrolled = agentauth::FileStore(in().stateDir).Load();
  ASSERT_TRUE(enrolled);
  EXPECT_TRUE(enrolled->Enrolled());
  EXPECT_EQ(enrolled->Endpoint, endpoint_);
}

// Neither does what a run killed mid-way leaves for another address.
TEST_F(SetupServiceTest, WhatAKilledRunLeavesDoesNotBlockTheNext) {
  // What a run killed while it waited on another address leaves: the lock file, and a fresh identity.
  ASSERT_TRUE(MakeDir(in().stateDir, 0700));
  ASSERT_TRUE(WriteFile(in().lockPath, "", 0600));
  auto fresh = agentauth::New("https://127.0.0.1:1/api/v1/otlp/logs");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(agentauth::FileStore(in().stateDir).Save(*fresh));
  ASSERT_EQ(setup(front_->core().IssueCode()), Status::OK);
  auto enrolled = agentauth::FileStore(in().stateDir).Load();
  ASSERT_TRUE(enrolled);
  EXPECT_TRUE(enrolled->Enrolled());
  EXPECT_EQ(enrolled->Endpoint, endpoint_);
  EXPECT_NE(enrolled->PrivateKey, fresh->PrivateKey);
  EXPECT_FALSE(Exists(in().lockPath));
}

TEST_F(SetupServiceTest, AConfigurationOfTheSameEndpointIsReplacedAndTheTokenRemoved) {
  ASSERT_TRUE(MakeDir(in().baseDir, 0700));
  const std::string old = R"({"endpoint":")" + endpoint_ + R"(","interval_seconds":600,"state_dir":")" + in().stateDir + R"("})";
  ASSERT_TRUE(WriteFile(in().configPath, old, 0600));
  ASSERT_TRUE(WriteFile(in().baseDir + "/token", "t", 0600));
  ASSERT_TRUE(WriteFile(root_ / "bin/fail-print", "", 0600));  // the job is not loaded yet

  ASSERT_EQ(setup(front_->core().IssueCode()), Status::OK);
  EXPECT_EQ(ReadFile(in().configPath), wantedConfig());
  EXPECT_FALSE(Exists(in().configPath + ".new"));
  EXPECT_FALSE(Exists(in().baseDir + "/token"));
  EXPECT_EQ(LaunchctlCalls(root_.path()),
            (Calls{kEnable, kPrint, "bootstrap system " + in().jobPlist, kKickstart}));
}

TEST_F(SetupServiceTest, AConfigurationOfAnotherEndpointGivesTwelveAfterEnrolment) {
  ASSERT_TRUE(MakeDir(in().baseDir, 0700));
  const std::string other = R"({"endpoint":"https://other.example/api/v1/otlp/logs"})";
  ASSERT_TRUE(WriteFile(in().configPath, other, 0600));
  ASSERT_EQ(setup(front_->core().IssueCode()), Status::Existing);
  EXPECT_EQ(ReadFile(in().configPath), other);
  EXPECT_TRUE(agentauth::FileStore(in().stateDir).Load()->Enrolled());
  EXPECT_TRUE(LaunchctlCalls(root_.path()).empty());
  EXPECT_FALSE(Exists(in().lockPath));
}

TEST_F(SetupServiceTest, SymbolicLinksInTheInstallationPathsAreRefused) {
  // In the base path: nothing is created behind the link and the service is not contacted.
  ASSERT_TRUE(MakeDir(root_ / "elsewhere", 0700));
  ASSERT_EQ(::symlink((root_ / "elsewhere").c_str(), in().supportDir.c_str()), 0);
  EXPECT_EQ(setup(front_->core().IssueCode()), Status::Storage);
  EXPECT_FALSE(Exists(root_ / "elsewhere/Posture"));
  EXPECT_EQ(traffic(), 0u);
  ASSERT_EQ(::unlink(in().supportDir.c_str()), 0);

  // In the agent program's path: enrolment and configuration are done and stay, activation fails.
  ASSERT_EQ(::rename((root_ / "usr/local/libexec").c_str(), (root_ / "usr/local/real-libexec").c_str()), 0);
  ASSERT_EQ(::symlink("real-libexec", (root_ / "usr/local/libexec").c_str()), 0);
  EXPECT_EQ(setup(front_->core().IssueCode()), Status::Service);
  EXPECT_TRUE(agentauth::FileStore(in().stateDir).Load()->Enrolled());
  EXPECT_EQ(ReadFile(in().configPath), wantedConfig());
  EXPECT_TRUE(LaunchctlCalls(root_.path()).empty());
  EXPECT_FALSE(Exists(in().lockPath));

  // Once the path is sound again, the next run reuses everything and activates.
  ASSERT_EQ(::unlink((root_ / "usr/local/libexec").c_str()), 0);
  ASSERT_EQ(::rename((root_ / "usr/local/real-libexec").c_str(), (root_ / "usr/local/libexec").c_str()), 0);
  const size_t seen = traffic();
  EXPECT_EQ(setup(front_->core().IssueCode()), Status::OK);
  EXPECT_EQ(traffic(), seen);
}

// Activation fails: the status is 14, nothing is printed, and the agent's log holds one line per failed
// run with launchctl's command, exit status and message, in a file only root reads.
TEST_F(SetupServiceTest, AFailedActivationLeavesLaunchctlsReasonInTheAgentsLog) {
  ASSERT_TRUE(MakeDir(root_ / "Library/Logs", 0755));
  ASSERT_TRUE(MakeDir(root_ / "Library/Logs/VEXA", 0700));
  ASSERT_TRUE(WriteFile(root_ / "bin/fail-print", "Could not find service\n", 0600));
  ASSERT_TRUE(WriteFile(root_ / "bin/fail-bootstrap", "Bootstrap failed: 5: Input/output error\n", 0600));
  int pauses = 0;
  options_.activation.pause = [&](const base::Context&, base::Duration) -> base::Result<void> {
    ++pauses;
    return {};
  };
  const std::string line = "vexa-setup-helper: activation failed: after 5 attempts: " + in().launchctl +
                           " bootstrap system " + in().jobPlist +
                           ": exit status 3: Bootstrap failed: 5: Input/output error\n";
  EXPECT_EQ(setup(front_->core().IssueCode()), Status::Service);
  EXPECT_EQ(pauses, 4);
  EXPECT_EQ(ReadFile(in().agentLog), line);
  struct stat st {};
  ASSERT_EQ(::lstat(in().agentLog.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_FALSE(Exists(in().lockPath));

  // The next failing run appends; a log folder that others may read gets nothing, and the status stays.
  EXPECT_EQ(setup(front_->core().IssueCode()), Status::Service);
  EXPECT_EQ(ReadFile(in().agentLog), line + line);
  ASSERT_EQ(::chmod((root_ / "Library/Logs/VEXA").c_str(), 0755), 0);
  EXPECT_EQ(setup(front_->core().IssueCode()), Status::Service);
  EXPECT_EQ(ReadFile(in().agentLog), line + line);
}

}  // namespace
}  // namespace vexa::onboarding
