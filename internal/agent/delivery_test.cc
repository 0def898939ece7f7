#include "internal/agent/delivery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agentauth/store.h"
#include "internal/base/file.h"
#include "internal/kvstore/db.h"
#include "internal/agent/config_test_util.h"
#include "internal/agent/evidence.h"
#include "testing/service.h"

namespace vexa::agent {
namespace {

TEST(CheckAck, AcknowledgementRules) {
  constexpr const char* kEmpty = "empty acknowledgement; evidence retained";
  constexpr const char* kInvalid = "invalid acknowledgement; evidence retained";
  constexpr const char* kPartial = "invalid partial acknowledgement";
  constexpr const char* kRejected = "partial rejection; evidence retained";
  const std::pair<std::string, std::string> cases[] = {
      {"{}", ""},
      {" \n{}\t", ""},
      {R"({"other":[1,2],"partialSuccess":{"rejectedLogRecords":0,"errorMessage":""}})", ""},
      {R"({"partialSuccess":{"rejectedLogRecords":"0"}})", ""},
      {R"({"partialSuccess":{"rejectedLogRecords":0.0}})", ""},
      {R"({"partialSuccess":{}})", ""},
      {R"({"partialSuccess":null})", ""},
      {R"({"partialSuccess":{"unrelated":true}})", ""},
      {"", kEmpty},
      {" \r\n ", kEmpty},
      {"null", kInvalid},
      {"[]", kInvalid},
      {"\"ok\"", kInvalid},
      {"{", kInvalid},
      {"{} {}", kInvalid},
      {R"({"partialSuccess":3})", kPartial},
      {R"({"partialSuccess":"x"})", kPartial},
      {R"({"partialSuccess":[]})", kPartial},
      {R"({"partialSuccess":{"rejectedLogRecords":1}})", kRejected},
      {R"({"partialSuccess":{"rejectedLogRecords":"1"}})", kRejected},
      {R"({"partialSuccess":{"rejectedLogRecords":null}})", kRejected},
      {R"({"partialSuccess":{"rejectedLogRecords":false}})", kRejected},
      {R"({"partialSuccess":{"rejectedLogRecords":"00"}})", kRejected},
      {R"({"partialSuccess":{"errorMessage":"disk full"}})", kRejected},
      {R"({"partialSuccess":{"errorMessage":null}})", kRejected},
      {R"({"partialSuccess":{"errorMessage":0}})", kRejected},
  };
  for (const auto& [body, want] : cases) {
    auto r = checkAck(body);
    if (want.empty()) {
      EXPECT_TRUE(r.has_value()) << body << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << body;
      EXPECT_EQ(r.error().message(), want) << body;
    }
  }
}

TEST(Heartbeat, AddressAndBody) {
  EXPECT_EQ(heartbeatURL("https://vexa.example/v1/otlp/logs"), "https://vexa.example/v1/agents/heartbeat");
  EXPECT_EQ(heartbeatURL("https://vexa.example:8443/tenant/a/v1/otlp/logs"),
            "https://vexa.example:8443/tenant/a/v1/agents/heartbeat");
  QueueStatus st;
  st.Queued = 3;
  st.Sequence = 130;
  EXPECT_EQ(heartbeatBody(st, base::FromUnixNano(1790856000120000000)),
            R"({"chain_sequence":130,"queued":3,"updated_at":"2026-10-01T12:00:00.12Z","version":"0.3.0"})");
  EXPECT_EQ(heartbeatBody({}, base::FromUnixNano(1790856000000000000)),
            R"({"chain_sequence":0,"queued":0,"updated_at":"2026-10-01T12:00:00Z","version":"0.3.0"})");
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u);
    if (!dir_.ok()) GTEST_SKIP() << testutil::PrivateDir::Unavailable();
    state_ = dir_.Mkdir("state", 0700);
    auto svc = testing::Service::Start(dir_.path());
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    service_ = std::move(*svc);
    cfg_.Endpoint = service_->Endpoint();
    cfg_.StateDir = state_;
    cfg_.IntervalSeconds = 3600;
    cfg_.EnrollmentCodeFile = dir_.WriteFile("code", service_->core().IssueCode(), 0600);
    env_.client.ca_file = service_->CAFile();
  }

  // Fills the queue to its cap with evidence of the enrolled agent `id`, chained as the service expects.
  void FillQueue(const agentauth::Identity& id) {
    auto p = producer(id);
    ASSERT_TRUE(p.has_value());
    std::vector<nlohmann::json> envs;
    for (uint64_t i = 0; i < maxQueued; ++i) envs.push_back(Envelopes({}, env_.clock->Now(), *p)->back());
    auto q = Queue::Open(state_);
    ASSERT_TRUE(q.has_value());
    ASSERT_TRUE((*q)->seal(id.AgentID, std::move(envs), *env_.clock).has_value());
  }

