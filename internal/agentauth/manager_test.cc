#include "internal/agentauth/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/agentauth/errors.h"
#include "internal/agentauth/protocol_test_util.h"
#include "internal/base/json.h"
#include "testing/scratch_dir.h"
#include "testing/service.h"

namespace vexa::agentauth {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::Fault;

const base::Time kStart = *base::ParseRFC3339("2026-05-01T12:00:00Z");
const std::string kEndpoint = "https://vexa.test/v1/otlp/logs";

// A store in memory whose saves can be made to fail.
class MemoryStore : public Store {
 public:
  base::Result<Identity> Load() const override {
    if (!saved) return base::Fail(base::Error::FromErrno("open identity.json", ENOENT));
    return *saved;
  }
  base::Result<void> Save(const Identity& id) const override {
    ++saves;
    if (fail) return base::Fail("disk full");
    saved = id;
    return {};
  }
  mutable std::optional<Identity> saved;
  mutable int saves = 0;
  bool fail = false;
};

// A client whose every exchange fails as a network failure would.
class DownClient : public HttpClient {
 public:
  base::Result<HttpResponse> Do(const HttpRequest&, size_t) override {
    ++requests;
    return base::Fail("connection refused");
  }
  int requests = 0;
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : clock_(kStart), core_(Options()), client_(core_) {}
  testing::ServiceOptions Options() {
    testing::ServiceOptions o;
    o.clock = &clock_;
    return o;
  }
  std::unique_ptr<Manager> NewManager(Identity id, std::string credential = "") {
    if (credential.empty()) credential = core_.IssueCode();
    return std::make_unique<Manager>(
        store_, std::move(id), client_, "agent/1",
        [credential]() -> base::Result<std::string> { return credential; }, clock_,
        [] { return milliseconds(500); });
  }
  Identity Fresh() { return *New(kEndpoint); }
  // An enrolled manager at clock_.now.
  std::unique_ptr<Manager> Enrolled() {
    auto m = NewManager(Fresh());
    auto r = m->Ready(ctx_, clock_.now);
    EXPECT_TRUE(r.ready);
    EXPECT_FALSE(r.error) << r.error->message();
    return m;
  }
  Fault Status(int status, std::string path, std::string retry_after = "") {
    Fault f;
    f.kind = Fault::Kind::kStatus;
    f.status = status;
    f.path = std::move(path);
    f.retry_after = std::move(retry_after);
    return f;
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> p;
    for (const auto& r : core_.received()) p.push_back(r.path);
    return p;
  }

  FixedClock clock_;
  testing::ServiceCore core_;
  testing::InProcessClient client_;
  MemoryStore store_;
  base::Context ctx_;
};

TEST_F(ManagerTest, EnrolsWithACodeAndSavesBeforeUse) {
  auto m = Enrolled();
  Identity id = m->identity();
  EXPECT_TRUE(id.Enrolled());
  EXPECT_EQ(id.Server.Identity, core_.Fingerprint());
  EXPECT_EQ(*store_.saved, id);
  EXPECT_TRUE(id.Validate());
  EXPECT_EQ(m->LastError(), "");
  Outcome o = m->Post(ctx_, Base(kEndpoint) + "/v1/agents/heartbeat", "heartbeat", "{}");
  ASSERT_TRUE(o.ok()) << o.error->message();
}

TEST_F(ManagerTest, BackOffLadder) {
  struct Case {
    int64_t failures;
    base::Duration delay;
    int64_t after;
  } cases[] = {{0, seconds(2), 1},   {1, seconds(4), 2},   {3, seconds(16), 4},
               {6, seconds(128), 7}, {7, seconds(256), 8}, {8, seconds(256), 8}};
  for (const auto& c : cases) {
    DownClient down;
    Identity id = Fresh();
    id.Failures = c.failures;
    std::string code = core_.IssueCode();
    Manager m2(store_, id, down, "a", [code] { return base::Result<std::string>(code); }, clock_,
               [] { return milliseconds(999); });
    auto r = m2.Ready(ctx_, clock_.now);
    EXPECT_FALSE(r.ready);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "request failed (network/TLS)");
    EXPECT_EQ(m2.identity().Failures, c.after) << c.failures;
    EXPECT_EQ(m2.identity().NextAttempt, clock_.now + c.delay + milliseconds(999)) << c.failures;
    // While backing off nothing is sent.
    auto again = m2.Ready(ctx_, clock_.now + c.delay);
    EXPECT_FALSE(again.ready);
    EXPECT_FALSE(again.error);
    EXPECT_EQ(down.requests, 1);
  }
}

