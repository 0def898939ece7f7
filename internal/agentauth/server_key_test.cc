#include "internal/agentauth/server_key.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/xwing.h"
#include "internal/ueu/canonical.h"

namespace vexa::agentauth {
namespace {

using base::Bytes;
using nlohmann::json;

const base::Time kNow = *base::ParseRFC3339("2026-06-01T00:00:00Z");
const char* kWrongIdentity =
    "VEXA's identity key does not match the fingerprint in the enrolment credential; this is not the "
    "VEXA that issued it, or VEXA's identity was replaced and the agent must enrol again";

struct Doc {
  Bytes seed = Bytes(32, 11);
  Bytes pub = *crypto::Ed25519PublicKey(Bytes(32, 11));
  Bytes enc = *crypto::XWingPublicKey(Bytes(32, 12));
  json statement;
  json identity;

  Doc() {
    statement = {{"aead", "AES-256-GCM"},
                 {"context", "vexa-agent-encryption-key-v1"},
                 {"identity", Fingerprint(pub)},
                 {"issued_at", "2026-05-01T00:00:00Z"},
                 {"kdf", "HKDF-SHA256"},
                 {"kem", "MLKEM768-X25519"},
                 {"key_id", EncryptionKeyID(enc)},
                 {"not_after", "2026-07-01T00:00:00.25Z"},
                 {"public_key", base::Base64URL(enc)}};
    identity = {{"algorithm", "ed25519"},
                {"fingerprint", Fingerprint(pub)},
                {"public_key", base::Base64URL(pub)}};
  }
  std::string Signature() const {
    return base::Base64URL(*crypto::Ed25519Sign(seed, *ueu::Canonical(statement)));
  }
  json Build(const std::string& sig) const {
    return json{{"identity", identity}, {"encryption_key", statement}, {"signature", sig}};
  }
  std::string Text() const { return Build(Signature()).dump(); }
  std::string Pinned() const { return Fingerprint(pub); }
};

TEST(VerifyServerKey, AcceptsAndKeepsTextsAsSent) {
  Doc d;
  auto k = VerifyServerKey(d.Text(), d.Pinned(), kNow);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->Identity, d.Pinned());
  EXPECT_EQ(k->IdentityKey, base::Base64URL(d.pub));
  EXPECT_EQ(k->EncryptionKey, EncryptionKeyID(d.enc));
  EXPECT_EQ(k->PublicKey, base::Base64URL(d.enc));
  EXPECT_EQ(k->NotAfter, *base::ParseRFC3339("2026-07-01T00:00:00.25Z"));
  EXPECT_TRUE(k->Validate());
}

TEST(VerifyServerKey, RefusalsInOrder) {
  struct Case {
    const char* name;
    // Changes the document; `resign` signs the statement again after the change.
    std::function<void(Doc&)> change;
    bool resign;
    std::string error;
  };
  Case cases[] = {
      {"tenth statement member", [](Doc& d) { d.statement["extra"] = "x"; }, true,
       "invalid encryption key statement"},
      {"issued_at a number", [](Doc& d) { d.statement["issued_at"] = 5; }, true,
       "invalid encryption key statement"},
      {"extra identity member", [](Doc& d) { d.identity["x"] = "y"; }, true,
       "invalid server-key document"},
      {"algorithm case", [](Doc& d) { d.identity["algorithm"] = "Ed25519"; }, true,
       "invalid VEXA identity key"},
      {"fingerprint member differs",
       [](Doc& d) { d.identity["fingerprint"] = "abcdefghijklmnopqrstuv"; }, true, kWrongIdentity},
      {"signed by another identity key",
       [](Doc& d) {
         d.seed = Bytes(32, 13);
         d.pub = *crypto::Ed25519PublicKey(d.seed);
         d.identity["public_key"] = base::Base64URL(d.pub);
         d.identity["fingerprint"] = Fingerprint(d.pub);
       },
       true, kWrongIdentity},
      {"statement changed after signing", [](Doc& d) { d.statement["issued_at"] = "later"; }, false,
       "VEXA's encryption key is not signed by its identity key"},
      {"another KEM, correctly signed", [](Doc& d) { d.statement["kem"] = "X25519"; }, true,
       "unsupported encryption key statement"},
      {"another KEM, not signed", [](Doc& d) { d.statement["kem"] = "X25519"; }, false,
       "VEXA's encryption key is not signed by its identity key"},
      {"upper-case key id",
       [](Doc& d) {
         std::string id = d.statement["key_id"];
         for (char& c : id) c = static_cast<char>(std::toupper(c));
         d.statement["key_id"] = id;
       },
       true, "invalid encryption key"},
      {"bad expiry", [](Doc& d) { d.statement["not_after"] = "July"; }, true,
       "invalid encryption key expiry"},
      {"expires now", [](Doc& d) { d.statement["not_after"] = "2026-06-01T00:00:00Z"; }, true,
       "VEXA's encryption key has expired; check this machine's clock"},
  };
  for (const auto& c : cases) {
    Doc d;
    std::string sig = d.Signature();
    c.change(d);
    if (c.resign) sig = d.Signature();
    std::string pinned = c.name == std::string("signed by another identity key") ? Doc().Pinned()
                                                                                  : d.Pinned();
    if (c.name == std::string("fingerprint member differs")) pinned = d.Pinned();
    auto r = VerifyServerKey(d.Build(sig).dump(), pinned, kNow);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  Doc d;
  json extra = d.Build(d.Signature());
  extra["more"] = 1;
  EXPECT_EQ(VerifyServerKey(extra.dump(), d.Pinned(), kNow).error().message(),
            "invalid server-key document");
  EXPECT_EQ(VerifyServerKey(d.Text() + "x", d.Pinned(), kNow).error().message(),
            "invalid server-key document");
  EXPECT_EQ(VerifyServerKey(d.Text(), "short", kNow).error().message(), kWrongIdentity);
}

}  // namespace
}  // namespace vexa::agentauth