  testutil::PrivateDir dir_;
  std::string state_;
  std::unique_ptr<testing::Service> service_;
  Config cfg_;
  DeliveryEnv env_;
};

TEST_F(DeliveryTest, CredentialFunction) {
  Config none = cfg_;
  none.EnrollmentCodeFile.clear();
  EXPECT_EQ(credential(none).error().message(), "no enrolment code configured");
  Config open = cfg_;
  open.EnrollmentCodeFile = dir_.WriteFile("open", service_->core().IssueCode(), 0644);
  EXPECT_EQ(credential(open).error().message(), "private file/directory requires mode 0600/0700");
  Config missing = cfg_;
  missing.EnrollmentCodeFile = dir_.path() + "/absent";
  EXPECT_TRUE(base::IsNotExist(credential(missing).error()));
  Config junk = cfg_;
  junk.EnrollmentCodeFile = dir_.WriteFile("junk", "not a code", 0600);
  EXPECT_FALSE(credential(junk).has_value());
  auto code = credential(cfg_);
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(code->rfind("vc_", 0), 0u);
}

TEST_F(DeliveryTest, FullQueueWhileRenewalPendingKeepsEverythingAndPostsNothing) {
  auto enrolled = Enroll(base::Context(), cfg_, env_);
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().message();
  FillQueue(*enrolled);
  agentauth::FileStore store(state_);
  auto id = store.Load();
  ASSERT_TRUE(id.has_value());
  id->RenewalNonce = *agentauth::NewSecret();
  id->RenewalKey = *agentauth::NewSecret();
  id->NextAttempt = env_.clock->Now() + std::chrono::hours(1);
  ASSERT_TRUE(store.Save(*id).has_value());

  const size_t before = service_->core().received().size();
  DeliveryCounts counts;
  counts.Sealed = 99;  // whatever the caller held is replaced
  auto r = Deliver(base::Context(), cfg_, {}, env_.clock->Now(), env_, &counts);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrQueueFull()));
  EXPECT_EQ(service_->core().received().size(), before);
  EXPECT_EQ(counts.Sealed, 0u);
  EXPECT_EQ(counts.Delivered, 0u);
  EXPECT_EQ(counts.QueuedAfter, maxQueued);
  auto q = Queue::Open(state_);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ((*q)->status().Queued, maxQueued);
  EXPECT_EQ((*q)->status().Sequence, static_cast<int64_t>(maxQueued));
}

// A cycle whose evidence the full queue refused says so, whatever the drain and the heartbeat that still
// run after it report.
TEST_F(DeliveryTest, FullQueueIsTheCycleResultWhateverTheDeliveryDid) {
  struct Case {
    const char* name;
    testing::Fault fault;
    const char* path;  // the route that was tried last, and failed
    int status;
  };
  testing::Fault reject;
  reject.kind = testing::Fault::Kind::kPartialReject;
  reject.path = "/v1/otlp/logs";
  testing::Fault unavailable;
  unavailable.kind = testing::Fault::Kind::kStatus;
  unavailable.status = 503;
  unavailable.path = "/v1/agents/heartbeat";
  auto enrolled = Enroll(base::Context(), cfg_, env_);
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().message();
  FillQueue(*enrolled);
  // The refused post leaves the queue full for the second cycle, whose drain then empties it.
  for (const Case& c : {Case{"failing post", reject, "/v1/otlp/logs", 200},
                        Case{"503 heartbeat", unavailable, "/v1/agents/heartbeat", 503}}) {
    SCOPED_TRACE(c.name);
    service_->core().InjectFault(c.fault);

    auto r = Deliver(base::Context(), cfg_, {}, env_.clock->Now(), env_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "posture queue full; older evidence retained");
    auto last = service_->core().received().back();
    EXPECT_EQ(last.path, c.path);
    EXPECT_EQ(last.status, c.status);
  }
}