TEST_F(ManagerTest, RefusalsDuringEnrolment) {
  struct Case {
    int status;
    std::string retry_after;
    std::string error;
    base::Duration delay;
  } cases[] = {
      {401, "", "VEXA refused the credential request (HTTP 401); retrying in 1h0m0s. If the code was "
                "used, expired or revoked, save a new one",
       hours(1)},
      {429, "600", "VEXA returned HTTP 429", seconds(600)},
      {503, "7200", "VEXA returned HTTP 503", hours(1)},
  };
  for (const auto& c : cases) {
    auto m = NewManager(Fresh());
    core_.InjectFault(Status(c.status, "/v1/agents/enroll", c.retry_after));
    auto r = m->Ready(ctx_, clock_.now);
    EXPECT_FALSE(r.ready);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), c.error);
    EXPECT_EQ(m->LastError(), c.error);
    EXPECT_EQ(m->identity().NextAttempt, clock_.now + c.delay) << c.status;
    EXPECT_EQ(m->identity().Failures, 1);
  }
}

TEST_F(ManagerTest, MissingCredentialBacksOff) {
  Manager m(store_, Fresh(), client_, "a",
            [] { return base::Result<std::string>(base::Fail("no such file")); }, clock_,
            [] { return milliseconds(0); });
  auto r = m.Ready(ctx_, clock_.now);
  EXPECT_EQ(r.error->message(), "enrolment credential unavailable: no such file");
  EXPECT_EQ(m.identity().NextAttempt, clock_.now + seconds(2));
}

TEST_F(ManagerTest, ReadyTable) {
  // Blocked: nothing happens.
  Identity blocked = Fresh();
  blocked.Blocked = "stop";
  auto mb = NewManager(blocked);
  auto rb = mb->Ready(ctx_, clock_.now);
  EXPECT_FALSE(rb.ready);
  EXPECT_FALSE(rb.error);
  EXPECT_TRUE(core_.received().empty());

  // Expired without renewal: blocked for good, also when the clock goes back.
  auto m = Enrolled();
  Identity id = m->identity();
  auto expired = m->Ready(ctx_, id.ExpiresAt);
  EXPECT_FALSE(expired.ready);
  EXPECT_EQ(expired.error->message(), "agent key expired; re-enrol with a new code");
  EXPECT_EQ(store_.saved->Blocked, "agent key expired; re-enrol with a new code");
  auto back = m->Ready(ctx_, clock_.now);
  EXPECT_FALSE(back.ready);
  EXPECT_FALSE(back.error);

  // Active: ready without traffic while the pinned key is far from expiry.
  auto active = Enrolled();
  size_t before = core_.received().size();
  EXPECT_TRUE(active->Ready(ctx_, clock_.now + hours(1)).ready);
  EXPECT_EQ(core_.received().size(), before);

  // Renewal due but backing off: still ready; with a renewal pending: not ready.
  Identity due = active->identity();
  due.NextAttempt = due.RenewAt + hours(1);
  auto md = NewManager(due);
  EXPECT_TRUE(md->Ready(ctx_, due.RenewAt).ready);
  due.RenewalNonce = *NewSecret();
  due.RenewalKey = *NewSecret();
  auto mp = NewManager(due);
  auto rp = mp->Ready(ctx_, due.RenewAt);
  EXPECT_FALSE(rp.ready);
  EXPECT_FALSE(rp.error);
}

