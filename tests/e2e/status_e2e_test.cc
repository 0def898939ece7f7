// "vexa-posture -command status" end to end: the real program describes a real installation at each
// stage of an agent's life (never enrolled, enrolled, with a backlog, backing off, blocked, its queue
// held by a running agent, its files damaged), against the stand-in VEXA service over HTTPS on
// 127.0.0.1. Status must change nothing, wait for nothing and print no secret; it exits 0 for a healthy
// agent and 3, with every reason named, for one that needs attention.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agentauth/identity.h"
#include "internal/agentauth/store.h"
#include "internal/base/time.h"
#include "internal/agent/evidence.h"
#include "internal/agent/queue.h"
#include "tests/e2e/agent_runner.h"
#include "tests/e2e/installation.h"
#include "tests/e2e/e2e_platform.h"
#include "testing/service.h"

namespace vexa::e2e {
namespace {

using nlohmann::json;
using testing::Fault;

class StatusE2E : public AgentInstallation {
 protected:
  AgentResult Run(const std::string& command, const std::string& config = "") {
    return RunAgent(VEXA_POSTURE, {"-command", command, "-config", config.empty() ? config_ : config},
                    service_->CAFile());
  }
  // Status must describe the installation in one indented JSON document, exiting 0 when it is healthy
  // and 3 when it needs attention, as its "health" member says.
  json Status() {
    AgentResult r = Run("status");
    EXPECT_TRUE(r.status == 0 || r.status == 3) << r.status << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("{\n  \"config\": ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    last_out_ = r.out;
    last_status_ = r.status;
    json doc = json::parse(r.out, nullptr, false);
    EXPECT_EQ(doc["health"]["status"], r.status == 0 ? "ok" : "attention") << r.out;
    EXPECT_EQ(doc["health"]["reasons"].empty(), r.status == 0) << r.out;
    return doc;
  }
  // The codes of the health reasons, without those this platform adds to every test installation.
  std::vector<std::string> Reasons(const json& doc) {
    std::vector<std::string> out;
    const std::vector<std::string> platform = PlatformHealthReasons();
    for (const auto& r : doc["health"]["reasons"]) {
      const std::string code = r["code"];
      if (std::find(platform.begin(), platform.end(), code) == platform.end()) out.push_back(code);
    }
    return out;
  }
  // The message of the reason `code`, empty when there is none.
  std::string Reason(const json& doc, const std::string& code) {
    for (const auto& r : doc["health"]["reasons"]) {
      if (r["code"] == code) return r["message"];
    }
    return "";
  }
  // The exit status a test installation whose only reasons are `reasons` gets here.
  int ExitFor(const std::vector<std::string>& reasons) {
    return reasons.empty() && PlatformHealthReasons().empty() ? 0 : 3;
  }

  agentauth::Identity LoadIdentity() {
    auto id = agentauth::FileStore(state_).Load();
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id ? *id : agentauth::Identity{};
  }
  void SaveIdentity(const agentauth::Identity& id) {
    ASSERT_TRUE(agentauth::FileStore(state_).Save(id).has_value());
  }
  // Seals `n` closing envelopes for the enrolled identity into the queue, as cycles that could not post
  // would have left them.
  void Backlog(int n) {
    auto id = LoadIdentity();
    auto p = agent::producer(id);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    std::vector<nlohmann::json> envelopes;
    for (int i = 0; i < n; ++i) {
      auto e = agent::Envelopes({}, base::SystemClock::Instance().Now(), *p);
      ASSERT_TRUE(e.has_value()) << e.error().message();
      envelopes.push_back(std::move(e->back()));
    }
    auto q = agent::Queue::Open(state_);
    ASSERT_TRUE(q.has_value());
    ASSERT_TRUE((*q)->seal(id.AgentID, std::move(envelopes), base::SystemClock::Instance()).has_value());
  }
  size_t Received(const std::string& path) {
    size_t n = 0;
    for (const auto& r : service_->core().received()) n += r.path == path;
    return n;
  }

  std::string last_out_;
  int last_status_ = -1;
};

TEST_F(StatusE2E, DescribesANewThenEnrolledAgentAndItsBacklogWithoutChangingAnything) {
  // Never run: the setup helper's directories exist, nothing else.
  json s = Status();
  EXPECT_EQ(s["config"], config_);
  EXPECT_EQ(s["endpoint"], service_->Endpoint());
  EXPECT_EQ(s["state_dir"], state_);
  EXPECT_EQ(s["interval_seconds"], 3600);
  EXPECT_EQ(s["enrollment_code_file"], code_);
  EXPECT_EQ(s["identity"]["status"], "missing");
  EXPECT_EQ(s["identity"]["enrolled"], false);
  EXPECT_EQ(s["queue"]["status"], "missing");
  EXPECT_EQ(s["queue"]["records"], 0);
  EXPECT_FALSE(s.contains("state_dir_error"));
  EXPECT_EQ(s["version"], "0.3.0");
  EXPECT_FALSE(s["platform"]["kernel"].get<std::string>().empty());
  EXPECT_FALSE(s["platform"]["architecture"].get<std::string>().empty());
  EXPECT_EQ(s["last_cycle"]["status"], "missing");
  // An agent that never ran is not enrolled: it needs attention.
  EXPECT_EQ(Reasons(s), std::vector<std::string>{"not_enrolled"});
  EXPECT_EQ(last_status_, 3);
  struct stat st {};
  EXPECT_NE(::lstat((state_ + "/pending.db").c_str(), &st), 0) << "status created the queue file";
  EXPECT_NE(::lstat((state_ + "/identity.json").c_str(), &st), 0) << "status created an identity";

  // Enrolled, one cycle delivered.
  AgentResult enrolled = Run("enroll");
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  ASSERT_EQ(Run("once").status, 0);
  const agentauth::Identity id = LoadIdentity();
  s = Status();
  const json& ident = s["identity"];
  EXPECT_EQ(ident["status"], "ok");
  EXPECT_EQ(ident["enrolled"], true);
  EXPECT_EQ(ident["agent_id"], id.AgentID);
  EXPECT_EQ(ident["name"], nullptr);  // enrolled with a one-agent code: VEXA gave it no name
  EXPECT_EQ(ident["enrollment_profile_id"], nullptr);
  EXPECT_EQ(enrolled.out, "Enrolled as agent " + id.AgentID + "\n");
  EXPECT_EQ(ident["key_id"], id.KeyID);
  EXPECT_EQ(ident["key_expires_at"], agentauth::FormatInstant(id.ExpiresAt));
  EXPECT_EQ(ident["renew_at"], agentauth::FormatInstant(id.RenewAt));
  EXPECT_EQ(ident["renewal_pending"], false);
  EXPECT_EQ(ident["service"]["identity"], service_->core().Fingerprint());
  EXPECT_EQ(ident["service"]["encryption_key_id"], service_->core().CurrentKeyID());
  EXPECT_EQ(ident["service"]["encryption_key_expires_at"], agentauth::FormatInstant(id.Server.NotAfter));
  EXPECT_EQ(ident["service"]["encryption_key_usable"], true);
  EXPECT_EQ(ident["manager"], json::parse(R"({"state": "active", "failures": 0, "next_attempt": null,
      "backing_off": false, "blocked": false, "block_reason": null})"));
  EXPECT_EQ(s["queue"]["status"], "ok");
  EXPECT_EQ(s["queue"]["records"], 0);
  EXPECT_EQ(s["queue"]["oldest"], nullptr);
  const int64_t delivered = s["queue"]["chain_sequence"];
  EXPECT_GE(delivered, 1);
  // The healthy agent: its last cycle sealed and delivered this cycle's records and left the queue empty.
  EXPECT_EQ(Reasons(s), std::vector<std::string>{});
  EXPECT_EQ(last_status_, ExitFor({}));
  const json last = s["last_cycle"];
  EXPECT_EQ(last["status"], "ok");
  EXPECT_EQ(last["outcome"], "ok");
  EXPECT_EQ(last["error"], nullptr);
  EXPECT_EQ(last["sealed"], delivered);
  EXPECT_EQ(last["delivered"], delivered);
  EXPECT_EQ(last["queued_after"], 0);
  auto started = base::ParseRFC3339(last["started_at"].get<std::string>());
  auto ended = base::ParseRFC3339(last["ended_at"].get<std::string>());
  ASSERT_TRUE(started.has_value() && ended.has_value()) << last;
  EXPECT_LE(*started, *ended);
  EXPECT_LE(*ended, base::SystemClock::Instance().Now());

  // A backlog: the oldest record is the first one sealed after the delivered ones.
  Backlog(5);
  const std::string identity_before = Slurp(state_ + "/identity.json");
  const std::string queue_before = Slurp(state_ + "/pending.db");
  const std::string last_before = Slurp(state_ + "/last_cycle.json");
  s = Status();
  EXPECT_EQ(s["queue"]["records"], 5);
  EXPECT_EQ(Reasons(s), std::vector<std::string>{}) << "a fresh backlog is no reason for attention";
  EXPECT_EQ(s["queue"]["chain_sequence"], delivered + 5);
  EXPECT_EQ(s["queue"]["oldest"]["sequence"], delivered + 1);
  EXPECT_EQ(s["queue"]["oldest"]["event_type"], "evidence.collection.completed");
  EXPECT_TRUE(base::ParseRFC3339(s["queue"]["oldest"]["event_time"].get<std::string>()).has_value()) << s;
  EXPECT_TRUE(base::ParseRFC3339(s["queue"]["oldest"]["sealed_at"].get<std::string>()).has_value()) << s;
  // Status changed neither file and spoke to nobody.
  EXPECT_EQ(Slurp(state_ + "/identity.json"), identity_before);
  EXPECT_EQ(Slurp(state_ + "/pending.db"), queue_before);
  EXPECT_EQ(Slurp(state_ + "/last_cycle.json"), last_before);
  const size_t requests = service_->core().received().size();
  Status();
  EXPECT_EQ(service_->core().received().size(), requests);
}

TEST_F(StatusE2E, ShowsBackOffsAfterFailuresAndTheBlockThatFollowsAnExpiredKey) {
  // An enrolment the service turns away for now: the agent backs off.
  Fault busy;
  busy.kind = Fault::Kind::kStatus;
  busy.path = "/v1/agents/enroll";
  busy.status = 503;
  busy.retry_after = "600";
  service_->core().InjectFault(busy);
  EXPECT_EQ(Run("once").status, 1);
  json s = Status();
  EXPECT_EQ(s["identity"]["status"], "ok");
  EXPECT_EQ(s["identity"]["enrolled"], false);
  EXPECT_EQ(s["identity"]["agent_id"], nullptr);
  EXPECT_EQ(s["identity"]["manager"]["state"], "enrolment_backoff");
  EXPECT_EQ(s["identity"]["manager"]["failures"], 1);
  EXPECT_EQ(s["identity"]["manager"]["backing_off"], true);
  auto next = base::ParseRFC3339(s["identity"]["manager"]["next_attempt"].get<std::string>());
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, base::SystemClock::Instance().Now() + std::chrono::seconds(500));
  EXPECT_EQ(Reasons(s), (std::vector<std::string>{"not_enrolled", "backing_off", "last_cycle_failed"}));
  EXPECT_EQ(last_status_, 3);