// A queue file that holds this agent's records 1 to 3 but lost its chain state: the next cycle seals after
// record 3, and the service receives all of them as one unbroken chain. When the newest record cannot
// say where the chain stands, the cycle stores nothing of its own but still drains.
TEST_F(DeliveryTest, MissingChainStateContinuesTheChainTheServiceSees) {
  auto enrolled = Enroll(base::Context(), cfg_, env_);
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().message();
  auto p = producer(*enrolled);
  ASSERT_TRUE(p.has_value());
  std::vector<std::string> queued;
  {
    std::vector<nlohmann::json> envs;
    for (int i = 0; i < 3; ++i) envs.push_back(Envelopes({}, env_.clock->Now(), *p)->back());
    for (const auto& e : envs) queued.push_back(e["evidence_id"]);
    auto q = Queue::Open(state_);
    ASSERT_TRUE(q.has_value());
    ASSERT_TRUE((*q)->seal(enrolled->AgentID, std::move(envs), *env_.clock).has_value());
  }
  auto edit = [&](const std::function<base::Result<void>(kvstore::Tx&)>& f) {
    auto db = kvstore::DB::Open(state_ + "/pending.db", 0600, {});
    ASSERT_TRUE(db.has_value()) << db.error().message();
    ASSERT_TRUE((*db)->Update(f).has_value());
  };
  edit([](kvstore::Tx& tx) { return tx.GetBucket("meta")->Delete("chain"); });

  DeliveryCounts counts;
  auto r = Deliver(base::Context(), cfg_, {}, env_.clock->Now(), env_, &counts);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto batches = service_->core().batches();
  ASSERT_EQ(batches.size(), 1u);
  // The cycle sealed its own envelopes after the three queued ones and delivered all of them.
  EXPECT_EQ(counts.Sealed, batches[0].records - 3);
  EXPECT_EQ(counts.Delivered, batches[0].records);
  EXPECT_EQ(counts.QueuedAfter, 0u);
  EXPECT_TRUE(batches[0].manifest_ok && batches[0].envelopes_ok) << batches[0].note;
  ASSERT_GT(batches[0].records, 3u);
  EXPECT_EQ(std::vector<std::string>(batches[0].evidence_ids.begin(), batches[0].evidence_ids.begin() + 3),
            queued);
  auto q = Queue::Open(state_);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ((*q)->status().Queued, 0u);
  EXPECT_EQ((*q)->status().Sequence, static_cast<int64_t>(batches[0].records));
  const int64_t sealed = (*q)->status().Sequence;
  q->reset();

  // The next cycle's records, then a damaged newest record and no chain state.
  ASSERT_TRUE(Deliver(base::Context(), cfg_, {}, env_.clock->Now(), env_).has_value());
  {
    auto again = Queue::Open(state_);
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE((*again)->seal(enrolled->AgentID, {Envelopes({}, env_.clock->Now(), *p)->back()},
                               *env_.clock).has_value());
  }
  const int64_t newest = (*Queue::Open(state_))->status().Sequence;
  ASSERT_GT(newest, sealed);
  edit([&](kvstore::Tx& tx) -> base::Result<void> {
    if (auto d = tx.GetBucket("meta")->Delete("chain"); !d) return d;
    return tx.GetBucket("pending")->Put(queueKey(newest),
                                        R"({"EvidenceID":"x","EventTime":"2026-10-01T12:00:00Z","Canonical":"eA=="})");
  });
  const size_t posted = service_->core().batches().size();
  auto refused = Deliver(base::Context(), cfg_, {}, env_.clock->Now(), env_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrChainResume())) << refused.error().message();
  EXPECT_EQ(service_->core().batches().size(), posted + 1) << "the drain still runs";
}

TEST_F(DeliveryTest, EnrollIsIdempotentAndNotEnrolledCyclesQueueNothing) {
  Config nocode = cfg_;
  nocode.EnrollmentCodeFile.clear();
  DeliveryCounts counts;
  auto notyet = Deliver(base::Context(), nocode, {}, env_.clock->Now(), env_, &counts);
  ASSERT_FALSE(notyet.has_value());
  EXPECT_EQ(counts.Sealed, 0u);
  EXPECT_EQ(counts.QueuedAfter, 0u);
  EXPECT_EQ(notyet.error().message(), "enrolment credential unavailable: no enrolment code configured");
  {
    auto q = Queue::Open(state_);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ((*q)->status().Queued, 0u);
  }
  // The failed attempt left a back-off behind; a fresh state directory enrols at once.
  testutil::PrivateDir fresh;
  Config cfg = cfg_;
  cfg.StateDir = fresh.Mkdir("state", 0700);
  auto first = Enroll(base::Context(), cfg, env_);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const size_t before = service_->core().received().size();
  auto again = Enroll(base::Context(), cfg, env_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->AgentID, first->AgentID);
  EXPECT_EQ(service_->core().received().size(), before);
}

// A clock that stands still until a test moves it.
class StoppedClock : public base::Clock {
 public:
  base::Time Now() const override { return now; }
  base::Time now = base::SystemClock::Instance().Now();
};

