// The hand-over between the two programs: the setup helper installs and enrols on a scratch tree, then
// the real agent program runs one cycle from the configuration the helper wrote, with the identity the
// helper saved, and the service receives its evidence without a second enrolment.
#include <string>

#include <gtest/gtest.h>

#include "internal/agentauth/store.h"
#include "internal/onboarding/request.h"
#include "internal/onboarding/setup.h"
#include "internal/onboarding/test_root.h"
#include "tests/e2e/agent_runner.h"
#include "tests/e2e/instance_front.h"

namespace vexa::onboarding {
namespace {

using testfs::MakeDir;
using testfs::PlantSystemFiles;
using testfs::TestRoot;

TEST(SetupThenAgentTest, TheAgentDeliversWithTheInstalledConfigurationAndIdentity) {
  TestRoot root;
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(PlantSystemFiles(root.path(), VEXA_POSTURE));
  ASSERT_TRUE(MakeDir(root / "service", 0700));
  auto front = e2e::InstanceFront::Start(root / "service");
  ASSERT_NE(front, nullptr);
  auto endpoint = Endpoint(front->Address());
  ASSERT_TRUE(endpoint);

  SetupOptions options;
  options.where = Installation::Under(root.path());
  options.client.ca_file = front->CAFile();
  ASSERT_EQ(onboarding::Setup(base::Context().WithTimeout(std::chrono::seconds(60)), *endpoint,
                  front->core().IssueCode(), options),
            Status::OK);
  auto id = agentauth::FileStore(options.where.stateDir).Load();
  ASSERT_TRUE(id);
  const size_t enrolments = front->core().received().size();

  // The agent as the job would start it: the installed program with the installed configuration.
  const e2e::AgentResult r = e2e::RunAgent(options.where.agentProgram,
                                           {"-command", "once", "-config", options.where.configPath},
                                           front->CAFile());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const auto batches = front->core().batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].agent_id, id->AgentID);
  EXPECT_TRUE(batches[0].manifest_ok) << batches[0].note;
  EXPECT_TRUE(batches[0].envelopes_ok) << batches[0].note;
  EXPECT_GE(batches[0].records, 1u);
  const auto received = front->core().received();
  ASSERT_GT(received.size(), enrolments);
  for (size_t i = enrolments; i < received.size(); ++i) {
    EXPECT_NE(received[i].path, "/v1/agents/enroll");
    if (received[i].signature_ok) {
      EXPECT_EQ(received[i].agent_id, id->AgentID) << received[i].path;
    }
  }
}

}  // namespace
}  // namespace vexa::onboarding