  // Enrolled later; then the service revokes the agent and refuses its renewal: an hour's back-off
  // with the renewal pending.
  auto id = LoadIdentity();
  id.NextAttempt = agentauth::kZeroTime;
  SaveIdentity(id);
  ASSERT_EQ(Run("enroll").status, 0);
  id = LoadIdentity();
  service_->core().Revoke(id.AgentID);
  id.RenewAt = base::SystemClock::Instance().Now() - std::chrono::minutes(1);
  SaveIdentity(id);
  AgentResult refused = Run("once");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("VEXA refused the credential request (HTTP 403)"), std::string::npos) << refused.err;
  s = Status();
  EXPECT_EQ(s["identity"]["enrolled"], true);
  EXPECT_EQ(s["identity"]["renewal_pending"], true);
  EXPECT_EQ(s["identity"]["manager"]["state"], "renewal_pending");
  EXPECT_EQ(s["identity"]["manager"]["failures"], 1);
  EXPECT_EQ(s["identity"]["manager"]["backing_off"], true);
  EXPECT_EQ(s["identity"]["manager"]["blocked"], false);
  EXPECT_EQ(s["queue"]["records"], 1) << "the cycle's evidence waits in the queue";
  EXPECT_EQ(Reasons(s), (std::vector<std::string>{"backing_off", "last_cycle_failed"}));

