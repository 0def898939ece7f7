/*
 * Tests evidence identifiers, sealing and chaining, the JSON forms of records and chains, and the
 * signed batch manifest. Envelope supplies a valid document that the sealing tests alter one
 * member at a time, and fixed event and sealing times let them compare exact text. Manifest
 * signatures are verified through OpenSSL's own interface rather than the project's signing code.
 */
#include "internal/ueu/seal.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <set>

#include "internal/crypto/hash.h"
#include "internal/ueu/canonical.h"
#include "internal/ueu/evidence_id.h"
#include "internal/ueu/key_id.h"
#include "internal/ueu/manifest.h"
#include "internal/ueu/testdata/keys.h"

namespace vexa::ueu {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const base::Time kEventTime = base::FromUnixNano(1790856000123000000);  // 2026-10-01T12:00:00.123Z
// The sum is 12:00:05.579789, so the expected "05.579Z" below shows that the sealing time is cut
// to milliseconds; rounding would give .580.
const base::Time kSealTime = kEventTime + 5s + 456789us;
const std::string kStream = testdata::kAgentID;

// A small envelope of the shape the producer returns.
json Envelope(const std::string& id = "01a0f755-f27b-7c3d-9e41-5a2b7c8d9e0f") {
  return json{{"ueu_spec_version", "0.1-vexa"},
              {"evidence_id", id},
              {"event_type", "endpoint.firewall.observed"},
              {"event_time", "2026-10-01T12:00:00.123Z"},
              {"event", {{"action", "observe"}, {"outcome", "observed"}}},
              {"observation", {{"facts", {{"enabled", true}}}}}};
}

// The identifier is a version 7 UUID. Its first 48 bits are the Unix time in milliseconds:
// 1790856000123 is 01a0f755f27b in hexadecimal.
TEST(EvidenceID, Layout) {
  auto id = NewEvidenceID(kEventTime);
  ASSERT_TRUE(id);
  EXPECT_TRUE(ValidEvidenceID(*id)) << *id;
  // Fifteen characters cover the twelve time digits, two hyphens and the version digit 7.
  EXPECT_EQ(id->substr(0, 15), "01a0f755-f27b-7");
  // Character 19 opens the fourth group. Its two top bits are fixed at binary 10, which leaves 8,
  // 9, a or b.
  EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
  // The same instant must still give a different identifier, so the difference has to come from
  // the bits after the time.
  EXPECT_NE(*NewEvidenceID(kEventTime), *id);

  // Filling every supplied bit with ones, then with zeros, exposes the bits that the layout fixes:
  // the version stays 7, and the variant digit is b in one case and 8 in the other.
  std::array<uint8_t, 10> ones;
  ones.fill(0xFF);
  EXPECT_EQ(evidenceIDFrom(kEventTime, ones), "01a0f755-f27b-7fff-bfff-ffffffffffff");
  EXPECT_EQ(evidenceIDFrom(base::Time{}, {}), "00000000-0000-7000-8000-000000000000");
  // Upper-case digits are refused, and so is version 4 on the next line.
  EXPECT_FALSE(ValidEvidenceID("01A0F755-F27B-7C3D-9E41-5A2B7C8D9E0F"));
  EXPECT_FALSE(ValidEvidenceID("01a0f755-f27b-4c3d-9e41-5a2b7c8d9e0f"));
}

TEST(Seal, ChainsEnvelopes) {
  Chain chain;
  json first = Envelope();
  auto s1 = Seal(first, kStream, chain, kSealTime);
  ASSERT_TRUE(s1) << s1.error().message();
  EXPECT_EQ(s1->Sequence, 1);
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(chain, (Chain{1, s1->Hash}));
  EXPECT_EQ(first["evidence_time"], "2026-10-01T12:00:05.579Z");
  // The first envelope of a chain carries an explicit null as its previous hash; the member isn't
  // left out.
  EXPECT_EQ(first["integrity"], json({{"canonicalisation", "RFC8785"},
                                      {"hash_algorithm", "SHA-256"},
                                      {"stream", kStream},
                                      {"sequence", 1},
                                      {"previous_evidence_hash", nullptr}}));
  // Seal changed the caller's envelope in place, so making its canonical form again must give the
  // stored bytes.
  EXPECT_EQ(s1->Canonical, *Canonical(first));
  EXPECT_NE(s1->Canonical.find("\"integrity\":{"), std::string::npos);
  EXPECT_NE(s1->Canonical.find("\"evidence_time\":\"2026-10-01T12:00:05.579Z\""), std::string::npos);
  EXPECT_EQ(s1->Hash, "sha256:" + base::Hex(crypto::Sha256(s1->Canonical)));
  // Seven characters of "sha256:" and 64 hexadecimal digits.
  EXPECT_EQ(s1->Hash.size(), 71u);
  EXPECT_EQ(s1->EvidenceID, "01a0f755-f27b-7c3d-9e41-5a2b7c8d9e0f");
  EXPECT_EQ(s1->EventType, "endpoint.firewall.observed");
  EXPECT_EQ(s1->Outcome, "observed");
  EXPECT_EQ(s1->EventTime, kEventTime);

  json second = Envelope("01a0f755-f27b-7c3d-9e41-5a2b7c8d9e10");
  auto s2 = Seal(second, kStream, chain, kSealTime);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->Sequence, 2);
  EXPECT_EQ(second["integrity"]["sequence"], 2);
  // The link between records: the second envelope names the hash of the first, and the chain then
  // holds the hash of the second.
  EXPECT_EQ(second["integrity"]["previous_evidence_hash"], s1->Hash);
  EXPECT_EQ(chain, (Chain{2, s2->Hash}));
}

