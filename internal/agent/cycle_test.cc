#include "internal/agent/cycle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/agent/config_test_util.h"
#include "internal/agent/last_cycle.h"
#include "testing/captured_stream.h"

namespace vexa::agent {
namespace {

// A clock that moves one second forward on every reading, so that the order of readings shows.
class SteppingClock : public base::Clock {
 public:
  base::Time Now() const override { return base::FromUnixNano((++ticks_) * 1000000000LL); }
  mutable int64_t ticks_ = 0;
};

// A wall clock that only the test moves.
struct WallClock : base::Clock {
  base::Time Now() const override { return now; }
  base::Time now = base::FromUnixNano(1700000000LL * 1000000000LL);
};

std::string readOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "missing";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u);
    if (!dir_.ok()) GTEST_SKIP() << testutil::PrivateDir::Unavailable();
    state_ = dir_.Mkdir("state", 0700);
    config_ = WriteConfig(600);
  }
  std::string WriteConfig(int interval) {
    return dir_.WriteFile("config.json",
                          "{\"endpoint\":\"https://127.0.0.1:1/v1/otlp/logs\",\"state_dir\":\"" + state_ +
                              "\",\"interval_seconds\":" + std::to_string(interval) + "}",
                          0600);
  }

  testutil::PrivateDir dir_;
  std::string state_;
  std::string config_;
  SteppingClock clock_;
};

TEST_F(CycleTest, ConfigurationErrorsEndTheCycle) {
  CycleDeps deps;
  bool collected = false;
  deps.collect = [&](const base::Context&) {
    collected = true;
    return CycleDeps::Observations{};
  };
  auto r = cycle(base::Context(), "", deps);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "configuration path must be absolute");
  EXPECT_FALSE(collected);
}

TEST_F(CycleTest, ObservationInstantLiesBetweenCollectionAndDelivery) {
  CycleDeps deps;
  deps.clock = &clock_;
  base::Time collected_at{}, delivered_at{}, observed{};
  std::optional<base::MonoClock::duration> remaining;
  deps.collect = [&](const base::Context& ctx) {
    remaining = ctx.Remaining();
    collected_at = clock_.Now();
    return CycleDeps::Observations{};
  };
  deps.deliver = [&](const base::Context&, const Config& cfg, const CycleDeps::Observations&,
                     base::Time at, DeliveryCounts*) -> base::Result<void> {
    EXPECT_EQ(cfg.IntervalSeconds, 600);
    observed = at;
    delivered_at = clock_.Now();
    return {};
  };
  ASSERT_TRUE(cycle(base::Context(), config_, deps).has_value());
  EXPECT_LT(collected_at, observed);
  EXPECT_LT(observed, delivered_at);
  ASSERT_TRUE(remaining.has_value());
  EXPECT_GT(*remaining, std::chrono::seconds(299));
  EXPECT_LE(*remaining, std::chrono::seconds(300));
}

TEST_F(CycleTest, EveryCycleRecordsItselfAndAFailedRecordIsNotTheCyclesError) {
  CycleDeps deps;
  deps.clock = &clock_;
  testing::CapturedStream err;
  deps.err = err.file();
  deps.collect = [&](const base::Context&) { return CycleDeps::Observations{}; };
  base::Result<void> answer;
  deps.deliver = [&](const base::Context&, const Config&, const CycleDeps::Observations&, base::Time,
                     DeliveryCounts* counts) -> base::Result<void> {
    counts->Sealed = 6;
    counts->Delivered = 4;
    counts->QueuedAfter = 2;
    return answer;
  };
  ASSERT_TRUE(cycle(base::Context(), config_, deps).has_value());
  auto rec = readLastCycle(state_);
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  EXPECT_TRUE(rec->Ok);
  EXPECT_EQ(rec->StartedAt, base::FromUnixNano(1000000000LL)) << "read before the configuration";
  EXPECT_EQ(rec->EndedAt, base::FromUnixNano(3000000000LL)) << "read after delivery";
  EXPECT_EQ(rec->Sealed, 6u);
  EXPECT_EQ(rec->Delivered, 4u);
  EXPECT_EQ(rec->QueuedAfter, 2u);

  answer = base::Fail("VEXA returned HTTP 503");
  ASSERT_FALSE(cycle(base::Context(), config_, deps).has_value());
  rec = readLastCycle(state_);
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  EXPECT_FALSE(rec->Ok);
  EXPECT_EQ(rec->Error, "VEXA returned HTTP 503");
  EXPECT_EQ(err.text(), "");

  // A damaged record never stops a cycle; one that cannot be written is reported and changes nothing.
  dir_.WriteFile("state/last_cycle.json", "{", 0600);
  answer = {};
  EXPECT_TRUE(cycle(base::Context(), config_, deps).has_value());
  EXPECT_TRUE(readLastCycle(state_)->Ok);
  ::unlink((state_ + "/last_cycle.json").c_str());
  ASSERT_EQ(::mkdir((state_ + "/last_cycle.json").c_str(), 0700), 0);
  EXPECT_TRUE(cycle(base::Context(), config_, deps).has_value());
  answer = base::Fail("VEXA returned HTTP 503");
  auto failed = cycle(base::Context(), config_, deps);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "VEXA returned HTTP 503");
  EXPECT_EQ(err.text().rfind("vexa-posture: last cycle not recorded: ", 0), 0u) << err.text();
}

