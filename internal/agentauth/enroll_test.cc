#include "internal/agentauth/enroll.h"

#include <gtest/gtest.h>

#include "internal/agentauth/errors.h"
#include "internal/agentauth/protocol_test_util.h"
#include "internal/base/json.h"
#include "internal/crypto/ed25519.h"
#include "internal/ueu/key_id.h"
#include "internal/ueu/seal.h"

namespace vexa::agentauth {
namespace {

using base::Bytes;
using nlohmann::json;
using testing::Fault;

class EnrolTLS : public ServiceTest {};

TEST_F(EnrolTLS, CodeEnrolmentSendsNoNameOrNonce) {
  id_.Name = "mac-1";
  id_.EnrollmentNonce = std::string(43, 'n');
  std::string code = core().IssueCode();
  auto e = Enroll(ctx_, *client_, id_, "  " + code + "\n", "agent/1", Now());
  ASSERT_TRUE(e) << e.error().message();
  auto seen = core().received();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/v1/agents/server-key");
  EXPECT_EQ(seen[1].path, "/v1/agents/enroll");
  EXPECT_EQ(seen[1].operation, "enroll");
  json body = *base::ParseJson(seen[1].body);
  EXPECT_FALSE(body.contains("name"));
  EXPECT_FALSE(body.contains("nonce"));
  EXPECT_EQ(body["credential"], code);
  EXPECT_TRUE(body["created"].is_number_integer());
  EXPECT_EQ(body["proof"].get<std::string>().size(), 86u);
  EXPECT_EQ(e->server_key.Identity, core().Fingerprint());

  // The proof covers the credential's digest, not the credential, name or nonce.
  json msg = enrolProofMessage(body["created"], credentialDigest(code),
                               body["proof_nonce"].get<std::string>(),
                               body["public_key"].get<std::string>());
  EXPECT_EQ(msg.size(), 5u);
  Identity enrolled = id_;
  enrolled.Name.clear();
  ASSERT_TRUE(enrolled.Accept(e->grant, id_.PrivateKey, Now()));
  EXPECT_EQ(enrolled.AgentID, seen[1].agent_id);
  EXPECT_TRUE(enrolled.EnrollmentNonce.empty());

  // The code is used up.
  auto again = Enroll(ctx_, *client_, *New(service_->Endpoint()), code, "a", Now());
  ASSERT_FALSE(again);
  EXPECT_EQ(base::As<HTTPError>(again.error())->Status, 401);
}

TEST_F(EnrolTLS, BootstrapKeyNeedsNameAndNonce) {
  std::string boot = core().IssueBootstrapKey();
  auto e = Enroll(ctx_, *client_, id_, boot, "a", Now());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "profile enrolment needs a valid name and saved nonce");
  auto seen = core().received();
  ASSERT_EQ(seen.size(), 1u);  // the key was fetched and verified, nothing enrolled
  EXPECT_EQ(seen[0].path, "/v1/agents/server-key");

  id_.Name = "mac-2";
  id_.EnrollmentNonce = *NewSecret();
  auto ok = Enroll(ctx_, *client_, id_, boot, "a", Now());
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_TRUE(id_.Accept(ok->grant, id_.PrivateKey, Now()));
  EXPECT_EQ(id_.Name, "mac-2");
  EXPECT_EQ(id_.ProfileID, boot.substr(3, 36));
}

TEST_F(EnrolTLS, ForeignCredentialIsRefusedBeforeAnythingIsSent) {
  auto e = Enroll(ctx_, *client_, id_, core().ForeignCode(), "a", Now());
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("does not match the fingerprint"), std::string::npos);
  EXPECT_EQ(core().received().size(), 1u);
}