TEST(Seal, FailuresLeaveTheChain) {
  // Starts in mid-chain, so a reset to the initial state would be noticed as well as an unwanted
  // advance.
  const Chain start{7, "sha256:" + std::string(64, 'a')};
  struct Case {
    const char* name;
    json envelope;
    std::string want;
  };
  json bad_text = Envelope();
  // The byte 0xFF can't occur in valid UTF-8, so the canonical form fails.
  bad_text["observation"]["facts"]["note"] = std::string(1, '\xff');
  json bad_time = Envelope();
  bad_time["event_time"] = "yesterday";
  json too_big = Envelope();
  // The filler alone is 65536 bytes, so the members around it push the envelope over the limit.
  too_big["observation"]["facts"]["blob"] = std::string(65536, 'x');
  const Case cases[] = {
      {"invalid UTF-8", bad_text, "UEU_CANONICALISATION_FAILED: invalid UTF-8"},
      {"event time", bad_time, "invalid RFC 3339 time"},
      {"too big", too_big, "UEU_SCHEMA_VALIDATION_FAILED: envelope exceeds 64 KiB"},
      {"not an object", json::array(), "UEU_SCHEMA_VALIDATION_FAILED: envelope must be an object"},
  };
  // Copies each case, because Seal writes into the envelope and the table is const.
  for (auto c : cases) {
    Chain chain = start;
    auto r = Seal(c.envelope, kStream, chain, kSealTime);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(chain, start) << c.name;
  }
  // The next envelope takes the sequence number the failed one would have had.
  Chain chain = start;
  json ok = Envelope();
  auto r = Seal(ok, kStream, chain, kSealTime);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Sequence, 8);
  EXPECT_EQ(ok["integrity"]["previous_evidence_hash"], start.LastHash);
}

TEST(Seal, SizeLimitIsInclusive) {
  // Measure the envelope with an empty filler, then grow the filler to land on the limit exactly.
  auto sized = [](size_t filler) {
    json e = Envelope();
    e["observation"]["facts"]["blob"] = std::string(filler, 'x');
    return e;
  };
  Chain probe;
  json base_env = sized(0);
  auto base_sealed = Seal(base_env, kStream, probe, kSealTime);
  ASSERT_TRUE(base_sealed);
  // Each further 'x' needs no escaping and adds one byte to the canonical form, so this many reach
  // the limit exactly.
  const size_t fill = MaxEnvelopeBytes - base_sealed->Canonical.size();

  // A fresh chain keeps sequence 1 and a null previous hash, as in the measurement. Reusing probe
  // would put a 71-character hash in place of null and spoil the computed size.
  Chain chain;
  json exact = sized(fill);
  auto r = Seal(exact, kStream, chain, kSealTime);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Canonical.size(), MaxEnvelopeBytes);

  Chain chain2;
  // One byte above the limit must fail and leave the chain in its initial state.
  json over = sized(fill + 1);
  EXPECT_FALSE(Seal(over, kStream, chain2, kSealTime));
  EXPECT_EQ(chain2, Chain{});
}