TEST_F(CycleTest, LoopRunsAtOnceAndPausesTheIntervalAfterEachCycle) {
  base::Context root = base::Context().WithCancel();
  CycleDeps deps;
  WallClock clock;
  deps.clock = &clock;
  testing::CapturedStream err;
  deps.err = err.file();
  std::vector<std::string> events;
  int cycles = 0;
  deps.collect = [&](const base::Context&) {
    events.push_back("cycle");
    ++cycles;
    return CycleDeps::Observations{};
  };
  deps.deliver = [&](const base::Context&, const Config&, const CycleDeps::Observations&,
                     base::Time, DeliveryCounts*) -> base::Result<void> { return base::Fail("VEXA returned HTTP 503"); };
  deps.wait = [&](const base::Context&, base::Duration d) -> base::Result<void> {
    events.push_back("wait " + base::FormatDuration(d));
    // A changed interval takes effect only at the next start of the program.
    WriteConfig(900);
    if (cycles == 3) {
      root.Cancel();
      return base::Fail(base::Canceled());
    }
    clock.now += d;
    return {};
  };
  ASSERT_TRUE(loop(root, config_, deps).has_value());
  // The 10-minute pause is waited in slices of one minute, with the wall clock read between them.
  std::vector<std::string> want = {"cycle"};
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < 10; ++i) want.push_back("wait 1m0s");
    want.push_back("cycle");
  }
  want.push_back("wait 1m0s");
  EXPECT_EQ(events, want);
  EXPECT_EQ(err.text(),
            "vexa-posture: VEXA returned HTTP 503\nvexa-posture: VEXA returned HTTP 503\n"
            "vexa-posture: VEXA returned HTTP 503\n");
}

// A laptop sleeps: the loop's timers stand still while the wall clock runs on. A cycle that fell due
// during sleep runs at the next reading of the wall clock, at most a minute of waiting after wake; a wall
// clock set back or forward changes the pause by at most its own effect and never stretches it past one
// interval of waiting. `jump` moves the wall clock during the first slice of the pause, on top of the
// slice itself.
TEST_F(CycleTest, ThePauseFollowsTheWallClockAcrossSleepAndClockChanges) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const struct {
    const char* name;
    base::Duration jump;
    base::Duration waited;  // the timers' total wait between the two cycles
  } cases[] = {
      {"awake", {}, minutes(10)},
      {"slept overnight", hours(9), minutes(1)},
      {"slept five minutes", minutes(5), minutes(5)},
      {"slept until just before the due time", minutes(8) + seconds(30), minutes(1) + seconds(30)},
      {"wall clock set back a day", -hours(24), minutes(10)},
      {"wall clock set back a minute", -minutes(1), minutes(10)},
  };
  for (const auto& c : cases) {
    base::Context root = base::Context().WithCancel();
    CycleDeps deps;
    WallClock clock;
    deps.clock = &clock;
    testing::CapturedStream err;
    deps.err = err.file();
    int cycles = 0;
    deps.collect = [&](const base::Context&) {
      ++cycles;
      return CycleDeps::Observations{};
    };
    deps.deliver = [&](const base::Context&, const Config&, const CycleDeps::Observations&, base::Time,
                       DeliveryCounts*) -> base::Result<void> { return {}; };
    base::Duration waited{0};
    int slices = 0;
    deps.wait = [&](const base::Context&, base::Duration d) -> base::Result<void> {
      EXPECT_GT(d, base::Duration(0)) << c.name;
      EXPECT_LE(d, kWallClockCheck) << c.name;
      if (cycles == 2) {
        root.Cancel();
        return base::Fail(base::Canceled());
      }
      clock.now += d;
      if (slices++ == 0) clock.now += c.jump;
      waited += d;
      return {};
    };
    ASSERT_TRUE(loop(root, config_, deps).has_value()) << c.name;
    EXPECT_EQ(cycles, 2) << c.name;
    EXPECT_EQ(base::FormatDuration(waited), base::FormatDuration(c.waited)) << c.name;
  }
}