TEST_F(EnrolTLS, RenewalTakesTheNewKey) {
  EnrolIdentity();
  size_t before = core().received().size();
  auto none = Renew(ctx_, *client_, id_, "a", Now());
  EXPECT_EQ(none.error->message(), "no pending renewal");
  EXPECT_EQ(core().received().size(), before);

  id_.RenewalNonce = *NewSecret();
  id_.RenewalKey = *NewSecret();
  const std::string old_key_id = id_.KeyID;
  auto r = Renew(ctx_, *client_, id_, "a", Now());
  ASSERT_TRUE(r.ok()) << r.error->message();
  Identity next = id_;
  ASSERT_TRUE(next.Accept(r.grant, id_.RenewalKey, Now()));
  EXPECT_NE(next.KeyID, old_key_id);
  EXPECT_EQ(next.PrivateKey, id_.RenewalKey);
  EXPECT_TRUE(next.RenewalNonce.empty() && next.RenewalKey.empty());
  auto seen = core().received().back();
  EXPECT_TRUE(seen.signature_ok);
  EXPECT_EQ(seen.operation, "renew");

  // The grant was lost on the way: the same renewal, signed with the old key, gets the same grant.
  auto repeat = Renew(ctx_, *client_, id_, "a", Now());
  ASSERT_TRUE(repeat.ok()) << repeat.error->message();
  EXPECT_EQ(repeat.grant.KeyID, next.KeyID);
  // The old key signs nothing else any more.
  Outcome old_key = Post(ctx_, *client_, service_->BaseURL() + "/v1/agents/heartbeat", "heartbeat",
                         "{}", id_, "a", Now());
  ASSERT_FALSE(old_key.ok());
  EXPECT_EQ(base::As<HTTPError>(*old_key.error)->Status, 401);

  // The new key signs from now on; a revoked agent is refused for good.
  EXPECT_TRUE(Post(ctx_, *client_, service_->BaseURL() + "/v1/agents/heartbeat", "heartbeat", "{}",
                   next, "a", Now())
                  .ok());
  core().Revoke(next.AgentID);
  next.RenewalNonce = *NewSecret();
  next.RenewalKey = *NewSecret();
  auto revoked = Renew(ctx_, *client_, next, "a", Now());
  ASSERT_FALSE(revoked.ok());
  const auto* h = base::As<HTTPError>(*revoked.error);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->Permanent());
}

std::vector<ueu::Sealed> SealBatch(ueu::Chain& chain, int n, base::Time now) {
  std::vector<ueu::Sealed> batch;
  for (int i = 0; i < n; ++i) {
    json envelope = {{"evidence_id", "ev-" + std::to_string(chain.Sequence + 1)},
                     {"event_type", "endpoint.disk_encryption.observed"},
                     {"event_time", base::FormatRFC3339Millis(now)},
                     {"event", {{"outcome", "success"}}}};
    auto s = ueu::Seal(envelope, "agent", chain, now);
    EXPECT_TRUE(s);
    batch.push_back(*s);
  }
  return batch;
}

TEST_F(EnrolTLS, SignedBatchIsVerifiedByTheService) {
  EnrolIdentity();
  ueu::Chain chain;
  const std::string url = service_->Endpoint();
  for (int round = 0; round < 2; ++round) {
    auto payload = SignedBatch(id_, "vexa-posture", "1.0", SealBatch(chain, 64, Now()), Now());
    ASSERT_TRUE(payload) << payload.error().message();
    Outcome o = Post(ctx_, *client_, url, "otlp-logs", *payload, id_, "a", Now());
    ASSERT_TRUE(o.ok()) << o.error->message();
    EXPECT_EQ(o.response.Body, "{}");
  }
  auto batches = core().batches();
  ASSERT_EQ(batches.size(), 2u);
  for (const auto& b : batches) {
    EXPECT_TRUE(b.manifest_ok && b.envelopes_ok) << b.note;
    EXPECT_EQ(b.records, 64u);
  }
  EXPECT_EQ(batches[1].evidence_ids.front(), "ev-65");

  // A gap in the chain is rejected in part: the answer is still sealed and trusted.
  ueu::Chain gap = chain;
  gap.Sequence += 5;
  auto payload = SignedBatch(id_, "vexa-posture", "1.0", SealBatch(gap, 2, Now()), Now());
  Outcome o = Post(ctx_, *client_, url, "otlp-logs", *payload, id_, "a", Now());
  ASSERT_TRUE(o.ok());
  EXPECT_NE(o.response.Body.find("rejectedLogRecords"), std::string::npos);
  EXPECT_FALSE(core().batches().back().envelopes_ok);

  Identity fresh = *New(service_->Endpoint());
  EXPECT_EQ(SignedBatch(fresh, "s", "v", {}, Now()).error().message(), "agent is not enrolled");
}

