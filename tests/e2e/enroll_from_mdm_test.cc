// The unattended enrolment of a fleet rollout, end to end: the installed enrolment script, run as root the
// way an MDM runs it (address as its argument, the code on standard input), drives the real setup helper
// on a simulated Mac against the stand-in service over TLS, with a scripted launchctl. These are the
// commands the administrators' guide's fleet-rollout section (docs/administrators.md) gives.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agentauth/store.h"
#include "internal/onboarding/paths.h"
#include "internal/onboarding/request.h"
#include "internal/onboarding/test_root.h"
#include "testing/test_ca.h"
#include "tests/e2e/instance_front.h"
#include "tests/e2e/simulated_mac.h"

namespace vexa::onboarding {
namespace {

using testfs::Exists;
using testfs::InstallProgram;
using testfs::LaunchctlCalls;
using testfs::MakeDir;
using testfs::PlantSystemFiles;
using testfs::ReadFile;
using testfs::TestRoot;
using testfs::WriteFile;
using Calls = std::vector<std::string>;

constexpr char kEnroll[] = "/usr/local/libexec/vexa-posture-enroll";

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

class EnrollFromMdmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!root_.ok()) GTEST_SKIP() << TestRoot::Unavailable();
    std::string why;
    if (!e2e::SimulatedMacAvailable(&why)) GTEST_SKIP() << why;
    mac_ = root_ / "mac";
    ASSERT_TRUE(MakeDir(mac_, 0755));
    ASSERT_TRUE(e2e::PrepareSimulatedMac(mac_));
    // What the package installs, and the folder its postinstall makes for the agent's log.
    ASSERT_TRUE(PlantSystemFiles(mac_));
    ASSERT_TRUE(InstallProgram(VEXA_SETUP_HELPER, mac_ + "/usr/local/libexec/vexa-setup-helper"));
    ASSERT_TRUE(InstallProgram(VEXA_ENROLL_SCRIPT, mac_ + kEnroll));
    ASSERT_TRUE(MakeDir(mac_ + "/Library/Logs", 0755));
    ASSERT_TRUE(MakeDir(mac_ + "/Library/Logs/VEXA", 0700));
    in_ = Installation::Under(mac_);

    ASSERT_TRUE(MakeDir(root_ / "service", 0700));
    front_ = e2e::InstanceFront::Start(root_ / "service");
    ASSERT_NE(front_, nullptr);
    auto trust = testing::TrustDirectory(front_->CAFile());
    ASSERT_TRUE(trust);
    trust_ = *trust;
  }

  // enroll runs the installed script on the simulated Mac with `args` and `input` on standard input.
  e2e::SimulatedRun enroll(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv = {kEnroll};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::RunOnSimulatedMac(mac_, trust_, argv, input);
  }
  size_t traffic() { return front_->core().received().size(); }

  TestRoot root_;
  std::string mac_;
  Installation in_;
  std::unique_ptr<e2e::InstanceFront> front_;
  std::string trust_;
};

