// The doctor's queue lines over a real queue file: absent, empty, damaged, held by a cycle, and its fill
// and oldest record against their limits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "internal/admin/doctor_checks.h"
#include "internal/agent/config_test_util.h"
#include "internal/agent/queue.h"

namespace vexa::admin {
namespace {

using Level = DoctorCheck::Level;

class FixedClock : public base::Clock {
 public:
  base::Time Now() const override { return *base::ParseRFC3339("2026-10-01T12:00:00Z"); }
};

std::vector<nlohmann::json> Envelopes(int from, int n) {
  std::vector<nlohmann::json> out;
  for (int i = from; i < from + n; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "01a0f755-f27b-7c3d-9e41-%012x", i);
    out.push_back({{"ueu_spec_version", "0.1-vexa"},
                   {"evidence_id", id},
                   {"event_type", "evidence.collection.completed"},
                   {"event_time", "2026-10-01T12:00:00.123Z"},
                   {"event", {{"action", "collect"}, {"outcome", "info"}}},
                   {"attributes", nlohmann::json::object()}});
  }
  return out;
}

class DoctorQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests need root to create root-owned files";
    if (!dir_.ok()) GTEST_SKIP() << agent::testutil::PrivateDir::Unavailable();
    cfg_.StateDir = dir_.Mkdir("state", 0700);
  }
  std::map<std::string, DoctorCheck> Run(base::Time now, base::MonoClock::duration* held = nullptr) {
    std::map<std::string, DoctorCheck> out;
    for (auto& c : doctorQueueChecks(cfg_, now, held)) out[c.name] = c;
    return out;
  }
  void Seal(int from, int n) {
    auto q = agent::Queue::Open(cfg_.StateDir);
    ASSERT_TRUE(q) << q.error().message();
    ASSERT_TRUE((*q)->seal("agent-1", Envelopes(from, n), clock_)) << n;
  }

  agent::testutil::PrivateDir dir_;
  agent::Config cfg_;
  FixedClock clock_;
};

TEST_F(DoctorQueue, AFileThatIsNotAQueueYet) {
  auto lines = Run(clock_.Now());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines["queue.store"].level, Level::kOk);
  EXPECT_EQ(lines["queue.store"].detail, "no queue file yet; the agent creates it at its first cycle");

  dir_.WriteFile("state/pending.db", "", 0600);
  lines = Run(clock_.Now());
  EXPECT_EQ(lines["queue.store"].level, Level::kOk);
  EXPECT_EQ(lines["queue.store"].detail, "queue file is empty; the agent initialises it at its next cycle");

  dir_.WriteFile("state/pending.db", std::string(8192, 'x'), 0600);
  lines = Run(clock_.Now());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines["queue.store"].level, Level::kFailure);
  EXPECT_EQ(lines["queue.store"].detail.rfind("queue cannot be opened: ", 0), 0u) << lines["queue.store"].detail;
  EXPECT_EQ(lines["queue.store"].action, "stop the agent, move '" + cfg_.StateDir +
                                             "/pending.db' aside (its evidence is lost) and let the agent make a new one");
}

TEST_F(DoctorQueue, RecordsAndTheOldestAgainstTheirLimits) {
  Seal(1, 3);
  base::MonoClock::duration held{-1};
  auto lines = Run(clock_.Now() + std::chrono::minutes(5), &held);
  EXPECT_GE(held.count(), 0);
  EXPECT_EQ(lines["queue.store"].level, Level::kOk);
  EXPECT_EQ(lines["queue.store"].detail.rfind("the store's consistency check passed; chain at sequence ", 0), 0u);
  EXPECT_EQ(lines["queue.records"].level, Level::kOk);
  EXPECT_EQ(lines["queue.records"].detail, "3 of at most 4096 records waiting");
  EXPECT_EQ(lines["queue.oldest"].level, Level::kOk);
  EXPECT_NE(lines["queue.oldest"].detail.find(" sealed 5 min ago"), std::string::npos) << lines["queue.oldest"].detail;

  lines = Run(clock_.Now() + std::chrono::hours(49));
  EXPECT_EQ(lines["queue.oldest"].level, Level::kWarning);
  EXPECT_NE(lines["queue.oldest"].detail.find(" sealed 2 days ago"), std::string::npos) << lines["queue.oldest"].detail;

  Seal(100, static_cast<int>(agent::maxQueued / 2) - 2);  // one more than half
  lines = Run(clock_.Now());
  EXPECT_EQ(lines["queue.records"].level, Level::kWarning);
  EXPECT_EQ(lines["queue.records"].detail, "queue more than half full: 2049 of at most 4096 records");

  Seal(10000, static_cast<int>(agent::maxQueued / 2) - 1);
  lines = Run(clock_.Now());
  EXPECT_EQ(lines["queue.records"].level, Level::kFailure);
  EXPECT_EQ(lines["queue.records"].detail, "queue full: 4096 of at most 4096 records");
}

TEST_F(DoctorQueue, AQueueHeldByACycleIsSkipped) {
  Seal(1, 1);
  auto cycle = agent::Queue::Open(cfg_.StateDir);
  ASSERT_TRUE(cycle);
  auto lines = Run(clock_.Now());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines["queue.store"].level, Level::kSkipped);
  EXPECT_EQ(lines["queue.store"].detail, "held by a running agent's cycle; run the doctor again when it has ended");
}

}  // namespace
}  // namespace vexa::admin