// A service that processes a request and then closes the kept connection without answering may have
// acted on it: the request is never sent a second time, on any route, and the exchange fails as a
// transport failure for the caller's own back-off to handle.
TEST_F(EnrolTLS, RequestOnADroppedKeptConnectionIsNotSentAgain) {
  auto drop = [&](const std::string& path) {
    Fault f;
    f.kind = Fault::Kind::kDrop;
    f.path = path;
    core().InjectFault(f);
  };
  auto copies = [&](const std::string& path) {
    int n = 0;
    for (const auto& r : core().received()) n += r.path == path ? 1 : 0;
    return n;
  };
  const std::string heartbeat_url = service_->BaseURL() + "/v1/agents/heartbeat";
  constexpr const char* kFailed = "request failed (network/TLS)";

  // Enrolment: the server-key fetch leaves the connection that then carries the enrolment request.
  drop("/v1/agents/enroll");
  auto e = Enroll(ctx_, *client_, id_, core().IssueCode(), "a", Now());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), kFailed);
  EXPECT_EQ(copies("/v1/agents/enroll"), 1);
  EXPECT_EQ(core().received().back().note, "injected drop");

  EnrolIdentity();
  // Each of the signed routes, each time on the connection kept from the exchange before.
  ueu::Chain chain;
  auto batch = SignedBatch(id_, "vexa-posture", "1.0", SealBatch(chain, 2, Now()), Now());
  ASSERT_TRUE(batch) << batch.error().message();
  struct Route {
    std::string path, url, operation, body;
  };
  for (const Route& r : {Route{"/v1/agents/heartbeat", heartbeat_url, "heartbeat", R"({"queued":0})"},
                         Route{"/v1/otlp/logs", service_->Endpoint(), "otlp-logs", *batch}}) {
    SCOPED_TRACE(r.operation);
    ASSERT_TRUE(Post(ctx_, *client_, heartbeat_url, "heartbeat", "{}", id_, "a", Now()).ok());
    drop(r.path);
    const int before = copies(r.path);
    Outcome o = Post(ctx_, *client_, r.url, r.operation, r.body, id_, "a", Now());
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error->message(), kFailed);
    EXPECT_EQ(o.response.Status, 0);
    EXPECT_EQ(copies(r.path), before + 1);
  }
  EXPECT_EQ(core().batches().size(), 1u);

  // Renewal: the service took the new key once; no second, replayed copy follows.
  ASSERT_TRUE(Post(ctx_, *client_, heartbeat_url, "heartbeat", "{}", id_, "a", Now()).ok());
  id_.RenewalNonce = *NewSecret();
  id_.RenewalKey = *NewSecret();
  drop("/v1/agents/renew");
  auto renewed = Renew(ctx_, *client_, id_, "a", Now());
  ASSERT_FALSE(renewed.ok());
  EXPECT_EQ(renewed.error->message(), kFailed);
  EXPECT_EQ(copies("/v1/agents/renew"), 1);

  // The next exchange opens a fresh connection and goes through: the repeated renewal gets its grant.
  auto again = Renew(ctx_, *client_, id_, "a", Now());
  ASSERT_TRUE(again.ok()) << again.error->message();
  EXPECT_EQ(copies("/v1/agents/renew"), 2);
}

