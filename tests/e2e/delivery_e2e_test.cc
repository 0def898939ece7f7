// The agent program end to end, as an administrator drives it: the real vexa-posture binary, a private
// state directory below a root-owned chain, and the stand-in VEXA service over HTTPS on 127.0.0.1 (behind a
// relay that can drop connections). The service checks everything a real one would: sealed requests,
// request signatures, the batch manifest signature, each envelope's hash and the chain's continuity.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agentauth/identity.h"
#include "internal/agentauth/store.h"
#include "internal/base/encoding.h"
#include "internal/kvstore/db.h"
#include "internal/agent/evidence.h"
#include "internal/agent/queue.h"
#include "tests/e2e/agent_runner.h"
#include "tests/e2e/installation.h"
#include "tests/e2e/relay.h"
#include "testing/service.h"

namespace vexa::e2e {
namespace {

using agent::Queue;
using agent::QueueStatus;
using testing::Fault;

constexpr const char* kLogsPath = "/v1/otlp/logs";
constexpr const char* kHeartbeatPath = "/v1/agents/heartbeat";

class DeliveryE2E : public AgentInstallation {
 protected:
  // The agent reaches the service through a relay that can cut or stall the connection.
  void SetUp() override {
    AgentInstallation::SetUp();
    if (HasFatalFailure()) return;
    relay_ = std::make_unique<Relay>(service_->port());
    ASSERT_GT(relay_->port(), 0);
    config_ = WriteConfig(true);
  }
  void TearDown() override {
    relay_.reset();
    AgentInstallation::TearDown();
  }

  std::string WriteConfig(bool with_code, const std::string& name = "config.json") {
    return AgentInstallation::WriteConfig(relay_->Endpoint(), with_code, ",\"interval_seconds\":300", name);
  }

  std::vector<std::string> Args(const std::string& command, const std::string& config = "") {
    return {"-command", command, "-config", config.empty() ? config_ : config};
  }
  AgentResult Run(const std::string& command, const std::string& config = "") {
    return RunAgent(VEXA_POSTURE, Args(command, config), service_->CAFile());
  }

  std::string Enroll() {
    AgentResult r = Run("enroll");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string prefix = "Enrolled as agent ";
    EXPECT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    if (r.out.size() < prefix.size() + 1) return "";
    return r.out.substr(prefix.size(), r.out.size() - prefix.size() - 1);
  }