TEST_F(ManagerTest, RenewalIsRetriedWithTheSameNonceAndKey) {
  auto m = Enrolled();
  Identity id = m->identity();
  clock_.now = id.RenewAt;
  core_.InjectFault(Status(503, "/v1/agents/renew"));
  auto first = m->Ready(ctx_, clock_.now);
  EXPECT_FALSE(first.ready);
  EXPECT_EQ(first.error->message(), "VEXA returned HTTP 503");
  Identity pending = *store_.saved;
  ASSERT_FALSE(pending.RenewalNonce.empty());
  ASSERT_FALSE(pending.RenewalKey.empty());
  EXPECT_EQ(pending.KeyID, id.KeyID);

  // A restart keeps the pending renewal.
  auto restarted = NewManager(*store_.saved);
  clock_.now = pending.NextAttempt;
  auto second = restarted->Ready(ctx_, clock_.now);
  EXPECT_TRUE(second.ready) << (second.error ? second.error->message() : "");
  Identity renewed = restarted->identity();
  EXPECT_EQ(renewed.PrivateKey, pending.RenewalKey);
  EXPECT_NE(renewed.KeyID, id.KeyID);
  EXPECT_TRUE(renewed.RenewalNonce.empty());
  EXPECT_EQ(renewed.Failures, 0);

  std::vector<nlohmann::json> bodies;
  for (const auto& r : core_.received()) {
    if (r.path == "/v1/agents/renew" && r.opened) bodies.push_back(*base::ParseJson(r.body));
  }
  ASSERT_EQ(bodies.size(), 1u);  // the refused attempt was answered before its body was read
  EXPECT_EQ(bodies[0]["nonce"], pending.RenewalNonce);
}

TEST_F(ManagerTest, RevokedAgentIsToldToEnrolAgain) {
  auto m = Enrolled();
  core_.Revoke(m->identity().AgentID);
  clock_.now = m->identity().RenewAt;
  auto r = m->Ready(ctx_, clock_.now);
  EXPECT_FALSE(r.ready);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(),
            "VEXA refused the credential request (HTTP 403); retrying in 1h0m0s. If this agent was "
            "revoked or its key expired, purge its state directory and enrol again with a new code");
  EXPECT_EQ(store_.saved->NextAttempt, clock_.now + hours(1));
}

TEST_F(ManagerTest, KeyRefreshOn421) {
  auto m = Enrolled();
  const std::string url = Base(kEndpoint) + "/v1/agents/heartbeat";
  clock_.now += minutes(2);

  // The service rotated its key: fetch the new one and send once more.
  Fault rotate;
  rotate.kind = Fault::Kind::kRotateKey;
  rotate.path = "/v1/agents/heartbeat";
  core_.InjectFault(rotate);
  size_t before = core_.received().size();
  Outcome o = m->Post(ctx_, url, "heartbeat", "{}");
  ASSERT_TRUE(o.ok()) << o.error->message();
  auto paths = Paths();
  EXPECT_EQ(std::vector<std::string>(paths.begin() + before, paths.end()),
            (std::vector<std::string>{url.substr(url.find("/v1")), "/v1/agents/server-key",
                                      "/v1/agents/heartbeat"}));
  EXPECT_EQ(m->identity().Server.EncryptionKey, core_.CurrentKeyID());
  EXPECT_EQ(store_.saved->Server.EncryptionKey, core_.CurrentKeyID());

  // Within a minute of that fetch, a 421 comes back at once.
  core_.InjectFault(Status(421, "/v1/agents/heartbeat"));
  before = core_.received().size();
  Outcome at_once = m->Post(ctx_, url, "heartbeat", "{}");
  EXPECT_EQ(base::As<HTTPError>(*at_once.error)->Status, 421);
  EXPECT_EQ(core_.received().size(), before + 1);

  // Later, two 421s: one fetch, one repeat, no third attempt.
  clock_.now += minutes(2);
  Fault twice = Status(421, "/v1/agents/heartbeat");
  twice.count = 2;
  core_.InjectFault(twice);
  before = core_.received().size();
  Outcome second = m->Post(ctx_, url, "heartbeat", "{}");
  EXPECT_EQ(second.error->message(), "VEXA returned HTTP 421");
  EXPECT_EQ(core_.received().size(), before + 3);
}

