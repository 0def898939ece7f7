#include "internal/agent/queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/time.h"
#include "internal/kvstore/db.h"
#include "internal/agent/config_test_util.h"

namespace vexa::agent {
namespace {

class FixedClock : public base::Clock {
 public:
  base::Time Now() const override { return base::FromUnixNano(1790000000123000000); }
};

// A minimal envelope of the shape the producer returns, enough for sealing.
nlohmann::json Envelope(int i, size_t pad = 0) {
  char id[40];
  std::snprintf(id, sizeof id, "01a0f755-f27b-7c3d-9e41-%012x", i);
  return {{"ueu_spec_version", "0.1-vexa"},
          {"evidence_id", id},
          {"event_type", "evidence.collection.completed"},
          {"event_time", "2026-10-01T12:00:00.123Z"},
          {"event", {{"action", "collect"}, {"outcome", "info"}}},
          {"attributes", {{"pad", std::string(pad, 'x')}}}};
}

std::vector<nlohmann::json> Envelopes(int from, int n, size_t pad = 0) {
  std::vector<nlohmann::json> out;
  for (int i = 0; i < n; ++i) out.push_back(Envelope(from + i, pad));
  return out;
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u);
    if (!dir_.ok()) GTEST_SKIP() << testutil::PrivateDir::Unavailable();
    state_ = dir_.Mkdir("state", 0700);
  }
  std::unique_ptr<Queue> OpenQueue() {
    auto q = Queue::Open(state_);
    EXPECT_TRUE(q.has_value()) << q.error().message();
    return q ? std::move(*q) : nullptr;
  }
  // Writes raw records into "pending" through the store itself, as an earlier program might have.
  void PutRaw(const std::vector<std::pair<std::string, std::string>>& records) {
    auto db = kvstore::DB::Open(state_ + "/pending.db", 0600, {});
    ASSERT_TRUE(db.has_value()) << db.error().message();
    auto r = (*db)->Update([&](kvstore::Tx& tx) -> base::Result<void> {
      auto b = tx.CreateBucketIfNotExists("pending");
      if (!b) return base::Fail(b.error());
      for (const auto& [k, v] : records) {
        if (auto p = (*b)->Put(k, v); !p) return p;
      }
      return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  // Edits the file through the store itself: deletes the chain state and the given records, and
  // replaces others, as a damaged file, a restored backup or another tool may leave it.
  void Damage(const std::vector<std::string>& drop,
              const std::vector<std::pair<std::string, std::string>>& replace = {}) {
    auto db = kvstore::DB::Open(state_ + "/pending.db", 0600, {});
    ASSERT_TRUE(db.has_value()) << db.error().message();
    auto r = (*db)->Update([&](kvstore::Tx& tx) -> base::Result<void> {
      if (auto r = tx.GetBucket("meta")->Delete("chain"); !r) return r;
      for (const auto& k : drop) {
        if (auto r = tx.GetBucket("pending")->Delete(k); !r) return r;
      }
      for (const auto& [k, v] : replace) {
        if (auto r = tx.GetBucket("pending")->Put(k, v); !r) return r;
      }
      return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // Every stored record by key, as stored.
  std::map<std::string, std::string> Stored() {
    std::map<std::string, std::string> out;
    auto db = kvstore::DB::Open(state_ + "/pending.db", 0600, {});
    EXPECT_TRUE(db.has_value());
    (void)(*db)->View([&](kvstore::Tx& tx) -> base::Result<void> {
      auto c = tx.GetBucket("pending")->NewCursor();
      for (bool ok = c.First(); ok; ok = c.Next()) out.emplace(c.key(), c.value());
      return {};
    });
    return out;
  }

  testutil::PrivateDir dir_;
  std::string state_;
  FixedClock clock_;
};

TEST_F(QueueTest, SealChainsRecordsUnderSequenceKeys) {
  auto q = OpenQueue();
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->dropEarlierReports().has_value());
  EXPECT_EQ(q->status().Queued, 0u);
  auto r = q->seal("agent-1", Envelopes(1, 3), clock_);
  ASSERT_TRUE(r.has_value()) << r.error().message();

  auto batch = q->pending();
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  ASSERT_EQ(batch->Keys.size(), 3u);
  EXPECT_EQ(batch->Keys[0], "00000000000000000001");
  EXPECT_EQ(batch->Keys[2], "00000000000000000003");
  std::string previous;
  for (size_t i = 0; i < 3; ++i) {
    const auto& rec = batch->Records[i];
    EXPECT_EQ(rec.Sequence, static_cast<int64_t>(i + 1));
    auto env = nlohmann::json::parse(rec.Canonical);
    EXPECT_EQ(env["integrity"]["sequence"], i + 1);
    EXPECT_EQ(env["integrity"]["stream"], "agent-1");
    if (i == 0) {
      EXPECT_TRUE(env["integrity"]["previous_evidence_hash"].is_null());
    } else {
      EXPECT_EQ(env["integrity"]["previous_evidence_hash"], previous);
    }
    previous = rec.Hash;
  }
  auto st = q->status();
  EXPECT_EQ(st.Queued, 3u);
  EXPECT_EQ(st.Sequence, 3);

  // The chain carries on after removal and across a reopening; an emptied queue does not start over.
  ASSERT_TRUE(q->remove(batch->Keys).has_value());
  q->Close();
  q = OpenQueue();
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->seal("agent-1", Envelopes(4, 1), clock_).has_value());
  auto next = q->pending();
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->Keys.size(), 1u);
  EXPECT_EQ(next->Keys[0], "00000000000000000004");
  auto env = nlohmann::json::parse(next->Records[0].Canonical);
  EXPECT_EQ(env["integrity"]["previous_evidence_hash"], previous);
}

TEST_F(QueueTest, CapRefusesTheWholeCycle) {
  auto q = OpenQueue();
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->seal("a", Envelopes(1, 4090), clock_).has_value());
  auto refused = q->seal("a", Envelopes(5000, 7), clock_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrQueueFull()));
  EXPECT_EQ(refused.error().message(), "posture queue full; older evidence retained");
  EXPECT_EQ(q->status().Queued, 4090u);
  EXPECT_EQ(q->status().Sequence, 4090);

  ASSERT_TRUE(q->seal("a", Envelopes(5000, 6), clock_).has_value());
  EXPECT_EQ(q->status().Queued, 4096u);
  EXPECT_TRUE(base::Is(q->seal("a", Envelopes(6000, 1), clock_).error(), ErrQueueFull()));
}

TEST_F(QueueTest, SealIsAllOrNothing) {
  auto q = OpenQueue();
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->seal("a", Envelopes(1, 2), clock_).has_value());
  auto bad = Envelopes(10, 3);
  bad[1]["attributes"]["pad"] = std::string("\xff\xfe");  // not UTF-8: canonical form refuses it
  auto r = q->seal("a", bad, clock_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("UEU_CANONICALISATION_FAILED", 0), 0u) << r.error().message();
  auto st = q->status();
  EXPECT_EQ(st.Queued, 2u);
  EXPECT_EQ(st.Sequence, 2);
  ASSERT_TRUE(q->seal("a", Envelopes(20, 1), clock_).has_value());
  EXPECT_EQ(q->pending()->Keys.back(), "00000000000000000003");
}

