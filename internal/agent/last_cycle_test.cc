#include "internal/agent/last_cycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/file.h"
#include "internal/agent/config_test_util.h"
#include "testing/testdata.h"

namespace vexa::agent {
namespace {

inline std::string Slurp(const std::string& path) { return vexa::testing::ReadWholeFile(path); }

class LastCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u);
    state_ = dir_.Mkdir("state", 0700);
  }
  std::string path() const { return state_ + "/" + kLastCycleName; }
  testutil::PrivateDir dir_;
  std::string state_;
};

LastCycle Sample() {
  LastCycle rec;
  rec.StartedAt = base::FromUnixNano(1797000000100000000LL);
  rec.EndedAt = base::FromUnixNano(1797000003200000000LL);
  rec.Ok = true;
  rec.Sealed = 7;
  rec.Delivered = 9;
  rec.QueuedAfter = 0;
  return rec;
}

TEST_F(LastCycleTest, WritesAPrivateRecordAndReadsItBack) {
  ASSERT_TRUE(readLastCycle(state_).error().message().size() > 0);
  EXPECT_TRUE(base::IsNotExist(readLastCycle(state_).error()));

  ASSERT_TRUE(writeLastCycle(state_, Sample()).has_value());
  EXPECT_EQ(Slurp(path()),
            "{\"started_at\":\"2026-12-11T14:40:00.1Z\",\"ended_at\":\"2026-12-11T14:40:03.2Z\",\"outcome\":\"ok\","
            "\"error\":null,\"sealed\":7,\"delivered\":9,\"queued_after\":0}\n");
  struct stat st {};
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A failed cycle replaces it; the queue was never opened; the error loses its control characters.
  LastCycle failed = Sample();
  failed.Ok = false;
  failed.Error = "VEXA returned HTTP 503\n";
  failed.Sealed = failed.Delivered = 0;
  failed.QueuedAfter.reset();
  ASSERT_TRUE(writeLastCycle(state_, failed).has_value());
  auto back = readLastCycle(state_);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_FALSE(back->Ok);
  EXPECT_EQ(back->Error, "VEXA returned HTTP 503 ");
  EXPECT_EQ(back->StartedAt, failed.StartedAt);
  EXPECT_EQ(back->EndedAt, failed.EndedAt);
  EXPECT_FALSE(back->QueuedAfter.has_value());
  // No temporary file is left behind; a stale one from an interrupted write does not stop the next.
  EXPECT_FALSE(std::filesystem::exists(path() + ".new"));
  dir_.WriteFile("state/last_cycle.json.new", "partial", 0600);
  ASSERT_TRUE(writeLastCycle(state_, Sample()).has_value());
  EXPECT_TRUE(readLastCycle(state_)->Ok);
}

TEST_F(LastCycleTest, CutsALongErrorAtACharacterBoundary) {
  LastCycle rec = Sample();
  rec.Ok = false;
  rec.Error = std::string(kMaxCycleErrorBytes - 1, 'x') + "\xc3\xa9tail";  // "é" straddles the limit
  ASSERT_TRUE(writeLastCycle(state_, rec).has_value());
  auto back = readLastCycle(state_);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Error, std::string(kMaxCycleErrorBytes - 1, 'x'));
}

TEST_F(LastCycleTest, RefusesDamagedOversizedAndUnprotectedRecords) {
  const std::string good = encodeLastCycle(Sample());
  struct Case {
    std::string name, data;
    mode_t mode;
    std::string want;
  } cases[] = {
      {"not JSON", "{\"started_at\":", 0600, "last cycle: not a JSON object"},
      {"missing member", R"({"started_at":"2026-12-13T13:20:00Z"})", 0600, "last cycle: missing ended_at"},
      {"unknown member", good.substr(0, good.size() - 2) + ",\"x\":1}", 0600, "last cycle: unknown member"},
      {"bad time",
       R"({"started_at":"yesterday","ended_at":"2026-12-13T13:20:00Z","outcome":"ok","error":null,"sealed":0,"delivered":0,"queued_after":null})",
       0600, "last cycle: started_at must be a time"},
      {"error without text",
       R"({"started_at":"2026-12-13T13:20:00Z","ended_at":"2026-12-13T13:20:00Z","outcome":"error","error":null,"sealed":0,"delivered":0,"queued_after":null})",
       0600, "last cycle: outcome must be \"ok\" or \"error\" with its error"},
      {"negative count",
       R"({"started_at":"2026-12-13T13:20:00Z","ended_at":"2026-12-13T13:20:00Z","outcome":"ok","error":null,"sealed":-1,"delivered":0,"queued_after":null})",
       0600, "last cycle: sealed must be a count"},
      {"oversized", good + std::string(kMaxLastCycleBytes, ' '), 0600, "last cycle record too large"},
      {"open to others", good, 0644, "private file/directory requires mode 0600/0700"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.WriteFile("state/last_cycle.json", c.data, c.mode);
    auto r = readLastCycle(state_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }

  // Owned by another user, or a link to a good record: refused, never followed.
  dir_.WriteFile("state/last_cycle.json", good, 0600);
  dir_.Chown("state/last_cycle.json", 1);
  EXPECT_FALSE(readLastCycle(state_).has_value());
  dir_.WriteFile("good.json", good, 0600);
  ::unlink(path().c_str());
  ASSERT_EQ(::symlink((dir_.path() + "/good.json").c_str(), path().c_str()), 0);
  EXPECT_FALSE(readLastCycle(state_).has_value());
  // A state directory open to others is not written to.
  ::unlink(path().c_str());
  ASSERT_EQ(::chmod(state_.c_str(), 0755), 0);
  EXPECT_FALSE(writeLastCycle(state_, Sample()).has_value());
  EXPECT_FALSE(std::filesystem::exists(path()));
}

}  // namespace
}  // namespace vexa::agent