  QueueStatus QueueNow() {
    auto q = Queue::Open(state_);
    EXPECT_TRUE(q.has_value()) << q.error().message();
    return q ? (*q)->status() : QueueStatus{};
  }
  // Seals `n` closing envelopes made for the enrolled identity straight into the queue, as earlier
  // cycles that could not post would have left them.
  void Backlog(int n) {
    agentauth::FileStore store(state_);
    auto id = store.Load();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    auto p = agent::producer(*id);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    std::vector<nlohmann::json> envelopes;
    for (int i = 0; i < n; ++i) {
      auto e = agent::Envelopes({}, base::SystemClock::Instance().Now(), *p);
      ASSERT_TRUE(e.has_value()) << e.error().message();
      envelopes.push_back(std::move(e->back()));
    }
    auto q = Queue::Open(state_);
    ASSERT_TRUE(q.has_value());
    auto r = (*q)->seal(id->AgentID, std::move(envelopes), base::SystemClock::Instance());
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  std::vector<testing::Received> Received(const std::string& path) {
    std::vector<testing::Received> out;
    for (auto& r : service_->core().received()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  // The bodies of heartbeats the service accepted.
  std::vector<nlohmann::json> Heartbeats() {
    std::vector<nlohmann::json> out;
    for (auto& r : Received(kHeartbeatPath)) {
      if (r.status == 200 && r.signature_ok) out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }
  // Every batch the service received must have passed its checks.
  void ExpectAllBatchesVerified() {
    for (const auto& b : service_->core().batches()) {
      EXPECT_TRUE(b.manifest_ok) << b.note;
      EXPECT_TRUE(b.envelopes_ok) << b.note;
    }
  }

  std::unique_ptr<Relay> relay_;
};

TEST_F(DeliveryE2E, EnrolThenOnceDeliversVerifiedEvidenceAndHeartbeat) {
  const std::string agent = Enroll();
  ASSERT_FALSE(agent.empty());
  // A second enrolment keeps the identity and talks to nobody.
  size_t before = service_->core().received().size();
  EXPECT_EQ(Enroll(), agent);
  EXPECT_EQ(service_->core().received().size(), before);

  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(cycle);
    AgentResult r = Run("once");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    auto batches = service_->core().batches();
    ASSERT_EQ(batches.size(), static_cast<size_t>(cycle));
    EXPECT_EQ(batches.back().agent_id, agent);
    EXPECT_GE(batches.back().records, 1u);
    ExpectAllBatchesVerified();
    auto beats = Heartbeats();
    ASSERT_EQ(beats.size(), static_cast<size_t>(cycle));
    EXPECT_EQ(beats.back()["queued"], 0);
    EXPECT_EQ(beats.back()["version"], "0.3.0");
    EXPECT_EQ(beats.back()["chain_sequence"], QueueNow().Sequence);
    EXPECT_EQ(QueueNow().Queued, 0u);
  }
  for (const auto& r : service_->core().received()) EXPECT_EQ(r.user_agent, "vexa-posture/0.3.0");
}

// vexa-posture -command enroll -config PATH -name NAME, with a configuration whose code file holds a
// bootstrap key: the agent enrols in the key's profile under that name, and then delivers as any other.
TEST_F(DeliveryE2E, EnrolByNameWithABootstrapKey) {
  const std::string key_file = dir_.WriteFile("bootstrap-key", service_->core().IssueBootstrapKey() + "\n", 0600);
  const std::string config = dir_.WriteFile(
      "profile.json",
      "{\"endpoint\":\"" + service_->Endpoint() + "\",\"state_dir\":\"" + state_ + "\",\"enrollment_code_file\":\"" +
          key_file + "\"}",
      0600);
  AgentResult unnamed = Run("enroll", config);
  EXPECT_EQ(unnamed.status, 1);
  EXPECT_EQ(unnamed.err, "vexa-posture: profile enrolment needs a valid name and saved nonce\n");

  AgentResult bad = RunAgent(VEXA_POSTURE, {"-command", "enroll", "-config", config, "-name", "a b"}, service_->CAFile());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("vexa-posture: invalid agent name \"a b\": ", 0), 0u) << bad.err;
  AgentResult elsewhere = RunAgent(VEXA_POSTURE, {"-command", "once", "-config", config, "-name", "mac-1"},
                                   service_->CAFile());
  EXPECT_EQ(elsewhere.status, 2);

  AgentResult named = RunAgent(VEXA_POSTURE, {"-command", "enroll", "-config", config, "-name", "mac-1"},
                               service_->CAFile());
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out.rfind("Enrolled as agent ", 0), 0u) << named.out;
  auto id = agentauth::FileStore(state_).Load();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->Name, "mac-1");
  EXPECT_TRUE(id->Enrolled());
  AgentResult cycle = Run("once", config);
  EXPECT_EQ(cycle.status, 0) << cycle.err;
  ASSERT_EQ(service_->core().batches().size(), 1u);
  EXPECT_EQ(service_->core().batches().front().agent_id, id->AgentID);
}

TEST_F(DeliveryE2E, CommandLineRefusals) {
  AgentResult noconfig = RunAgent(VEXA_POSTURE, {"-command", "once"}, service_->CAFile());
  EXPECT_EQ(noconfig.status, 1);
  EXPECT_EQ(noconfig.err, "vexa-posture: configuration path must be absolute\n");

  // Never enrolled and no code: nothing is queued, the manager's credential failure is reported.
  AgentResult nocode = Run("once", WriteConfig(false, "nocode.json"));
  EXPECT_EQ(nocode.status, 1);
  EXPECT_EQ(nocode.err, "vexa-posture: enrolment credential unavailable: no enrolment code configured\n");
  EXPECT_EQ(QueueNow().Queued, 0u);
  EXPECT_TRUE(service_->core().batches().empty());
}

TEST_F(DeliveryE2E, BacklogGoesOutOldestFirstInBatchesOf64ThenHeartbeat) {
  ASSERT_FALSE(Enroll().empty());
  Backlog(129);
  AgentResult r = Run("once");
  ASSERT_EQ(r.status, 0) << r.err;
  auto batches = service_->core().batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].records, 64u);
  EXPECT_EQ(batches[1].records, 64u);
  EXPECT_EQ(batches[2].records, 2u);
  ExpectAllBatchesVerified();
  auto beats = Heartbeats();
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0]["queued"], 0);
  EXPECT_EQ(beats[0]["chain_sequence"], 130);
  // Requests went in order: three log posts, then the heartbeat.
  std::vector<std::string> paths;
  for (const auto& rec : service_->core().received()) {
    if (rec.path == kLogsPath || rec.path == kHeartbeatPath) paths.push_back(rec.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{kLogsPath, kLogsPath, kLogsPath, kHeartbeatPath}));
}