TEST_F(QueueTest, PendingBatchLimits) {
  auto q = OpenQueue();
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->seal("a", Envelopes(1, 100), clock_).has_value());
  auto first = q->pending();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->Keys.size(), 64u);
  EXPECT_EQ(first->Keys.front(), "00000000000000000001");
  EXPECT_EQ(first->Keys.back(), "00000000000000000064");
  ASSERT_TRUE(q->remove(first->Keys).has_value());
  auto second = q->pending();
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->Keys.size(), 36u);
  EXPECT_EQ(second->Keys.front(), "00000000000000000065");
  ASSERT_TRUE(q->remove(second->Keys).has_value());
  EXPECT_TRUE(q->pending()->Keys.empty());

  // Large records: the batch stops before the stored sizes reach 700000 bytes.
  ASSERT_TRUE(q->seal("a", Envelopes(200, 12, 45000), clock_).has_value());
  auto big = q->pending();
  ASSERT_TRUE(big.has_value());
  size_t total = 0, one = 0;
  for (const auto& rec : big->Records) {
    one = ueu::SealedJSON(rec).size();
    total += one;
  }
  EXPECT_LT(big->Keys.size(), 12u);
  EXPECT_LT(total, kMaxBatchBytes);
  EXPECT_GE(total + one, kMaxBatchBytes);
}