TEST_F(ManagerTest, AnnouncedKeyAndFetchSpacing) {
  auto m = Enrolled();
  Fault announce;
  announce.kind = Fault::Kind::kAnnounceKey;
  announce.announce = "ffffffffffffffff";
  core_.InjectFault(announce);
  ASSERT_TRUE(m->Post(ctx_, Base(kEndpoint) + "/v1/agents/heartbeat", "heartbeat", "{}").ok());
  size_t before = core_.received().size();
  EXPECT_TRUE(m->Ready(ctx_, clock_.now).ready);
  ASSERT_EQ(core_.received().size(), before + 1);
  EXPECT_EQ(core_.received().back().path, "/v1/agents/server-key");

  // Pinned key expiring in 3 days: fetched at most once an hour.
  Identity id = m->identity();
  clock_.now = id.Server.NotAfter - hours(72);
  auto soon = NewManager(id);
  auto count_fetches = [&] {
    int n = 0;
    for (const auto& r : core_.received()) n += r.path == "/v1/agents/server-key";
    return n;
  };
  int fetches = count_fetches();
  EXPECT_TRUE(soon->Ready(ctx_, clock_.now).ready);
  EXPECT_TRUE(soon->Ready(ctx_, clock_.now + minutes(59)).ready);
  EXPECT_EQ(count_fetches(), fetches + 1);
  EXPECT_TRUE(soon->Ready(ctx_, clock_.now + minutes(61)).ready);
  EXPECT_EQ(count_fetches(), fetches + 2);

  // Pinned key expired and the fetch refused: at most once a minute, with the kept error between.
  Identity stale = id;
  stale.Server.NotAfter = kStart + hours(1);
  clock_.now = kStart + hours(2);
  auto ms = NewManager(stale);
  core_.InjectFault(Status(503, "/v1/agents/server-key"));
  fetches = count_fetches();
  auto r1 = ms->Ready(ctx_, clock_.now);
  EXPECT_FALSE(r1.ready);
  EXPECT_EQ(r1.error->message(), "VEXA encryption key: VEXA returned HTTP 503");
  auto r2 = ms->Ready(ctx_, clock_.now + seconds(30));
  EXPECT_FALSE(r2.ready);
  EXPECT_EQ(r2.error->message(), "VEXA encryption key: VEXA returned HTTP 503");
  EXPECT_EQ(count_fetches(), fetches + 1);
  auto r3 = ms->Ready(ctx_, clock_.now + seconds(61));
  EXPECT_TRUE(r3.ready) << (r3.error ? r3.error->message() : "");
  EXPECT_EQ(count_fetches(), fetches + 2);
  EXPECT_EQ(ms->LastError(), "");
}

TEST_F(ManagerTest, FailedSaveKeepsThePreviousIdentity) {
  Identity fresh = Fresh();
  auto m = NewManager(fresh);
  store_.fail = true;
  auto r = m->Ready(ctx_, clock_.now);
  EXPECT_TRUE(r.ready);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "cannot persist private identity: disk full");
  EXPECT_NE(base::As<PersistenceError>(*r.error), nullptr);
  EXPECT_EQ(m->identity(), fresh);
  EXPECT_EQ(m->Block("x").message(), "cannot persist private identity: disk full");
}

TEST_F(ManagerTest, BootstrapKeyOfAnotherProfileBlocks) {
  Identity id = Fresh();
  id.Name = "mac-9";
  std::string boot = core_.IssueBootstrapKey();
  auto m = NewManager(id, boot);
  auto r = m->Ready(ctx_, clock_.now);
  EXPECT_TRUE(r.ready) << (r.error ? r.error->message() : "");
  EXPECT_EQ(m->identity().ProfileID, boot.substr(3, 36));

  Identity other = Fresh();
  other.ProfileID = "00000000-0000-4000-8000-000000000000";
  auto mo = NewManager(other, boot);
  auto ro = mo->Ready(ctx_, clock_.now);
  EXPECT_FALSE(ro.ready);
  EXPECT_EQ(ro.error->message(), "bootstrap key does not match the saved enrolment profile");
  EXPECT_EQ(store_.saved->Blocked, "bootstrap key does not match the saved enrolment profile");
}