// Accept runs without a network.
TEST(Accept, Rules) {
  const base::Time now = *base::ParseRFC3339("2026-03-01T00:00:00Z");
  const std::string agent = "11111111-2222-4333-8444-555555555555";
  const std::string key = base::Base64URL(Bytes(32, 8));
  const Bytes pub = *crypto::Ed25519PublicKey(Bytes(32, 8));
  auto good = [&] {
    Grant g;
    g.Agent.ID = agent;
    g.Agent.Name = "mac";
    g.Agent.ExpiresAt = "2026-03-31T00:00:00Z";
    g.Agent.Enabled = true;
    g.KeyID = ueu::KeyID(agent, pub);
    g.Subject.Type = "pairwise";
    return g;
  };
  struct Case {
    const char* name;
    std::function<void(Grant&, Identity&)> change;
    const char* error;
  };
  Case cases[] = {
      {"expires now", [&](Grant& g, Identity&) { g.Agent.ExpiresAt = "2026-03-01T00:00:00Z"; },
       "enrolment response is not usable"},
      {"expired", [&](Grant& g, Identity&) { g.Agent.ExpiresAt = "2026-02-01T00:00:00Z"; },
       "enrolment response is not usable"},
      {"not a time", [&](Grant& g, Identity&) { g.Agent.ExpiresAt = "soon"; },
       "enrolment response is not usable"},
      {"disabled", [&](Grant& g, Identity&) { g.Agent.Enabled = false; },
       "enrolment response is not usable"},
      {"key id of another key",
       [&](Grant& g, Identity&) { g.KeyID = ueu::KeyID(agent, Bytes(32, 1)); },
       "VEXA bound a different key"},
      {"another agent",
       [&](Grant&, Identity& id) { id.AgentID = "99999999-2222-4333-8444-555555555555"; },
       "enrolment response names a different agent"},
      {"another name", [&](Grant&, Identity& id) { id.Name = "other"; },
       "enrolment response names a different agent"},
      {"bad ceiling", [&](Grant& g, Identity&) { g.Ceiling = "everything"; },
       "evidence_mode must be events, events_with_lines or all_lines"},
      {"public key of 31 bytes",
       [&](Grant& g, Identity&) {
         g.Subject.Type = "public";
         g.Subject.Key = base::Base64URL(Bytes(31, 1));
       },
       "public subject key missing"},
      {"Pairwise", [&](Grant& g, Identity&) { g.Subject.Type = "Pairwise"; }, "unknown subject type"},
  };
  for (const auto& c : cases) {
    Grant g = good();
    Identity id = *New("https://e/v1/otlp/logs");
    c.change(g, id);
    Identity before = id;
    auto r = id.Accept(g, key, now);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(id, before) << c.name;
  }
  EXPECT_EQ(New("x")->Accept(good(), "bad", now).error().message(), "invalid private key");

  struct Lifetime {
    std::chrono::hours life;
    base::Duration before_expiry;
  } lifetimes[] = {
      {std::chrono::hours(24 * 30), std::chrono::hours(24 * 6)},
      {std::chrono::hours(24 * 90), std::chrono::hours(24 * 7)},
      {std::chrono::hours(24), std::chrono::hours(4) + std::chrono::minutes(48)},
  };
  for (const auto& l : lifetimes) {
    Grant g = good();
    g.Agent.ExpiresAt = base::FormatRFC3339Nano(now + l.life);
    Identity id = *New("x");
    id.RenewalNonce = "n";
    id.Blocked = "blocked";
    id.Failures = 5;
    id.NextAttempt = now;
    ASSERT_TRUE(id.Accept(g, key, now));
    EXPECT_EQ(id.ExpiresAt - id.RenewAt, l.before_expiry);
    EXPECT_TRUE(id.RenewalNonce.empty() && id.Blocked.empty());
    EXPECT_EQ(id.Failures, 0);
    EXPECT_TRUE(IsZero(id.NextAttempt));
    EXPECT_EQ(id.PrivateKey, key);
  }
}

TEST(Grant, Decoding) {
  auto g = DecodeGrant(R"({"agent":{"id":"a","enabled":true,"x":1},"key_id":"k","other":[]})");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Agent.ID, "a");
  EXPECT_TRUE(g->Agent.Enabled);
  EXPECT_EQ(g->KeyID, "k");
  for (const char* bad : {R"({"agent":{"enabled":"yes"}})", R"({"agent":[]})", R"({"key_id":1})",
                          "[]", "{} x"}) {
    EXPECT_FALSE(DecodeGrant(bad)) << bad;
  }
}

}  // namespace
}  // namespace vexa::agentauth