// printf '%s\n' "$CODE" | sudo /usr/local/libexec/vexa-posture-enroll ADDRESS
TEST_F(EnrollFromMdmTest, AGoodCodeEnrolsAndStartsTheJob) {
  // A folder someone else made in /tmp, with a request for another instance, is never used.
  const std::string planted = mac_ + "/tmp/vexa-enroll.planted";
  ASSERT_TRUE(MakeDir(planted, 0700, testfs::kNobody));
  ASSERT_TRUE(WriteFile(planted + "/request.json", R"({"url":"evil.example","code":"x"})", 0600, testfs::kNobody));

  const std::string code = front_->core().IssueCode();
  const e2e::SimulatedRun r = enroll({front_->Address()}, code + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vexa-posture-enroll: 0: enrolled and the agent started\n");

  auto id = agentauth::FileStore(in_.stateDir).Load();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(id->Enrolled());
  EXPECT_EQ(id->Endpoint, "https://" + front_->Address() + "/api/v1/otlp/logs");
  EXPECT_NE(ReadFile(in_.configPath).find(id->Endpoint), std::string::npos);
  EXPECT_EQ(LaunchctlCalls(mac_),
            (Calls{"enable system/net.vexa.posture", "print system/net.vexa.posture", "kickstart system/net.vexa.posture"}));
  EXPECT_EQ(entries(mac_ + "/tmp"), std::vector<std::string>{"vexa-enroll.planted"});
  EXPECT_EQ(ReadFile(planted + "/request.json"), R"({"url":"evil.example","code":"x"})");

  // sudo /usr/local/libexec/vexa-posture-enroll --code-file /path/to/root-only-code ADDRESS: a second run
  // (re-enrolment with a fresh code of the same instance) reuses the enrolment.
  ASSERT_TRUE(MakeDir(mac_ + "/root", 0700));
  ASSERT_TRUE(WriteFile(mac_ + "/root/code", front_->core().IssueCode() + "\n", 0600));
  const size_t seen = traffic();
  const e2e::SimulatedRun again = enroll({"--code-file", "/root/code", front_->Address()}, "");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(traffic(), seen);
}

TEST_F(EnrollFromMdmTest, AWrongCodeGivesElevenAndLeavesNoRequestBehind) {
  std::string code = front_->core().IssueCode();
  code.back() = code.back() == 'A' ? 'B' : 'A';  // the secret part no longer matches
  const e2e::SimulatedRun r = enroll({front_->Address()}, code);
  EXPECT_EQ(r.status, 11) << r.err;
  EXPECT_NE(r.err.find("vexa-posture-enroll: 11: enrolment with the service failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(code), std::string::npos);
  EXPECT_TRUE(entries(mac_ + "/tmp").empty());
  EXPECT_TRUE(LaunchctlCalls(mac_).empty());
  EXPECT_FALSE(Exists(in_.configPath));
}

TEST_F(EnrollFromMdmTest, ACodeOnTheCommandLineIsRefused) {
  const std::string code = front_->core().IssueCode();
  for (const auto& args : {std::vector<std::string>{front_->Address(), code},
                           std::vector<std::string>{"--code", code, front_->Address()}}) {
    const e2e::SimulatedRun r = enroll(args, "");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.find(code), std::string::npos) << r.err;
  }
  EXPECT_EQ(traffic(), 0u);
  EXPECT_FALSE(Exists(in_.stateDir));
  EXPECT_TRUE(entries(mac_ + "/tmp").empty());
}

// A code file is read only from a folder that root alone may change, the folders above it included (a
// sticky one such as /tmp may be open to all above it): anywhere else a user could swap in their own code
// between the checks and the read. Each refusal comes before any request, with 10.
TEST_F(EnrollFromMdmTest, ACodeFileInAFolderOthersMayChangeIsRefused) {
  const std::string code = front_->core().IssueCode() + "\n";
  ASSERT_TRUE(MakeDir(mac_ + "/var/users", 0755));
  ASSERT_TRUE(MakeDir(mac_ + "/var/users/nobody", 0700, testfs::kNobody));
  ASSERT_TRUE(MakeDir(mac_ + "/var/shared", 0777));
  ASSERT_TRUE(MakeDir(mac_ + "/var/open/root", 0700));
  ASSERT_EQ(::chmod((mac_ + "/var/open").c_str(), 0777), 0);
  ASSERT_TRUE(MakeDir(mac_ + "/var/group", 0770));
  for (const char* file : {"/tmp/code", "/var/users/nobody/code", "/var/shared/code", "/var/open/root/code",
                           "/var/group/code"}) {
    ASSERT_TRUE(WriteFile(mac_ + file, code, 0600));  // root's own file, mode 0600: only the folders differ
  }
  // A user's link into a folder of theirs.
  ASSERT_EQ(::symlink("/var/users/nobody", (mac_ + "/tmp/linked").c_str()), 0);
  for (const char* file : {"/tmp/code", "/var/users/nobody/code", "/var/shared/code", "/var/open/root/code",
                           "/var/group/code", "/tmp/linked/code", "/var/missing/code"}) {
    const e2e::SimulatedRun r = enroll({"--code-file", file, front_->Address()}, "");
    EXPECT_EQ(r.status, 10) << file << ": " << r.err;
    EXPECT_NE(r.err.find("vexa-posture-enroll: the code file"), std::string::npos) << file << ": " << r.err;
  }
  EXPECT_EQ(traffic(), 0u);
  EXPECT_FALSE(Exists(in_.stateDir + "/identity.json"));

  // Root's folder below the sticky /tmp, reached through a link that a user could re-point: read through
  // the folder the link led to when checked.
  ASSERT_TRUE(MakeDir(mac_ + "/tmp/rootsown", 0700));
  ASSERT_TRUE(WriteFile(mac_ + "/tmp/rootsown/code", code, 0600));
  ASSERT_EQ(::symlink("/tmp/rootsown", (mac_ + "/tmp/via").c_str()), 0);
  const e2e::SimulatedRun ok = enroll({"--code-file", "/tmp/via/code", front_->Address()}, "");
  EXPECT_EQ(ok.status, 0) << ok.err;
}

}  // namespace
}  // namespace vexa::onboarding