TEST(Sealed, JSONForm) {
  Chain chain;
  json env = Envelope();
  Sealed s = *Seal(env, kStream, chain, kSealTime);
  const std::string text = SealedJSON(s);
  EXPECT_EQ(text, "{\"EvidenceID\":\"01a0f755-f27b-7c3d-9e41-5a2b7c8d9e0f\","
                  "\"EventType\":\"endpoint.firewall.observed\","
                  "\"EventTime\":\"2026-10-01T12:00:00.123Z\",\"Outcome\":\"observed\","
                  "\"Canonical\":\"" + base::Base64(s.Canonical) + "\",\"Hash\":\"" + s.Hash +
                      "\",\"Sequence\":1}");
  auto back = ParseSealed(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);

  // A whole second is printed without a fraction, and 100 milliseconds as ".1", since trailing
  // zeros are dropped.
  s.EventTime = base::FromUnixNano(1790856000000000000);
  EXPECT_NE(SealedJSON(s).find("\"EventTime\":\"2026-10-01T12:00:00Z\""), std::string::npos);
  s.EventTime = base::FromUnixNano(1790856000100000000);
  EXPECT_NE(SealedJSON(s).find("\"EventTime\":\"2026-10-01T12:00:00.1Z\""), std::string::npos);

  EXPECT_FALSE(ParseSealed(R"({"Canonical":"not base64!"})"));
  EXPECT_FALSE(ParseSealed(R"({"Sequence":"1"})"));
  EXPECT_FALSE(ParseSealed(R"({"EventTime":"2026-10-01"})"));

  EXPECT_EQ(ChainJSON(Chain{}), "{\"sequence\":0}");
  const Chain c{3, s.Hash};
  EXPECT_EQ(ChainJSON(c), "{\"sequence\":3,\"last_hash\":\"" + s.Hash + "\"}");
  EXPECT_EQ(*ParseChain(ChainJSON(c)), c);
  EXPECT_EQ(*ParseChain("{\"sequence\":0}"), Chain{});
}

// Returns true only when OpenSSL accepts the signature. The digest argument stays null because
// Ed25519 does its own hashing, and results are compared with 1 because OpenSSL may report failure
// as zero or a negative number.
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

TEST(Manifest, ListsTheBatchInOrderAndSigns) {
  const std::string key_id = KeyID(testdata::kAgentID, testdata::PublicKey());
  auto empty = Manifest(testdata::kAgentID, key_id, kSealTime, {});
  ASSERT_TRUE(empty);
  // An empty batch still lists its evidence, as an empty array.
  EXPECT_EQ(*empty, "{\"context\":\"vexa-ueu-batch-v1\",\"evidence\":[],"
                    "\"issued_at\":\"2026-10-01T12:00:05.579Z\",\"key_id\":\"" + key_id +
                        "\",\"producer\":\"" + kStream + "\"}");

  // The identifiers run against sorted order, id-b before id-a, so the check below shows that the
  // manifest keeps the batch order.
  Sealed a{"id-b", "", {}, "", "", "sha256:bb", 1};
  Sealed b{"id-a", "", {}, "", "", "sha256:aa", 2};
  auto m = Manifest(testdata::kAgentID, key_id, kSealTime, {a, b});
  ASSERT_TRUE(m);
  EXPECT_NE(m->find("\"evidence\":[{\"evidence_hash\":\"sha256:bb\",\"evidence_id\":\"id-b\"},"
                    "{\"evidence_hash\":\"sha256:aa\",\"evidence_id\":\"id-a\"}]"),
            std::string::npos)
      << *m;

  auto sig = SignManifest(testdata::Seed(), *m);
  ASSERT_TRUE(sig);
  // A 64-byte signature is 512 bits, which takes 86 base64url characters without padding.
  EXPECT_TRUE(RE2::FullMatch(*sig, "[A-Za-z0-9_-]{86}")) << *sig;
  auto raw = base::DecodeBase64URL(*sig);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(OpenSSLVerify(testdata::PublicKey(), *m, *raw));
  std::string changed = *m;
  // Changing one character of the signed text must make the same signature fail.
  changed[changed.find("id-a")] = 'X';
  EXPECT_FALSE(OpenSSLVerify(testdata::PublicKey(), changed, *raw));
  // An Ed25519 seed has 32 bytes, so one of 16 must be refused.
  EXPECT_FALSE(SignManifest(base::Bytes(16, 1), *m));
}

}  // namespace
}  // namespace vexa::ueu