  // The key runs out with no renewal under way: the agent blocks itself, and says why.
  id = LoadIdentity();
  id.RenewalNonce.clear();
  id.RenewalKey.clear();
  id.ExpiresAt = base::SystemClock::Instance().Now() - std::chrono::minutes(1);
  id.NextAttempt = agentauth::kZeroTime;
  SaveIdentity(id);
  s = Status();
  EXPECT_EQ(s["identity"]["manager"]["state"], "expired");
  AgentResult blocked = Run("once");
  EXPECT_EQ(blocked.err, "vexa-posture: agent key expired; re-enrol with a new code\n");
  s = Status();
  EXPECT_EQ(s["identity"]["manager"]["state"], "blocked");
  EXPECT_EQ(s["identity"]["manager"]["blocked"], true);
  EXPECT_EQ(s["identity"]["manager"]["block_reason"], "agent key expired; re-enrol with a new code");
  // Blocked: the reason says why, and the failed cycle says what it printed.
  EXPECT_EQ(last_status_, 3);
  EXPECT_EQ(Reasons(s), (std::vector<std::string>{"blocked", "last_cycle_failed"}));
  EXPECT_EQ(Reason(s, "blocked"), "the agent is blocked: agent key expired; re-enrol with a new code");
  EXPECT_EQ(s["last_cycle"]["error"], "agent key expired; re-enrol with a new code");
}

TEST_F(StatusE2E, AFailedLastCycleNeedsAttentionUntilACycleSucceeds) {
  ASSERT_EQ(Run("enroll").status, 0);
  ASSERT_EQ(Run("once").status, 0);
  EXPECT_EQ(Reasons(Status()), std::vector<std::string>{});

  // The service refuses the evidence: the cycle fails, its records stay queued.
  Fault down;
  down.kind = Fault::Kind::kStatus;
  down.path = "/v1/otlp/logs";
  down.status = 503;
  service_->core().InjectFault(down);
  AgentResult failed = Run("once");
  ASSERT_EQ(failed.status, 1);
  ASSERT_EQ(failed.err.rfind("vexa-posture: ", 0), 0u) << failed.err;
  const std::string line = failed.err.substr(14, failed.err.size() - 15);
  json s = Status();
  EXPECT_EQ(last_status_, 3);
  EXPECT_EQ(Reasons(s), std::vector<std::string>{"last_cycle_failed"});
  EXPECT_EQ(Reason(s, "last_cycle_failed"), "the last cycle failed: " + line);
  const json last = s["last_cycle"];
  EXPECT_EQ(last["outcome"], "error");
  EXPECT_EQ(last["error"], line);
  EXPECT_GE(last["sealed"], 1);
  EXPECT_EQ(last["delivered"], 0);
  EXPECT_EQ(last["queued_after"], last["sealed"]);
  EXPECT_EQ(s["queue"]["records"], last["sealed"]);

  // The next cycle delivers the backlog with its own records, and the agent is healthy again.
  service_->core().ClearFaults();
  ASSERT_EQ(Run("once").status, 0);
  s = Status();
  EXPECT_EQ(Reasons(s), std::vector<std::string>{});
  EXPECT_EQ(last_status_, ExitFor({}));
  EXPECT_EQ(s["last_cycle"]["delivered"].get<int64_t>(),
            s["last_cycle"]["sealed"].get<int64_t>() + last["sealed"].get<int64_t>());

  // A damaged record is reported as such and needs attention; the next cycle replaces it.
  dir_.WriteFile("state/last_cycle.json", "{\"started_at\":", 0600);
  s = Status();
  EXPECT_EQ(s["last_cycle"]["status"], "damaged");
  EXPECT_EQ(Reasons(s), std::vector<std::string>{"last_cycle_damaged"});
  ASSERT_EQ(Run("once").status, 0);
  EXPECT_EQ(Status()["last_cycle"]["status"], "ok");
}

TEST_F(StatusE2E, ReportsABusyQueueAndDamagedFilesInTheirFieldsAndFailsOnlyWithoutConfiguration) {
  ASSERT_EQ(Run("enroll").status, 0);
  ASSERT_EQ(Run("once").status, 0);

  // A running agent's cycle holds the queue: status reports it at once and leaves the cycle alone.
  Fault slow;
  slow.kind = Fault::Kind::kSlow;
  slow.path = "/v1/agents/heartbeat";
  slow.delay = std::chrono::seconds(20);
  service_->core().InjectFault(slow);
  {
    // Once its heartbeat has arrived, the agent is inside its cycle and holds the queue.
    const size_t beats = Received("/v1/agents/heartbeat");
    AgentProcess agent(VEXA_POSTURE, {"-command", "once", "-config", config_}, service_->CAFile());
    for (int i = 0; i < 500 && Received("/v1/agents/heartbeat") == beats; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(Received("/v1/agents/heartbeat"), beats);
    json s = Status();
    EXPECT_EQ(s["queue"]["status"], "busy");
    EXPECT_EQ(s["identity"]["status"], "ok");
    EXPECT_EQ(s["identity"]["enrolled"], true);
    EXPECT_FALSE(s["queue"].contains("records"));
    service_->core().ClearFaults();
    agent.Signal(SIGINT);
    AgentResult r = agent.Wait();
    EXPECT_EQ(r.err.find("cannot lock posture queue"), std::string::npos) << r.err;
  }

  // Damaged files are each reported in their own member; status still succeeds.
  const std::string identity_path = state_ + "/identity.json";
  const std::string good_identity = Slurp(identity_path);
  struct Case {
    std::string name, identity, queue;
    mode_t identity_mode;
    std::string identity_status, identity_error, queue_status, queue_error;
  } cases[] = {
      {"identity not JSON", "{\"agent_id\":", "", 0600, "damaged",
       "invalid private identity; restore a backup or re-enrol", "ok", ""},
      {"identity open to others", good_identity, "", 0644, "damaged",
       "identity must be a private regular file (0600)", "ok", ""},
      {"queue file overwritten", good_identity, std::string(8192, 'x'), 0600, "ok", "", "damaged",
       "invalid database"},
  };
  const std::string queue_path = state_ + "/pending.db";
  const std::string good_queue = Slurp(queue_path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.WriteFile("state/identity.json", c.identity, c.identity_mode);
    dir_.WriteFile("state/pending.db", c.queue.empty() ? good_queue : c.queue, 0600);
    json s = Status();
    EXPECT_EQ(s["identity"]["status"], c.identity_status) << s;
    if (!c.identity_error.empty()) {
      EXPECT_EQ(s["identity"]["error"], c.identity_error);
    }
    EXPECT_EQ(s["queue"]["status"], c.queue_status) << s;
    if (!c.queue_error.empty()) {
      EXPECT_NE(s["queue"]["error"].get<std::string>().find(c.queue_error), std::string::npos) << s;
    }
  }
  // An empty queue file is one the agent has not initialised yet, not a damaged one.
  dir_.WriteFile("state/pending.db", "", 0600);
  EXPECT_EQ(Status()["queue"]["status"], "missing");
  dir_.WriteFile("state/identity.json", good_identity, 0600);
  dir_.WriteFile("state/pending.db", good_queue, 0600);

  // A state directory that fails the private-path rule is described, not read.
  ASSERT_EQ(::chmod(state_.c_str(), 0750), 0);
  json s = Status();
  EXPECT_EQ(s["state_dir_error"], "private file/directory requires mode 0600/0700");
  EXPECT_EQ(s["identity"]["status"], "unreadable");
  EXPECT_EQ(s["queue"]["status"], "unreadable");
  EXPECT_EQ(s["last_cycle"]["status"], "unreadable");
  EXPECT_EQ(Reasons(s), std::vector<std::string>{"state_dir_unreadable"});
  ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);

  // Without a readable configuration there is nothing to describe: exit status 1 and the reason.
  struct Refusal {
    std::string config, err;
  } refusals[] = {
      {"relative.json", "vexa-posture: configuration path must be absolute\n"},
      {dir_.WriteFile("open.json", Slurp(config_), 0644),
       "vexa-posture: private file/directory requires mode 0600/0700\n"},
      {dir_.WriteFile("bad.json", "{\"endpoint\":\"http://x/v1/otlp/logs\"}", 0600),
       "vexa-posture: endpoint must be HTTPS ending in /v1/otlp/logs, without credentials or query\n"},
  };
  for (const auto& r : refusals) {
    AgentResult out = Run("status", r.config);
    EXPECT_EQ(out.status, 1) << r.config;
    EXPECT_EQ(out.err, r.err);
    EXPECT_EQ(out.out, "");
  }
  // Without -config, status reads the installed configuration, which this machine does not have.
  AgentResult missing = RunAgent(VEXA_POSTURE, {"-command", "status"}, service_->CAFile());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("/Library/Application Support/VEXA/Posture/config.json"), std::string::npos)
      << missing.err;
}