// The log is rotated the way newsyslog does it while the loop pauses between two failing cycles: the
// file is renamed (or linked and unlinked), a new one is created (or not), the old generation is
// compressed into a new file and removed. The second cycle's line must be in the new file.
TEST_F(CycleTest, ALogRotatedBetweenTwoCyclesLosesNoLine) {
  const std::string logs = dir_.Mkdir("Logs", 0700);
  const std::string log = logs + "/vexa-posture.log";
  struct Rotation {
    const char* name;
    bool link;       // link and unlink instead of rename
    bool recreate;   // the rotation tool creates the new file itself
  } rotations[] = {{"rename, new file", false, true}, {"link, no new file", true, false}};
  for (const auto& rot : rotations) {
    ::unlink(log.c_str());
    base::Context root = base::Context().WithCancel();
    CycleDeps deps;
    deps.log = log;
    testing::CapturedStream err;
    deps.err = err.file();
    int cycles = 0;
    deps.collect = [&](const base::Context&) { return CycleDeps::Observations{}; };
    deps.deliver = [&](const base::Context&, const Config&, const CycleDeps::Observations&, base::Time,
                       DeliveryCounts*) -> base::Result<void> {
      return base::Fail("VEXA returned HTTP 50" + std::to_string(++cycles));
    };
    std::string old_generation;
    int rotated_after = 0;
    deps.wait = [&](const base::Context&, base::Duration) -> base::Result<void> {
      if (cycles == 2) {
        root.Cancel();
        return base::Fail(base::Canceled());
      }
      if (rotated_after == cycles) return {};  // the pause's later slices
      rotated_after = cycles;
      const std::string rotated = log + ".0";
      if (rot.link) {
        EXPECT_EQ(::link(log.c_str(), rotated.c_str()), 0);
        EXPECT_EQ(::unlink(log.c_str()), 0);
      } else {
        EXPECT_EQ(::rename(log.c_str(), rotated.c_str()), 0);
      }
      if (rot.recreate) dir_.WriteFile("Logs/vexa-posture.log", "", 0600);
      old_generation = readOrEmpty(rotated);
      dir_.WriteFile("Logs/vexa-posture.log.0.bz2", old_generation, 0600);  // compressed, in effect
      EXPECT_EQ(::unlink(rotated.c_str()), 0);
      return {};
    };
    ASSERT_TRUE(loop(root, config_, deps).has_value()) << rot.name;
    EXPECT_EQ(cycles, 2) << rot.name;
    EXPECT_EQ(old_generation, "vexa-posture: VEXA returned HTTP 501\n") << rot.name;
    EXPECT_EQ(readOrEmpty(log), "vexa-posture: VEXA returned HTTP 502\n") << rot.name;
    EXPECT_EQ(err.text(), "") << rot.name;
  }
}

TEST_F(CycleTest, InterruptDuringACycleFailsItAndEndsTheLoop) {
  base::Context root = base::Context().WithCancel();
  CycleDeps deps;
  testing::CapturedStream err;
  deps.err = err.file();
  int cycles = 0;
  deps.collect = [&](const base::Context&) {
    ++cycles;
    return CycleDeps::Observations{};
  };
  deps.deliver = [&](const base::Context& ctx, const Config&, const CycleDeps::Observations&,
                     base::Time, DeliveryCounts*) -> base::Result<void> {
    root.Cancel();  // what SIGINT does to the interrupt context
    return base::Fail(*ctx.Err());
  };
  // The real pause: it must end at once because the context is already cancelled.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(loop(root, config_, deps).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(cycles, 1);
  EXPECT_EQ(err.text(), "vexa-posture: context canceled\n");
}

TEST_F(CycleTest, InterruptDuringThePauseEndsTheLoopWithoutAnotherCycle) {
  base::Context root = base::Context().WithCancel();
  CycleDeps deps;
  testing::CapturedStream err;
  deps.err = err.file();
  int cycles = 0;
  deps.collect = [&](const base::Context&) {
    ++cycles;
    return CycleDeps::Observations{};
  };
  deps.deliver = [&](const base::Context&, const Config&, const CycleDeps::Observations&,
                     base::Time, DeliveryCounts*) -> base::Result<void> { return {}; };
  deps.wait = [&](const base::Context& ctx, base::Duration d) -> base::Result<void> {
    root.Cancel();
    return ctx.Sleep(d);  // wakes at once
  };
  ASSERT_TRUE(loop(root, config_, deps).has_value());
  EXPECT_EQ(cycles, 1);
  EXPECT_EQ(err.text(), "");
}

TEST_F(CycleTest, LoopRefusesToStartWithoutConfiguration) {
  CycleDeps deps;
  int cycles = 0;
  deps.collect = [&](const base::Context&) {
    ++cycles;
    return CycleDeps::Observations{};
  };
  auto missing = loop(base::Context(), dir_.path() + "/absent.json", deps);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(cycles, 0);
}

}  // namespace
}  // namespace vexa::agent
