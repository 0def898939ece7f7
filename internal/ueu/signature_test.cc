#include "internal/ueu/signature.h"

#include <gtest/gtest.h>

#include <functional>
#include <openssl/evp.h>

#include "internal/base/json.h"
#include "internal/ueu/key_id.h"
#include "internal/ueu/mode.h"
#include "internal/ueu/testdata/keys.h"

namespace vexa::ueu {
namespace {

using testdata::kAgentID;
using testdata::PublicKey;
using testdata::Seed;

// Verifies with OpenSSL directly, independent of the crypto wrappers used for signing.
bool OpenSSLVerify(const base::Bytes& pub, std::string_view msg, const base::Bytes& sig) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

const base::Time kNow = base::FromUnixNano(1790856000123000000);  // 2026-10-01T12:00:00.123Z

Headers Prepared() {
  return Headers{{"content-type", "application/vnd.vexa.sealed"},
                 {"VEXA-ENCRYPTION-KEY", "0123456789abcdef"},
                 {"Accept", "application/vnd.vexa.sealed-response"}};
}

std::string KeyIDForTest() { return KeyID(kAgentID, PublicKey()); }

// Rebuilds the signature base the way a verifier does: from the method and the request's headers.
std::string VerifierBase(std::string_view method, const Headers& h) {
  std::string input = h.Value("Signature-Input");
  EXPECT_EQ(input.rfind("vexa=", 0), 0u);
  return SignatureBase(method, h.Value("Vexa-Agent-Operation"), h.Value("Vexa-Encryption-Key"),
                       h.Value("Content-Digest"), h.Value("Content-Type"), input.substr(5));
}

base::Bytes SignatureBytes(const Headers& h) {
  std::string b64;
  EXPECT_TRUE(RE2::FullMatch(h.Value("Signature"), signatureValue(), &b64));
  return base::DecodeBase64(b64).value_or(base::Bytes{});
}

TEST(KeyID, FromAgentAndPublicKey) {
  EXPECT_EQ(KeyIDForTest(), std::string(kAgentID) + ":21fe31dfa154a261");
  EXPECT_TRUE(ValidKeyID(KeyIDForTest()));
  EXPECT_FALSE(ValidKeyID(std::string(kAgentID) + ":21FE31DFA154A261"));
  EXPECT_FALSE(ValidKeyID("short:21fe31dfa154a261"));
  EXPECT_FALSE(ValidKeyID(KeyIDForTest() + "0"));
}

TEST(ContentDigest, EmptyBody) {
  EXPECT_EQ(ContentDigest(""), "sha-256=:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=:");
}

TEST(SignRequest, SignsTheSixLinesAndVerifiesWithOpenSSL) {
  Headers h = Prepared();
  const std::string body = "sealed body bytes";
  ASSERT_TRUE(SignRequest("post", h, body, "otlp-logs", KeyIDForTest(), Seed(), kNow));

  EXPECT_EQ(h.Value("content-digest"), ContentDigest(body));
  EXPECT_EQ(h.Value("vexa-agent-operation"), "otlp-logs");
  std::string created, keyid, nonce;
  ASSERT_TRUE(RE2::FullMatch(h.Value("Signature-Input"), signatureInput(), &created, &keyid, &nonce));
  EXPECT_EQ(created, "1790856000");
  EXPECT_EQ(keyid, KeyIDForTest());
  EXPECT_EQ(nonce.size(), 22u);
  EXPECT_TRUE(RE2::FullMatch(h.Value("Signature"), signatureValue()));

  const std::string want_base =
      "\"@method\": POST\n"
      "\"vexa-agent-operation\": otlp-logs\n"
      "\"vexa-encryption-key\": 0123456789abcdef\n"
      "\"content-digest\": " + ContentDigest(body) + "\n"
      "\"content-type\": application/vnd.vexa.sealed\n"
      "\"@signature-params\": (\"@method\" \"vexa-agent-operation\" \"vexa-encryption-key\" "
      "\"content-digest\" \"content-type\");created=1790856000;keyid=\"" + KeyIDForTest() +
      "\";nonce=\"" + nonce + "\";alg=\"ed25519\"";
  EXPECT_EQ(VerifierBase("POST", h), want_base);
  EXPECT_TRUE(OpenSSLVerify(PublicKey(), want_base, SignatureBytes(h)));

  // Any covered value changed after signing breaks the signature.
  struct Change {
    const char* name;
    std::string method;
    const char* header;
    std::string value;
  };
  const Change changes[] = {
      {"method", "PUT", nullptr, ""},
      {"operation", "POST", "Vexa-Agent-Operation", "heartbeat"},
      {"encryption key", "POST", "Vexa-Encryption-Key", "0123456789abcdee"},
      {"digest", "POST", "Content-Digest", ContentDigest("other body")},
      {"content type", "POST", "Content-Type", "application/json"},
      {"params", "POST", "Signature-Input",
       "vexa=" + signatureParams(1790856001, KeyIDForTest(), nonce)},
  };
  for (const auto& c : changes) {
    Headers changed = h;
    if (c.header != nullptr) changed.Set(c.header, c.value);
    EXPECT_FALSE(OpenSSLVerify(PublicKey(), VerifierBase(c.method, changed), SignatureBytes(h)))
        << c.name;
  }
}

TEST(SignRequest, FreshNonceEverySigning) {
  Headers a = Prepared(), b = Prepared();
  ASSERT_TRUE(SignRequest("POST", a, "x", "heartbeat", KeyIDForTest(), Seed(), kNow));
  ASSERT_TRUE(SignRequest("POST", b, "x", "heartbeat", KeyIDForTest(), Seed(), kNow));
  EXPECT_NE(a.Value("Signature-Input"), b.Value("Signature-Input"));
  EXPECT_NE(a.Value("Signature"), b.Value("Signature"));
}

TEST(SignRequest, ReplacesExistingValues) {
  Headers h = Prepared();
  h.Add("signature", "vexa=:old:");
  h.Add("SIGNATURE", "vexa=:older:");
  h.Add("Content-Digest", "sha-256=:stale:");
  ASSERT_TRUE(SignRequest("POST", h, "", "renew", KeyIDForTest(), Seed(), kNow));
  int signatures = 0, digests = 0;
  for (const auto& [name, value] : h.entries()) {
    if (base::EqualFoldASCII(name, "Signature")) ++signatures;
    if (base::EqualFoldASCII(name, "Content-Digest")) ++digests;
  }
  EXPECT_EQ(signatures, 1);
  EXPECT_EQ(digests, 1);
  EXPECT_EQ(h.Value("Content-Digest"), ContentDigest(""));
}

TEST(SignRequest, FailuresLeaveHeadersUntouched) {
  struct Case {
    const char* name;
    std::function<void(Headers&)> prepare;
    std::string key_id;
    base::Bytes seed;
    std::string want;
  };
  const std::string good = KeyIDForTest();
  std::string upper_key_id = good;
  upper_key_id.back() = 'A';
  const Case cases[] = {
      {"no content type", [](Headers& h) { h.Del("Content-Type"); }, good, Seed(),
       "content type required before signing"},
      {"empty content type", [](Headers& h) { h.Set("Content-Type", ""); }, good, Seed(),
       "content type required before signing"},
      {"upper-case encryption key",
       [](Headers& h) { h.Set("Vexa-Encryption-Key", "0123456789ABCDEF"); }, good, Seed(),
       "encryption key identifier required before signing"},
      {"15 digits", [](Headers& h) { h.Set("Vexa-Encryption-Key", "0123456789abcde"); }, good,
       Seed(), "encryption key identifier required before signing"},
      {"no encryption key", [](Headers& h) { h.Del("Vexa-Encryption-Key"); }, good, Seed(),
       "encryption key identifier required before signing"},
      {"upper-case key id", [](Headers&) {}, upper_key_id, Seed(), "invalid key identifier"},
      {"key id first", [](Headers& h) { h.Del("Content-Type"); }, "", Seed(),
       "invalid key identifier"},
  };
  for (const auto& c : cases) {
    Headers h = Prepared();
    c.prepare(h);
    const Headers before = h;
    auto r = SignRequest("POST", h, "body", "otlp-logs", c.key_id, c.seed, kNow);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(h, before) << c.name;
  }
  // A private key that is not a 32-byte seed fails in signing, still before any header is set.
  Headers h = Prepared();
  const Headers before = h;
  EXPECT_FALSE(SignRequest("POST", h, "body", "otlp-logs", good, base::Bytes(31, 1), kNow));
  EXPECT_EQ(h, before);
}

TEST(Headers, NamesIgnoreCase) {
  Headers h;
  h.Add("X-One", "1");
  h.Add("x-one", "2");
  EXPECT_EQ(h.Value("X-ONE"), "1");
  EXPECT_EQ(h.Get("x-two"), nullptr);
  h.Set("X-ONE", "3");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.entries()[0], Headers::Entry("X-ONE", "3"));
  h.Del("x-one");
  EXPECT_EQ(h.size(), 0u);
}

TEST(ParseMode, Texts) {
  EXPECT_EQ(*ParseMode(""), "events");
  EXPECT_EQ(*ParseMode("events_with_lines"), "events_with_lines");
  EXPECT_EQ(*ParseMode("all_lines"), "all_lines");
  for (const char* bad : {"Events", "all", " events"}) {
    auto r = ParseMode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "evidence_mode must be events, events_with_lines or all_lines");
  }
  EXPECT_EQ(rank("events"), 1);
  EXPECT_EQ(rank("events_with_lines"), 2);
  EXPECT_EQ(rank("all_lines"), 3);
  EXPECT_EQ(rank(""), 0);
}

}  // namespace
}  // namespace vexa::ueu
