// The doctor's identity and last-cycle lines, read from a state directory the test fills, and the names
// a capture scrubs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "internal/admin/doctor_checks.h"
#include "internal/agent/config_test_util.h"
#include "internal/agent/last_cycle.h"
#include "internal/agentauth/store.h"

namespace vexa::admin {
namespace {

using Level = DoctorCheck::Level;
constexpr const char* kEndpoint = "https://vexa.example/v1/otlp/logs";

base::Time At(const char* text) { return *base::ParseRFC3339(text); }

class DoctorIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests need root to create root-owned files";
    if (!dir_.ok()) GTEST_SKIP() << agent::testutil::PrivateDir::Unavailable();
    cfg_.Endpoint = kEndpoint;
    cfg_.StateDir = dir_.Mkdir("state", 0700);
    cfg_.IntervalSeconds = 3600;
  }
  void Save(const agentauth::Identity& id) { ASSERT_TRUE(agentauth::FileStore(cfg_.StateDir).Save(id)); }
  agentauth::Identity Fresh(const std::string& endpoint = kEndpoint) {
    auto id = agentauth::New(endpoint);
    EXPECT_TRUE(id);
    return *id;
  }

  agent::testutil::PrivateDir dir_;
  agent::Config cfg_;
  const base::Time now_ = At("2026-03-01T12:00:00Z");
};

TEST_F(DoctorIdentity, VerdictsOfAnAgentNotYetEnrolled) {
  std::optional<agentauth::Identity> loaded;
  DoctorCheck got = identityCheck(cfg_, now_, loaded);
  EXPECT_EQ(got.level, Level::kWarning);
  EXPECT_EQ(got.detail, "no identity yet: the agent has not enrolled");
  EXPECT_FALSE(loaded);

  Save(Fresh());
  got = identityCheck(cfg_, now_, loaded);
  EXPECT_EQ(got.level, Level::kWarning);
  EXPECT_EQ(got.detail, "not enrolled yet");
  EXPECT_EQ(got.action, "run sudo vexa-posture -command enroll");
  EXPECT_TRUE(loaded);

  agentauth::Identity backing = Fresh();
  backing.Failures = 3;
  backing.NextAttempt = now_ + std::chrono::hours(1);
  Save(backing);
  got = identityCheck(cfg_, now_, loaded);
  EXPECT_EQ(got.level, Level::kWarning);
  EXPECT_EQ(got.detail, "not enrolled; enrolment backs off until 2026-03-01T13:00:00Z after 3 failures");
  // Once the pause is over it is simply not enrolled.
  EXPECT_EQ(identityCheck(cfg_, now_ + std::chrono::hours(2), loaded).detail, "not enrolled yet");
}

TEST_F(DoctorIdentity, IdentitiesTheAgentCannotUseFail) {
  struct Case {
    std::string label;
    std::function<void()> prepare;
    std::string detail;  // the start of the detail
    bool loaded;
  } cases[] = {
      {"another endpoint", [&] { Save(Fresh("https://other.example/v1/otlp/logs")); },
       "identity belongs to a different VEXA endpoint (https://other.example/v1/otlp/logs)", false},
      {"blocked",
       [&] {
         agentauth::Identity id = Fresh();
         id.Blocked = "revoked by an administrator";
         Save(id);
       },
       "agent is blocked: revoked by an administrator", true},
      {"damaged", [&] { dir_.WriteFile("state/identity.json", "{not json", 0600); }, "identity file cannot be used: ",
       false},
  };
  for (const auto& c : cases) {
    c.prepare();
    std::optional<agentauth::Identity> loaded;
    const DoctorCheck got = identityCheck(cfg_, now_, loaded);
    EXPECT_EQ(got.level, Level::kFailure) << c.label;
    EXPECT_EQ(got.detail.rfind(c.detail, 0), 0u) << c.label << ": " << got.detail;
    EXPECT_FALSE(got.action.empty()) << c.label;
    EXPECT_EQ(loaded.has_value(), c.loaded) << c.label;
  }
}

TEST_F(DoctorIdentity, LastCycleJudgedAsStatusJudgesIt) {
  std::vector<DoctorCheck> out;
  lastCycleCheck(cfg_, std::nullopt, now_, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].level, Level::kOk);
  EXPECT_EQ(out[0].detail, "no cycle recorded yet");

  agent::LastCycle rec;
  rec.StartedAt = now_ - std::chrono::minutes(31);
  rec.EndedAt = now_ - std::chrono::minutes(30);
  rec.Ok = true;
  rec.Sealed = 2;
  rec.Delivered = 5;
  ASSERT_TRUE(agent::writeLastCycle(cfg_.StateDir, rec));
  out.clear();
  lastCycleCheck(cfg_, std::nullopt, now_, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].level, Level::kOk);
  EXPECT_EQ(out[0].detail, "succeeded, ended 2026-03-01T11:30:00Z, sealed 2, delivered 5");

  // Three intervals without a cycle, a failed cycle and a damaged record each need attention.
  out.clear();
  lastCycleCheck(cfg_, std::nullopt, now_ + std::chrono::hours(4), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].level, Level::kWarning);
  EXPECT_NE(out[0].detail.find("more than 3 intervals ago"), std::string::npos) << out[0].detail;
  EXPECT_NE(out[0].action.find("/Library/Logs/VEXA/vexa-posture.log"), std::string::npos) << out[0].action;

  rec.Ok = false;
  rec.Error = "request failed (network/TLS)";
  ASSERT_TRUE(agent::writeLastCycle(cfg_.StateDir, rec));
  out.clear();
  lastCycleCheck(cfg_, std::nullopt, now_, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].detail, "the last cycle failed: request failed (network/TLS)");

  dir_.WriteFile(std::string("state/") + agent::kLastCycleName, "{}", 0600);
  out.clear();
  lastCycleCheck(cfg_, std::nullopt, now_, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].level, Level::kWarning);
  EXPECT_EQ(out[0].detail.rfind("the last cycle record cannot be read: ", 0), 0u) << out[0].detail;
}

TEST_F(DoctorIdentity, EnrolmentNamesComeFromTheIdentityOnlyWhenAsked) {
  cfg_.Endpoint = "https://config.example/v1/otlp/logs";
  Save(Fresh("https://identity.example/v1/otlp/logs"));
  EXPECT_EQ(enrolmentNames(cfg_, false).endpoint_hosts, std::vector<std::string>{"config.example"});
  const probes::EnrolmentNames names = enrolmentNames(cfg_, true);
  EXPECT_EQ(names.endpoint_hosts, (std::vector<std::string>{"config.example", "identity.example"}));
  EXPECT_TRUE(names.agent_id.empty());  // not enrolled: no agent id yet
  EXPECT_TRUE(names.service_ids.empty());
}

}  // namespace
}  // namespace vexa::admin