TEST_F(DeliveryE2E, FailedPostsKeepEveryRecordUntilALaterCycle) {
  ASSERT_FALSE(Enroll().empty());
  struct Case {
    std::string name;
    std::optional<Fault> fault;  // nullopt: the relay drops the connection
    std::string error;
  };
  auto fault = [](Fault::Kind kind, int status = 503, std::string retry_after = "", int count = 1) {
    Fault f;
    f.kind = kind;
    f.path = kLogsPath;
    f.status = status;
    f.retry_after = std::move(retry_after);
    f.count = count;
    return f;
  };
  const Case cases[] = {
      {"partial rejection", fault(Fault::Kind::kPartialReject), "partial rejection; evidence retained"},
      {"421 twice", fault(Fault::Kind::kRotateKey, 421, "", 2), "VEXA returned HTTP 421"},
      {"503 with Retry-After", fault(Fault::Kind::kStatus, 503, "120"), "VEXA returned HTTP 503"},
      {"redirect", fault(Fault::Kind::kRedirect), "request failed (network/TLS)"},
      {"dropped connection", std::nullopt, "request failed (network/TLS)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QueueStatus before = QueueNow();
    const size_t delivered = service_->core().batches().size();
    if (c.fault) {
      service_->core().InjectFault(*c.fault);
    } else {
      relay_->SetDropping(true);
    }
    AgentResult failed = Run("once");
    relay_->SetDropping(false);
    service_->core().ClearFaults();
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find(c.error), std::string::npos) << failed.err;
    const QueueStatus after = QueueNow();
    EXPECT_EQ(after.Queued, before.Queued + 1);  // this cycle's evidence joined, nothing left
    EXPECT_EQ(after.Sequence, before.Sequence + 1);

    AgentResult next = Run("once");
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(QueueNow().Queued, 0u);
    auto batches = service_->core().batches();
    ASSERT_GT(batches.size(), delivered);
    EXPECT_TRUE(batches.back().manifest_ok && batches.back().envelopes_ok) << batches.back().note;
    EXPECT_EQ(batches.back().records, static_cast<size_t>(before.Queued + 2));
  }
}

TEST_F(DeliveryE2E, RenewalPendingQueuesButDoesNotPost) {
  ASSERT_FALSE(Enroll().empty());
  agentauth::FileStore store(state_);
  auto id = store.Load();
  ASSERT_TRUE(id.has_value());
  id->RenewalNonce = *agentauth::NewSecret();
  id->RenewalKey = *agentauth::NewSecret();
  id->NextAttempt = base::SystemClock::Instance().Now() + std::chrono::hours(1);
  ASSERT_TRUE(store.Save(*id).has_value());

  AgentResult r = Run("once");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vexa-posture: credential renewal pending; evidence retained\n");
  EXPECT_EQ(QueueNow().Queued, 1u);
  EXPECT_TRUE(Received(kLogsPath).empty());
  EXPECT_TRUE(Received(kHeartbeatPath).empty());
}

TEST_F(DeliveryE2E, FullQueueRefusesTheCycleYetStillDrains) {
  ASSERT_FALSE(Enroll().empty());
  Backlog(static_cast<int>(agent::maxQueued));
  AgentResult full = Run("once");
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "vexa-posture: posture queue full; older evidence retained\n");
  // The cycle's own envelopes were refused as a whole; the whole backlog went out.
  size_t sent = 0;
  for (const auto& b : service_->core().batches()) sent += b.records;
  EXPECT_EQ(sent, agent::maxQueued);
  ExpectAllBatchesVerified();
  auto beats = Heartbeats();
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0]["queued"], 0);
  EXPECT_EQ(beats[0]["chain_sequence"], 4096);

  // The next cycle is stored and delivered again.
  AgentResult next = Run("once");
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(QueueNow().Sequence, 4097);
  ExpectAllBatchesVerified();
}

