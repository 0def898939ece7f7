#include "internal/agentauth/identity.h"

#include <gtest/gtest.h>

#include "internal/agentauth/credential.h"
#include "internal/agentauth/errors.h"
#include "internal/agentauth/server_key.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/xwing.h"
#include "internal/ueu/key_id.h"
#include "internal/ueu/mode.h"

namespace vexa::agentauth {
namespace {

using base::Bytes;

const std::string kAgent = "0a1b2c3d-0000-4000-8000-00000000abcd";

base::Time At(const char* text) { return *base::ParseRFC3339(text); }

ServerKey PinnedKey() {
  Bytes id_seed(32, 7);
  Bytes id_pub = *crypto::Ed25519PublicKey(id_seed);
  Bytes enc_pub = *crypto::XWingPublicKey(Bytes(32, 9));
  ServerKey k;
  k.Identity = Fingerprint(id_pub);
  k.IdentityKey = base::Base64URL(id_pub);
  k.EncryptionKey = EncryptionKeyID(enc_pub);
  k.PublicKey = base::Base64URL(enc_pub);
  k.NotAfter = At("2030-01-01T00:00:00Z");
  return k;
}

Identity Enrolled() {
  Identity id;
  id.Endpoint = "https://vexa.example/v1/otlp/logs";
  id.PrivateKey = base::Base64URL(Bytes(32, 1));
  id.PairwiseKey = base::Base64URL(Bytes(32, 2));
  id.AgentID = kAgent;
  id.KeyID = ueu::KeyID(kAgent, *crypto::Ed25519PublicKey(Bytes(32, 1)));
  id.ExpiresAt = At("2029-01-01T00:00:00Z");
  id.SubjectType = "pairwise";
  id.Server = PinnedKey();
  return id;
}

TEST(Credential, ReadCredentialAndFingerprint) {
  const std::string id36 = "0123abcd-0000-4000-8000-0123456789ab";
  const std::string secret(43, 'A');
  const std::string fp = "abcdefghijklmnopqrstuv";
  const std::string code = "vc_" + id36 + "." + secret + "." + fp;
  const std::string boot = "vb_" + id36 + "." + secret + "." + fp;

  EXPECT_EQ(*ReadCredential(" \n" + code + "\r\n"), code);
  EXPECT_EQ(*CredentialFingerprint(code), fp);
  EXPECT_EQ(*CredentialFingerprint(boot), fp);
  EXPECT_EQ(BootstrapProfile(boot), id36);
  EXPECT_EQ(BootstrapProfile(code), "");

  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"vc_" + id36 + "." + secret,
       "this enrolment code or bootstrap key was issued by a VEXA release without end-to-end "
       "encryption; issue a new one"},
      {"vc_0123ABCD-0000-4000-8000-0123456789ab." + secret,
       "invalid enrolment code or bootstrap key"},
      {"vx_" + id36 + "." + secret + "." + fp, "invalid enrolment code or bootstrap key"},
      {"", "invalid enrolment code or bootstrap key"},
  };
  for (const auto& c : cases) {
    auto r = ReadCredential(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  EXPECT_EQ(CredentialFingerprint("vc_x").error().message(), "not an enrolment code or bootstrap key");
}

TEST(Identity, SeedAndNew) {
  EXPECT_TRUE(seed(base::Base64URL(Bytes(32, 3))));
  for (std::string bad : {base::Base64URL(Bytes(33, 3)), base::Base64URL(Bytes(32, 3)) + "=",
                          std::string(""), std::string(43, '*')}) {
    auto r = seed(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid private key");
  }
  auto a = New("https://x/v1/otlp/logs");
  auto b = New("https://x/v1/otlp/logs");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->PrivateKey.size(), 43u);
  EXPECT_NE(a->PrivateKey, b->PrivateKey);
  EXPECT_NE(a->PrivateKey, a->PairwiseKey);
  EXPECT_FALSE(a->Enrolled());
  EXPECT_TRUE(a->Validate());
}

TEST(Identity, ValidateRules) {
  struct Case {
    const char* name;
    void (*change)(Identity&);
    const char* error;  // nullptr: valid
  } cases[] = {
      {"valid", [](Identity&) {}, nullptr},
      {"bad private key", [](Identity& i) { i.PrivateKey += "A"; }, "invalid private key"},
      {"bad pairwise key", [](Identity& i) { i.PairwiseKey = "x"; }, "invalid pairwise subject key"},
      {"key id of another agent",
       [](Identity& i) {
         i.KeyID = ueu::KeyID("ffffffff-0000-4000-8000-00000000abcd",
                              *crypto::Ed25519PublicKey(Bytes(32, 1)));
       },
       "invalid enrolled identity"},
      {"agent id pattern", [](Identity& i) { i.AgentID = "NOT-AN-ID"; }, "invalid enrolled identity"},
      {"no expiry", [](Identity& i) { i.ExpiresAt = kZeroTime; }, "invalid enrolled identity"},
      {"bad ceiling", [](Identity& i) { i.Ceiling = "Events"; },
       "evidence_mode must be events, events_with_lines or all_lines"},
      {"bad subject type", [](Identity& i) { i.SubjectType = "Pairwise"; }, "invalid subject type"},
      {"no pinned identity", [](Identity& i) { i.Server = ServerKey(); },
       "identity predates end-to-end encryption; purge the state directory and enrol again with a "
       "new code"},
      {"identity of another key",
       [](Identity& i) { i.Server.Identity = Fingerprint(Bytes(32, 5)); },
       "saved VEXA identity key does not match its fingerprint"},
      {"encryption key without expiry", [](Identity& i) { i.Server.NotAfter = kZeroTime; },
       "saved VEXA encryption key is invalid"},
      {"short encryption key", [](Identity& i) { i.Server.PublicKey = "AAAA"; },
       "saved VEXA encryption key is invalid"},
      {"identity pinned, no encryption key",
       [](Identity& i) {
         i.Server.EncryptionKey.clear();
         i.Server.PublicKey.clear();
         i.Server.NotAfter = kZeroTime;
       },
       nullptr},
      {"bad renewal nonce", [](Identity& i) { i.RenewalNonce = "short"; }, "invalid pending renewal"},
      {"bad renewal key",
       [](Identity& i) {
         i.RenewalNonce = std::string(43, 'n');
         i.RenewalKey = "bad";
       },
       "invalid pending renewal key"},
      {"bad enrolment nonce", [](Identity& i) { i.EnrollmentNonce = "x"; },
       "invalid pending enrolment"},
  };
  for (const auto& c : cases) {
    Identity id = Enrolled();
    c.change(id);
    auto r = id.Validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
  // A not enrolled identity needs no pinned service identity.
  Identity fresh = Enrolled();
  fresh.AgentID.clear();
  fresh.KeyID.clear();
  fresh.Server = ServerKey();
  EXPECT_TRUE(fresh.Validate());
}

TEST(Identity, SubjectUsableAndPublic) {
  Identity id = Enrolled();
  id.SubjectType = "public";
  EXPECT_EQ(id.Subject().error().message(), "subject key unavailable");
  id.SubjectKey = base::Base64URL(Bytes(32, 4));
  EXPECT_EQ(id.Subject()->Key, Bytes(32, 4));
  id.SubjectType = "";
  EXPECT_EQ(id.Subject()->Key, Bytes(32, 2));
  id.PairwiseKey = base::Base64URL(Bytes(31, 2));
  EXPECT_EQ(id.Subject().error().message(), "subject key unavailable");

  ServerKey k = PinnedKey();
  EXPECT_TRUE(k.Usable(k.NotAfter - std::chrono::nanoseconds(1)));
  EXPECT_FALSE(k.Usable(k.NotAfter));
  k.EncryptionKey.clear();
  EXPECT_FALSE(k.Usable(At("2020-01-01T00:00:00Z")));
  k.PublicKey = base::Base64URL(Bytes(1215, 1));
  EXPECT_EQ(k.Public().error().message(), "invalid encryption key");
}

TEST(Identity, FileFormRoundTripsInFieldOrder) {
  Identity id;
  id.Endpoint = "https://e/v1/otlp/logs";
  id.PrivateKey = "p";
  id.PairwiseKey = "w";
  auto text = EncodeIdentity(id);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"endpoint":"https://e/v1/otlp/logs","private_key":"p","expires_at":"0001-01-01T00:00:00Z",)"
            R"("renew_at":"0001-01-01T00:00:00Z","pairwise_key":"w","next_attempt":"0001-01-01T00:00:00Z",)"
            R"("server":{"identity":"","identity_key":"","encryption_key_id":"","encryption_public_key":"",)"
            R"("not_after":"0001-01-01T00:00:00Z"}})");
  Identity full = Enrolled();
  full.Name = "mac-1";
  full.Failures = 3;
  full.NextAttempt = At("2026-01-01T10:00:00.5Z");
  auto back = DecodeIdentity(*EncodeIdentity(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);

  // Unknown members are ignored; wrong types and trailing text are refused.
  EXPECT_TRUE(DecodeIdentity(R"({"endpoint":"x","unknown":[1,2]})"));
  for (const char* bad : {R"({"failures":"1"})", R"({"failures":1.5})", R"({"expires_at":"soon"})",
                          R"({"server":[]})", R"({} {})", "[]", ""}) {
    auto r = DecodeIdentity(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid private identity; restore a backup or re-enrol");
  }
}

TEST(Errors, RetryAfter) {
  base::Time now = At("2026-01-01T10:00:00Z");
  struct Case {
    std::string value;
    base::Duration want;
  } cases[] = {
      {"", base::Duration(0)},
      {"0", base::Duration(0)},
      {"-5", base::Duration(0)},
      {"120", std::chrono::seconds(120)},
      {"1.5", std::chrono::milliseconds(1500)},
      {"+2", std::chrono::seconds(2)},
      {"7200", std::chrono::hours(1)},
      {"1e3", base::Duration(0)},
      {"soon", base::Duration(0)},
      {"Thu, 01 Jan 2026 09:00:00 GMT", base::Duration(0)},
      {"Thu, 01 Jan 2026 10:00:30 GMT", std::chrono::seconds(30)},
      {"Thursday, 01-Jan-26 10:01:00 GMT", std::chrono::seconds(60)},
      {"Thu Jan  1 10:02:00 2026", std::chrono::seconds(120)},
      {"Thu, 01 Jan 2026 12:00:00 GMT", std::chrono::hours(1)},
  };
  for (const auto& c : cases) EXPECT_EQ(RetryAfter(c.value, now), c.want) << c.value;
}

TEST(Errors, KindsAndTexts) {
  for (int s : {400, 401, 403, 404, 499}) EXPECT_TRUE(HTTPError(s, {}).Permanent()) << s;
  for (int s : {408, 421, 429, 500, 503}) EXPECT_FALSE(HTTPError(s, {}).Permanent()) << s;
  EXPECT_EQ(MakeHTTPError(503, {}).message(), "VEXA returned HTTP 503");
  base::Error wrapped = base::Error::Prefix("posting: ", MakeHTTPError(421, {}));
  EXPECT_TRUE(NeedsKeyRefresh(wrapped));
  EXPECT_FALSE(NeedsKeyRefresh(MakeHTTPError(400, {})));
  EXPECT_TRUE(NeedsKeyRefresh(MakeKeyRefreshNeeded("no current encryption key")));
  EXPECT_EQ(MakeKeyRefreshNeeded("no current encryption key").message(),
            "VEXA encryption key refresh needed: no current encryption key");
  EXPECT_EQ(MakeUntrustedResponse("not sealed").message(),
            "VEXA's response could not be verified (not sealed); nothing was changed");
  base::Error p = MakePersistenceError(base::Error("disk full"));
  EXPECT_EQ(p.message(), "cannot persist private identity: disk full");
  EXPECT_EQ(p.cause()->message(), "disk full");
}

TEST(Errors, ParseTime) {
  EXPECT_EQ(*ParseTime("2026-01-01T10:00:00Z"), At("2026-01-01T10:00:00Z"));
  EXPECT_EQ(*ParseTime("2026-01-01T10:00:00.5"), At("2026-01-01T10:00:00.5Z"));
  EXPECT_EQ(*ParseTime("2026-01-01T11:00:00+01:00"), At("2026-01-01T10:00:00Z"));
  EXPECT_FALSE(ParseTime("2026-01-01"));
}

}  // namespace
}  // namespace vexa::agentauth