TEST_F(QueueTest, DropEarlierReportsKeepsOnlySealedEvidence) {
  {
    auto q = OpenQueue();
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->seal("a", Envelopes(1, 2), clock_).has_value());
  }
  PutRaw({
      {"00000000000000000010", "{}"},
      {"00000000000000000011", R"({"EvidenceID":"x"})"},
      {"00000000000000000012", R"({"EvidenceID":"","Canonical":"eA=="})"},
      {"00000000000000000013", R"({"EvidenceID":"x","Canonical":""})"},
      {"00000000000000000014", "not json"},
      {"00000000000000000015", "[1,2]"},
      {"00000000000000000016", R"({"EvidenceID":"x","Canonical":"!!"})"},
      {"legacy-report", R"({"kind":"report"})"},
  });
  auto q = OpenQueue();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status().Queued, 10u);
  ASSERT_TRUE(q->dropEarlierReports().has_value());
  auto batch = q->pending();
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  ASSERT_EQ(batch->Keys.size(), 2u);
  EXPECT_EQ(batch->Keys[0], "00000000000000000001");
  EXPECT_EQ(batch->Keys[1], "00000000000000000002");
}

TEST_F(QueueTest, UndecodableRecordFailsTheRead) {
  PutRaw({{"00000000000000000001", R"({"EvidenceID":"x","Canonical":"eA==","Sequence":"one"})"}});
  auto q = OpenQueue();
  ASSERT_TRUE(q);
  auto batch = q->pending();
  EXPECT_FALSE(batch.has_value());
  // The same record is not sealed evidence, so the next opening's clean-up removes it.
  ASSERT_TRUE(q->dropEarlierReports().has_value());
  EXPECT_TRUE(q->pending()->Keys.empty());
}

TEST_F(QueueTest, DamagedChainStateRefusesSealing) {
  {
    auto q = OpenQueue();
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->seal("a", Envelopes(1, 1), clock_).has_value());
  }
  {
    auto db = kvstore::DB::Open(state_ + "/pending.db", 0600, {});
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->Update([](kvstore::Tx& tx) -> base::Result<void> {
      return tx.GetBucket("meta")->Put("chain", "{\"sequence\":");
    }).has_value());
  }
  auto q = OpenQueue();
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->seal("a", Envelopes(2, 1), clock_).has_value());
  auto st = q->status();
  EXPECT_EQ(st.Queued, 1u);
  EXPECT_EQ(st.Sequence, 0);
}

// Without chain state the chain continues from the newest queued record: nothing queued is replaced,
// and the new records name the hash of the one before them.
TEST_F(QueueTest, MissingChainStateContinuesAfterTheNewestRecord) {
  struct Case {
    const char* name;
    std::vector<std::string> drop;  // of the records 1 to 8 first sealed
    int64_t newest;
  };
  const Case cases[] = {
      {"records 1 to 3", {"00000000000000000004", "00000000000000000005", "00000000000000000006",
                          "00000000000000000007", "00000000000000000008"}, 3},
      {"records 1 and 8", {"00000000000000000002", "00000000000000000003", "00000000000000000004",
                           "00000000000000000005", "00000000000000000006", "00000000000000000007"}, 8},
      {"no records", {"00000000000000000001", "00000000000000000002", "00000000000000000003",
                      "00000000000000000004", "00000000000000000005", "00000000000000000006",
                      "00000000000000000007", "00000000000000000008"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((state_ + "/pending.db").c_str());
    {
      auto q = OpenQueue();
      ASSERT_TRUE(q);
      ASSERT_TRUE(q->seal("a", Envelopes(1, 8), clock_).has_value());
    }
    Damage(c.drop);
    const auto before = Stored();
    auto q = OpenQueue();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->status().Sequence, 0);
    auto r = q->seal("a", Envelopes(100, 2), clock_);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(q->status().Sequence, c.newest + 2);
    q->Close();

    const auto after = Stored();
    ASSERT_EQ(after.size(), before.size() + 2);
    for (const auto& [k, v] : before) EXPECT_EQ(after.at(k), v) << k;
    std::string previous = c.newest == 0 ? "" : ueu::ParseSealed(before.at(queueKey(c.newest)))->Hash;
    for (int64_t seq = c.newest + 1; seq <= c.newest + 2; ++seq) {
      auto rec = ueu::ParseSealed(after.at(queueKey(seq)));
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ(rec->Sequence, seq);
      auto env = nlohmann::json::parse(rec->Canonical);
      EXPECT_EQ(env["integrity"]["sequence"], seq);
      if (previous.empty()) {
        EXPECT_TRUE(env["integrity"]["previous_evidence_hash"].is_null());
      } else {
        EXPECT_EQ(env["integrity"]["previous_evidence_hash"], previous);
      }
      previous = rec->Hash;
    }
  }
}

// A newest record that cannot tell where the chain stands refuses the seal; nothing is stored.
TEST_F(QueueTest, UnusableNewestRecordRefusesSealing) {
  {
    auto q = OpenQueue();
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->seal("a", Envelopes(1, 3), clock_).has_value());
  }
  auto third = *ueu::ParseSealed(Stored().at("00000000000000000003"));
  auto other_seq = third;
  other_seq.Sequence = 2;
  auto no_hash = third;
  no_hash.Hash.clear();
  const std::pair<std::string, std::string> cases[] = {
      {ueu::SealedJSON(other_seq), "its Sequence does not match its key"},
      {ueu::SealedJSON(no_hash), "it has no Hash"},
      {R"({"EvidenceID":"x","EventTime":"2026-10-01T12:00:00Z","Canonical":"eA==","Hash":"sha256:00"})",
       "its Sequence does not match its key"},
  };
  for (const auto& [value, why] : cases) {
    SCOPED_TRACE(why);
    Damage({}, {{"00000000000000000003", value}});
    const auto before = Stored();
    auto q = OpenQueue();
    ASSERT_TRUE(q);
    auto r = q->seal("a", Envelopes(10, 1), clock_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrChainResume()));
    EXPECT_EQ(r.error().message(),
              "cannot continue the evidence chain after queued record 00000000000000000003: " + why +
                  "; this cycle's evidence was not stored");
    q->Close();
    EXPECT_EQ(Stored(), before);
  }
}