TEST_F(DeliveryE2E, SecondProcessCannotLockTheQueue) {
  ASSERT_FALSE(Enroll().empty());
  Fault slow;
  slow.kind = Fault::Kind::kSlow;
  slow.path = kHeartbeatPath;
  slow.delay = std::chrono::seconds(20);
  service_->core().InjectFault(slow);
  AgentProcess first(VEXA_POSTURE, Args("once"), service_->CAFile());
  // Once its heartbeat has arrived, the first process is inside its cycle and holds the queue.
  for (int i = 0; i < 500 && Received(kHeartbeatPath).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(Received(kHeartbeatPath).empty());
  AgentResult second = Run("once");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "vexa-posture: cannot lock posture queue\n");
  first.Signal(SIGINT);
  AgentResult r = first.Wait();
  EXPECT_EQ(r.status, 1);
}

TEST_F(DeliveryE2E, RunAnswersInterruptDuringThePause) {
  ASSERT_FALSE(Enroll().empty());
  AgentProcess run(VEXA_POSTURE, Args("run"), service_->CAFile());
  for (int i = 0; i < 500 && Heartbeats().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(Heartbeats().size(), 1u);
  // The queue's lock is free only once the cycle has ended: the loop is then pausing.
  ASSERT_TRUE(Queue::Open(state_).has_value());
  auto start = std::chrono::steady_clock::now();
  run.Signal(SIGINT);
  AgentResult r = run.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(service_->core().batches().size(), 1u);
}

TEST_F(DeliveryE2E, RunAnswersInterruptDuringACycle) {
  ASSERT_FALSE(Enroll().empty());
  Fault slow;
  slow.kind = Fault::Kind::kSlow;
  slow.path = kHeartbeatPath;
  slow.delay = std::chrono::seconds(20);
  service_->core().InjectFault(slow);
  AgentProcess run(VEXA_POSTURE, Args("run"), service_->CAFile());
  for (int i = 0; i < 500 && Received(kHeartbeatPath).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(Received(kHeartbeatPath).empty());
  auto start = std::chrono::steady_clock::now();
  run.Signal(SIGINT);
  AgentResult r = run.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 0);
  // The interrupted cycle's error is printed once; no further cycle ran.
  EXPECT_EQ(r.err.rfind("vexa-posture: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(Received(kLogsPath).size(), 1u);
}

TEST_F(DeliveryE2E, PreviewPrintsFreshIdentifiersEachRun) {
  std::vector<nlohmann::json> runs;
  for (int i = 0; i < 2; ++i) {
    AgentResult r = RunAgent(VEXA_POSTURE, {"-command", "preview"}, service_->CAFile());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_NE(r.out.find("\n  {\n    \""), std::string::npos) << "two-space indentation";
    runs.push_back(nlohmann::json::parse(r.out));
    ASSERT_TRUE(runs.back().is_array());
    ASSERT_FALSE(runs.back().empty());
    const auto& closing = runs.back().back();
    EXPECT_EQ(closing["event_type"], "evidence.collection.completed");
    EXPECT_EQ(closing["source"]["instance_id"], "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(closing["attributes"]["run_id"].get<std::string>().size(), 22u);
  }
  EXPECT_NE(runs[0].back()["evidence_id"], runs[1].back()["evidence_id"]);
  EXPECT_NE(runs[0].back()["attributes"]["run_id"], runs[1].back()["attributes"]["run_id"]);
  EXPECT_TRUE(service_->core().received().empty());
}


// Everything sealed into the queue, read straight from the store: sequence -> record.
std::map<int64_t, ueu::Sealed> ReadQueue(const std::string& state) {
  std::map<int64_t, ueu::Sealed> out;
  auto db = kvstore::DB::Open(state + "/pending.db", 0600, {});
  EXPECT_TRUE(db.has_value()) << db.error().message();
  if (!db) return out;
  auto r = (*db)->View([&](kvstore::Tx& tx) -> base::Result<void> {
    kvstore::Bucket* b = tx.GetBucket("pending");
    if (b == nullptr) return {};
    auto c = b->NewCursor();
    for (bool ok = c.First(); ok; ok = c.Next()) {
      auto rec = ueu::ParseSealed(c.value());
      if (!rec) return base::Fail(rec.error());
      EXPECT_EQ(std::string(c.key()), agent::queueKey(rec->Sequence));
      out[rec->Sequence] = *rec;
    }
    return c.status();
  });
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return out;
}

TEST_F(DeliveryE2E, KilledAtRandomPointsNeverLosesRepeatsOrBreaksTheChain) {
  ASSERT_FALSE(Enroll().empty());
  // Each cycle starts with a backlog of about 130 records, so that it spends most of its time draining
  // batch by batch, where a kill matters most.
  constexpr int kBacklog = 130;
  auto top_up = [&] {
    const int64_t have = static_cast<int64_t>(QueueNow().Queued);
    if (have < kBacklog) Backlog(static_cast<int>(kBacklog - have));
  };
  // How long an uninterrupted cycle takes here, to spread the kills over it: the shorter of two, since the
  // first one after a build also pays for reading the program from disk.
  auto span = std::chrono::microseconds::max();
  for (int warm = 0; warm < 2; ++warm) {
    top_up();
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Run("once").status, 0);
    span = std::min(span, std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - start));
  }
  top_up();

  std::mt19937 rng(20261001);
  std::uniform_int_distribution<int64_t> when(0, span.count() * 5 / 4);
  std::set<std::string> ever_queued;            // evidence ids seen in the queue at some point
  std::map<int64_t, ueu::Sealed> queued = ReadQueue(state_);
  int64_t chain = QueueNow().Sequence;
  auto held = [&] {  // evidence ids the service has taken in verified batches
    std::multiset<std::string> ids;
    for (const auto& b : service_->core().batches()) {
      if (b.manifest_ok && b.envelopes_ok) ids.insert(b.evidence_ids.begin(), b.evidence_ids.end());
    }
    return ids;
  };
  std::multiset<std::string> before = held();
  for (const auto& [seq, rec] : queued) ever_queued.insert(rec.EvidenceID);

  int killed = 0;
  for (int trial = 0; trial < 50; ++trial) {
    SCOPED_TRACE(trial);
    top_up();
    for (const auto& [seq, rec] : ReadQueue(state_)) {
      queued[seq] = rec;
      ever_queued.insert(rec.EvidenceID);
    }
    AgentProcess agent(VEXA_POSTURE, Args("once"), service_->CAFile());
    std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
    agent.Signal(SIGKILL);
    AgentResult r = agent.Wait();
    killed += r.signal == SIGKILL;

    std::map<int64_t, ueu::Sealed> now = ReadQueue(state_);
    const int64_t now_chain = QueueNow().Sequence;
    std::multiset<std::string> after = held();
    std::set<std::string> held_ids(after.begin(), after.end());
    // The chain never moves backwards, and the queue is the unbroken tail of it.
    ASSERT_GE(now_chain, chain);
    if (!now.empty()) {
      EXPECT_EQ(now.rbegin()->first, now_chain);
      EXPECT_EQ(now.rbegin()->first - now.begin()->first + 1, static_cast<int64_t>(now.size()));
    }
    // Nothing queued before is lost: it is still queued, or the service holds it.
    for (const auto& [seq, rec] : queued) {
      EXPECT_TRUE(now.count(seq) == 1 || held_ids.count(rec.EvidenceID) == 1) << "lost sequence " << seq;
      if (now.count(seq) == 1) {
        EXPECT_EQ(now[seq].Hash, rec.Hash);
      }
    }
    // A record sent again in this trial was still queued when it began: once the agent has recorded an
    // acknowledgement it never sends the record again.
    for (const auto& id : held_ids) {
      if (after.count(id) > before.count(id) && before.count(id) > 0) {
        bool was_queued = false;
        for (const auto& [seq, rec] : queued) was_queued = was_queued || rec.EvidenceID == id;
        EXPECT_TRUE(was_queued) << "sent again after its removal: " << id;
      }
    }
    for (const auto& [seq, rec] : now) ever_queued.insert(rec.EvidenceID);
    queued = std::move(now);
    chain = now_chain;
    before = std::move(after);
  }
  EXPECT_GE(killed, 20) << "many runs should have been cut short";
  std::printf("cycle of %d records: %lld us; %d of 50 runs killed\n", kBacklog, static_cast<long long>(span.count()), killed);

  // A last, uninterrupted cycle delivers everything; the service holds one record for every sequence.
  AgentResult last = Run("once");
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_TRUE(ReadQueue(state_).empty());
  ExpectAllBatchesVerified();
  std::multiset<std::string> all = held();
  std::set<std::string> distinct(all.begin(), all.end());
  EXPECT_EQ(static_cast<int64_t>(distinct.size()), QueueNow().Sequence);
  for (const auto& id : ever_queued) EXPECT_EQ(distinct.count(id), 1u) << id;
}

}  // namespace
}  // namespace vexa::e2e