TEST_F(StatusE2E, PrintsNoSecretOfTheIdentity) {
  ASSERT_EQ(Run("enroll").status, 0);
  // Every secret member filled: a renewal and a profile enrolment under way as well.
  auto id = LoadIdentity();
  id.RenewalNonce = *agentauth::NewSecret();
  id.RenewalKey = *agentauth::NewSecret();
  id.EnrollmentNonce = *agentauth::NewSecret();
  if (id.SubjectKey.empty()) id.SubjectKey = *agentauth::NewSecret();
  SaveIdentity(id);
  json s = Status();
  ASSERT_EQ(s["identity"]["renewal_pending"], true);
  // The enrolment code "vc_<id>.<secret>.<fingerprint>" ends in the service's public fingerprint, which
  // status shows as the pinned service identity; its middle segment is the secret.
  const size_t dot = code_text_.find('.');
  const std::string code_secret = code_text_.substr(dot + 1, code_text_.rfind('.') - dot - 1);
  ASSERT_EQ(code_secret.size(), 43u);
  EXPECT_EQ(last_out_.find(code_text_), std::string::npos);
  const std::string secrets[] = {id.PrivateKey, id.SubjectKey,      id.PairwiseKey, id.RenewalKey,
                                 id.RenewalNonce, id.EnrollmentNonce, code_secret};
  for (const auto& secret : secrets) {
    ASSERT_GE(secret.size(), 16u);
    // Whole or in part: no 16-character piece of a secret appears anywhere in the output.
    for (size_t i = 0; i + 16 <= secret.size(); ++i) {
      EXPECT_EQ(last_out_.find(secret.substr(i, 16)), std::string::npos) << "secret piece at " << i;
    }
  }
  EXPECT_EQ(last_out_.find(id.Server.PublicKey.substr(0, 64)), std::string::npos) << "encryption key material";
}

}  // namespace
}  // namespace vexa::e2e