// A profile enrolment is refused for its name or for its key, and each refusal says which and what to do;
// a network failure keeps its own text. The name and nonce stay saved for the next attempt.
TEST_F(ManagerTest, ProfileEnrolmentRefusalsSayWhatWasRefused) {
  const std::string boot = core_.IssueBootstrapKey();
  Identity first = Fresh();
  first.Name = "C02XK1ABJGH5";
  auto holder = NewManager(first, boot);
  ASSERT_TRUE(holder->Ready(ctx_, clock_.now).ready);

  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"name in use", [] {},
       "VEXA refused the agent name \"C02XK1ABJGH5\" (HTTP 409): an agent of that name is already enrolled in "
       "this enrolment profile; revoke that agent at VEXA or enrol this Mac under another name; retrying in 1h0m0s"},
      {"key revoked", [&] { core_.RevokeBootstrapKey(boot); },
       "VEXA refused the credential request (HTTP 401); retrying in 1h0m0s. If the bootstrap key was revoked or "
       "expired, deploy a new one"},
  };
  for (const auto& c : cases) {
    c.arrange();
    Identity again = Fresh();
    again.Name = "C02XK1ABJGH5";
    auto m = NewManager(again, boot);
    auto r = m->Ready(ctx_, clock_.now);
    EXPECT_FALSE(r.ready) << c.label;
    ASSERT_TRUE(r.error) << c.label;
    EXPECT_EQ(r.error->message(), c.error) << c.label;
    EXPECT_EQ(m->identity().NextAttempt, clock_.now + hours(1)) << c.label;
    EXPECT_EQ(m->identity().Name, "C02XK1ABJGH5") << c.label;
    EXPECT_EQ(m->identity().EnrollmentNonce.size(), 43u) << c.label;
  }

  // Unreachable: the transport's own words, a short back-off.
  DownClient down;
  Identity id = Fresh();
  id.Name = "C02XK1ABJGH6";
  Manager m(store_, id, down, "a", [boot]() -> base::Result<std::string> { return boot; }, clock_,
            [] { return milliseconds(0); });
  auto r = m.Ready(ctx_, clock_.now);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message().find("VEXA refused"), std::string::npos) << r.error->message();
  EXPECT_EQ(m.identity().NextAttempt, clock_.now + seconds(2));

  // Once the agent holding the name is revoked, another Mac may take the name (with a key that is not).
  core_.Revoke(holder->identity().AgentID);
  Identity successor = Fresh();
  successor.Name = "C02XK1ABJGH5";
  auto r2 = NewManager(successor, core_.IssueBootstrapKey(boot.substr(3, 36)))->Ready(ctx_, clock_.now);
  EXPECT_TRUE(r2.ready) << (r2.error ? r2.error->message() : "");
}

TEST(Open, CreatesLoadsAndRefuses) {
  const std::string dir = vexa::testing::MakeProtectedDir("vexa-test-");
  if (dir.empty()) GTEST_SKIP() << vexa::testing::ProtectedDirUnavailable();
  FileStore store(dir);
  auto created = Open(store, kEndpoint, "mac-1");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->Name, "mac-1");
  EXPECT_EQ(created->PrivateKey.size(), 43u);
  EXPECT_EQ(*store.Load(), *created);
  std::ifstream in(dir + "/identity.json");
  std::string before((std::istreambuf_iterator<char>(in)), {});

  EXPECT_EQ(*Open(store, kEndpoint, ""), *created);
  EXPECT_EQ(Open(store, "https://other/v1/otlp/logs", "").error().message(),
            "identity belongs to a different VEXA endpoint");
  EXPECT_EQ(Open(store, kEndpoint, "mac-2").error().message(),
            "identity belongs to a different agent name");
  std::ifstream again(dir + "/identity.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), before);

  // An identity that never enrolled and has no name takes the one it is opened with; an enrolled one
  // keeps what the service knows it by.
  ASSERT_TRUE(std::filesystem::remove(dir + "/identity.json"));
  ASSERT_TRUE(Open(store, kEndpoint, ""));
  auto named = Open(store, kEndpoint, "mac-3");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->Name, "mac-3");
  EXPECT_EQ(store.Load()->Name, "mac-3");
  Identity enrolled = *named;
  enrolled.Name.clear();
  enrolled.AgentID = "11111111-2222-4333-8444-555555555555";
  enrolled.KeyID = "placeholder";  // Validate refuses it: nothing may be saved on the way
  ASSERT_TRUE(store.Save(enrolled));
  EXPECT_FALSE(Open(store, kEndpoint, "mac-3"));
  EXPECT_EQ(store.Load()->Name, "");

  auto missing_dir = Open(FileStore(dir + "/missing"), kEndpoint, "");
  ASSERT_FALSE(missing_dir);
  EXPECT_NE(base::As<PersistenceError>(missing_dir.error()), nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexa::agentauth