TEST_F(QueueTest, OpeningRules) {
  constexpr const char* kOwnership =
      "private path must be root owned and not writable by others or symlinked";
  constexpr const char* kMode = "private file/directory requires mode 0600/0700";
  struct Case {
    std::string name;
    std::function<void(testutil::PrivateDir&, const std::string&)> prepare;
    std::string error;
  };
  const Case cases[] = {
      {"state dir 0750", [](auto&, const std::string& s) { ::chmod(s.c_str(), 0750); }, kMode},
      {"state dir 0770", [](auto&, const std::string& s) { ::chmod(s.c_str(), 0770); }, kOwnership},
      {"state dir of another user", [](auto&, const std::string& s) { ::chown(s.c_str(), 65534, 0); },
       kOwnership},
      {"queue file 0644",
       [](auto& d, const std::string&) { d.WriteFile("state/pending.db", "", 0644); }, kMode},
      {"queue file of another user",
       [](auto& d, const std::string&) {
         d.WriteFile("state/pending.db", "", 0600);
         d.Chown("state/pending.db", 65534);
       },
       kOwnership},
      {"queue file is a link",
       [](auto& d, const std::string& s) {
         d.WriteFile("elsewhere.db", "", 0600);
         ASSERT_EQ(::symlink((d.path() + "/elsewhere.db").c_str(), (s + "/pending.db").c_str()), 0);
       },
       kOwnership},
      {"damaged queue file",
       [](auto& d, const std::string&) { d.WriteFile("state/pending.db", std::string(8192, 'x'), 0600); },
       "cannot lock posture queue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::PrivateDir dir;
    std::string state = dir.Mkdir("state", 0700);
    c.prepare(dir, state);
    auto q = Queue::Open(state);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().message(), c.error);
  }
  // A missing state directory is the file system's own error, and nothing is created.
  auto missing = Queue::Open(dir_.path() + "/absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().message();
}

TEST_F(QueueTest, NewQueueFileIsPrivate) {
  auto q = OpenQueue();
  ASSERT_TRUE(q);
  struct stat st {};
  ASSERT_EQ(::stat((state_ + "/pending.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(QueueTest, SecondHolderIsRefusedAfterAboutASecond) {
  auto q = OpenQueue();
  ASSERT_TRUE(q);
  auto start = std::chrono::steady_clock::now();
  auto second = Queue::Open(state_);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "cannot lock posture queue");
  EXPECT_GE(waited, std::chrono::milliseconds(800));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  q->Close();
  EXPECT_TRUE(Queue::Open(state_).has_value());
}

TEST(QueueKey, TwentyDigits) {
  EXPECT_EQ(queueKey(1), "00000000000000000001");
  EXPECT_EQ(queueKey(4096), "00000000000000004096");
  EXPECT_EQ(queueKey(INT64_MAX), "09223372036854775807");
}

}  // namespace
}  // namespace vexa::agent