// One bootstrap key, a name per agent: an enrolment asked for by name that fails is tried again at once
// when an administrator asks again, and otherwise finished by the cycles with the saved name and nonce.
TEST_F(DeliveryTest, NamedProfileEnrolmentSurvivesAFailedAttempt) {
  const std::string key = service_->core().IssueBootstrapKey();
  testing::Fault down;
  down.kind = testing::Fault::Kind::kStatus;
  down.status = 503;
  down.path = "/v1/agents/enroll";
  StoppedClock clock;
  DeliveryEnv env = env_;
  env.clock = &clock;

  for (const bool by_cycle : {false, true}) {
    SCOPED_TRACE(by_cycle ? "finished by the cycles" : "asked again");
    testutil::PrivateDir fresh;
    Config cfg = cfg_;
    cfg.StateDir = fresh.Mkdir("state", 0700);
    cfg.EnrollmentCodeFile = fresh.WriteFile("key", key + "\n", 0600);
    service_->core().InjectFault(down);
    auto failed = Enroll(base::Context(), cfg, env, "mac-" + std::to_string(by_cycle));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "VEXA returned HTTP 503");
    auto saved = agentauth::FileStore(cfg.StateDir).Load();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->Name, "mac-" + std::to_string(by_cycle));
    EXPECT_EQ(saved->EnrollmentNonce.size(), 43u);
    EXPECT_GT(saved->NextAttempt, clock.now);

    if (by_cycle) {
      // In the back-off the cycle waits; after it, the cycle enrols with the name it never was given.
      EXPECT_FALSE(Deliver(base::Context(), cfg, {}, clock.now, env).has_value());
      clock.now += std::chrono::seconds(5);
      auto cycle = Deliver(base::Context(), cfg, {}, clock.now, env);
      EXPECT_TRUE(cycle.has_value()) << cycle.error().message();
    } else {
      auto again = Enroll(base::Context(), cfg, env, "mac-0");
      EXPECT_TRUE(again.has_value()) << again.error().message();
    }
    auto done = agentauth::FileStore(cfg.StateDir).Load();
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->Enrolled());
    EXPECT_EQ(done->Name, "mac-" + std::to_string(by_cycle));
    EXPECT_EQ(done->EnrollmentNonce, "");
    EXPECT_EQ(done->Failures, 0);

    // Enrolled, the identity belongs to its instance: an enrolment for another one is refused.
    Config elsewhere = cfg;
    elsewhere.Endpoint = "https://elsewhere.example/v1/otlp/logs";
    EXPECT_EQ(Enroll(base::Context(), elsewhere, env, "").error().message(),
              "identity belongs to a different VEXA endpoint");
    // The name is the agent's for good; a bad name is refused before anything is sent.
    EXPECT_EQ(Enroll(base::Context(), cfg, env, "mac-9").error().message(),
              "identity belongs to a different agent name");
    const size_t before = service_->core().received().size();
    EXPECT_EQ(Enroll(base::Context(), cfg, env, "-x").error().message(),
              "invalid agent name \"-x\": 1 to 128 letters, digits, '_', '.', ':' or '-', beginning with a letter or "
              "digit");
    EXPECT_EQ(service_->core().received().size(), before);
  }
}

// Two enrolments of one agent at once (an MDM that starts the script twice) make one agent: the second
// waits for the first and finds it enrolled, instead of saving its own attempt over the first one's grant.
// An enrolment that never reached an instance (a mistyped address) leaves nothing that blocks the right one.
TEST_F(DeliveryTest, ANeverEnrolledIdentityOfAnotherEndpointGivesWay) {
  Config cfg = cfg_;
  cfg.EnrollmentCodeFile = dir_.WriteFile("key", service_->core().IssueBootstrapKey() + "\n", 0600);
  Config typo = cfg;
  typo.Endpoint = "https://127.0.0.1:1/v1/otlp/logs";
  ASSERT_FALSE(Enroll(base::Context(), typo, env_, "mac-1").has_value());
  ASSERT_EQ(agentauth::FileStore(cfg.StateDir).Load()->Endpoint, typo.Endpoint);
  auto right = Enroll(base::Context(), cfg, env_, "mac-1");
  ASSERT_TRUE(right.has_value()) << right.error().message();
  EXPECT_EQ(right->Endpoint, cfg.Endpoint);
  EXPECT_EQ(right->Name, "mac-1");
}

TEST_F(DeliveryTest, ConcurrentEnrolmentsOfOneAgentMakeOneAgent) {
  Config cfg = cfg_;
  cfg.EnrollmentCodeFile = dir_.WriteFile("key", service_->core().IssueBootstrapKey() + "\n", 0600);
  constexpr int kRuns = 4;
  std::vector<base::Result<agentauth::Identity>> got(kRuns, base::Fail("not run"));
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) runs.emplace_back([&, i] { got[i] = Enroll(base::Context(), cfg, env_, "mac-1"); });
  for (auto& t : runs) t.join();
  for (const auto& r : got) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->AgentID, got[0]->AgentID);
  }
  size_t enrolments = 0;
  for (const auto& r : service_->core().received()) enrolments += r.path == "/v1/agents/enroll";
  EXPECT_EQ(enrolments, 1u);
  EXPECT_EQ(agentauth::FileStore(cfg.StateDir).Load()->AgentID, got[0]->AgentID);
}

}  // namespace
}  // namespace vexa::agent
