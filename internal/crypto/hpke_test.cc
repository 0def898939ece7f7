/*
 * Checks the HPKE functions in three ways: known-answer vectors read from JSON, round trips with
 * random keys, and inputs that must be refused. The vector tests go from the KEM step through the
 * key schedule to encryptions and exports, so the first mismatch shows which layer went wrong.
 * Small helpers turn a JSON entry into calls and comparisons. Contexts carry a sequence number, so
 * a sender and recipient pair must start fresh and advance in step.
 */
#include "internal/crypto/hpke.h"

#include <gtest/gtest.h>

#include "internal/crypto/hash.h"
#include "internal/crypto/random.h"
#include "internal/crypto/testdata_test_util.h"
#include "internal/crypto/xwing.h"

namespace vexa::crypto {
namespace {

using base::AsText;
using base::Bytes;
using testing::H;
using testing::Hx;

// The numeric ids are cast to the enums without a check, so an unknown id gives an enum value with
// no name; tests that depend on a certain KEM or AEAD compare it afterwards.
HpkeSuite SuiteOf(const nlohmann::json& v) {
  return HpkeSuite{static_cast<HpkeKem>(v["kem_id"].get<int>()), static_cast<HpkeKdf>(v["kdf_id"].get<int>()),
                   static_cast<HpkeAead>(v["aead_id"].get<int>())};
}

// The JSON library throws if the value is not a string, so a vector field of the wrong type ends
// the test instead of comparing as empty text.
std::string Str(const nlohmann::json& v) { return v.get<std::string>(); }

// Checks the encryptions of a vector entry in order against sender and recipient contexts: each
// ciphertext is reproduced byte for byte and opens again, under the sequence numbers 0, 1, 2, ...
void CheckEncryptions(const nlohmann::json& encryptions, HpkeContext& sender, HpkeContext& recipient) {
  // Both contexts must still be at sequence number 0 on entry, because entry i is expected to use
  // number i. Each pass advances the sender by one Seal and the recipient by one Open.
  for (size_t i = 0; i < encryptions.size(); i++) {
    SCOPED_TRACE("encryption " + std::to_string(i));
    const auto& e = encryptions[i];
    const Bytes pt = H(e["pt"]);
    const Bytes aad = H(e["aad"]);
    auto ct = sender.Seal(AsText(aad), AsText(pt));
    // ASSERT in a helper leaves only the helper: the remaining entries, whose sequence numbers
    // would no longer match, are skipped, but the calling test goes on.
    ASSERT_TRUE(ct) << ct.error().message();
    ASSERT_EQ(Hx(*ct), Str(e["ct"]));
    auto opened = recipient.Open(AsText(aad), AsText(*ct));
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_EQ(*opened, pt);
  }
}

// Export is const and leaves the sequence number alone, so this can run on a context that has
// already opened messages.
void CheckExports(const nlohmann::json& exports, const HpkeContext& ctx) {
  for (const auto& x : exports) {
    // The bytes made by H live until the end of this full statement, so the view passed to Export
    // stays valid during the call.
    auto out = ctx.Export(AsText(H(x["exporter_context"])), x["L"].get<size_t>());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(Hx(*out), Str(x["exported_value"]));
  }
}

// The KEM step on its own: enc and shared_secret from the sender's randomness, and the same secret from
// the recipient's private key.
void CheckKem(HpkeKem kem, const nlohmann::json& v, const nlohmann::json& ikm_e, const nlohmann::json& sk) {
  auto encap = HpkeEncapDerand(kem, H(v["pkRm"]), H(ikm_e));
  ASSERT_TRUE(encap) << encap.error().message();
  EXPECT_EQ(Hx(encap->enc), Str(v["enc"]));
  EXPECT_EQ(Hx(encap->shared_secret), Str(v["shared_secret"]));
  // Decapsulates the enc just produced; the comparison above already ties it to the vector's enc.
  auto decap = HpkeDecap(kem, encap->enc, H(sk));
  ASSERT_TRUE(decap) << decap.error().message();
  EXPECT_EQ(Hx(*decap), Str(v["shared_secret"]));
}

TEST(HpkeTest, Rfc9180DhkemX25519Vectors) {
  auto vectors = testing::ReadJson("hpke_rfc9180_x25519_hkdfsha256.json");
  // A fixed count keeps the test from passing with an empty or shortened file, where the loop
  // would check little or nothing.
  ASSERT_EQ(vectors.size(), 2u);
  for (const auto& v : vectors) {
    SCOPED_TRACE("aead " + std::to_string(v["aead_id"].get<int>()));
    const HpkeSuite suite = SuiteOf(v);
    ASSERT_EQ(suite.kem, HpkeKem::kDhkemX25519HkdfSha256);

    // Both key pairs are derived from their ikm first, so an error in DeriveKeyPair shows up here
    // and not only as a wrong shared secret later.
    auto eph = HpkeDeriveKeyPair(suite.kem, H(v["ikmE"]));
    ASSERT_TRUE(eph);
    EXPECT_EQ(Hx(eph->private_key), Str(v["skEm"]));
    EXPECT_EQ(Hx(eph->public_key), Str(v["pkEm"]));
    auto rcpt = HpkeDeriveKeyPair(suite.kem, H(v["ikmR"]));
    ASSERT_TRUE(rcpt);
    EXPECT_EQ(Hx(rcpt->private_key), Str(v["skRm"]));
    EXPECT_EQ(Hx(rcpt->public_key), Str(v["pkRm"]));
    CheckKem(suite.kem, v, v["ikmE"], v["skRm"]);

    const Bytes info = H(v["info"]);
    auto sender = HpkeSetupBaseSenderDerand(suite, H(v["pkRm"]), AsText(info), H(v["ikmE"]));
    ASSERT_TRUE(sender) << sender.error().message();
    EXPECT_EQ(Hx(sender->enc), Str(v["enc"]));
    auto recipient = HpkeSetupBaseRecipient(suite, sender->enc, H(v["skRm"]), AsText(info));
    ASSERT_TRUE(recipient) << recipient.error().message();
    // Sender and recipient reach the key schedule by different KEM operations, so each is held to
    // the vector separately before any message is sealed.
    for (const HpkeContext* ctx : {&sender->context, &*recipient}) {
      EXPECT_EQ(Hx(ctx->key_schedule_context()), Str(v["key_schedule_context"]));
      EXPECT_EQ(Hx(ctx->secret()), Str(v["secret"]));
      EXPECT_EQ(Hx(ctx->key()), Str(v["key"]));
      EXPECT_EQ(Hx(ctx->base_nonce()), Str(v["base_nonce"]));
      EXPECT_EQ(Hx(ctx->exporter_secret()), Str(v["exporter_secret"]));
    }
    // 257 encryptions use the sequence numbers 0 to 256. The last one, 0x0100, is the first that
    // does not fit in one byte, so the carry into the nonce's next byte is covered too.
    ASSERT_EQ(v["encryptions"].size(), 257u);
    CheckEncryptions(v["encryptions"], sender->context, *recipient);
    CheckExports(v["exports"], *recipient);
  }
}

TEST(HpkeTest, HpkePqXWingVectors) {
  auto vectors = testing::ReadJson("hpke_pq_mlkem768x25519_hkdfsha256.json");
  ASSERT_EQ(vectors.size(), 2u);
  for (const auto& v : vectors) {
    SCOPED_TRACE("aead " + std::to_string(v["aead_id"].get<int>()));
    const HpkeSuite suite = SuiteOf(v);
    auto rcpt = HpkeDeriveKeyPair(suite.kem, H(v["ikmR"]));
    ASSERT_TRUE(rcpt) << rcpt.error().message();
    EXPECT_EQ(Hx(rcpt->private_key), Str(v["skRm"]));
    EXPECT_EQ(Hx(rcpt->public_key), Str(v["pkRm"]));
    // For X-Wing the ikmE field is the encapsulation seed itself, while for DHKEM it is the input
    // of DeriveKeyPair; the helper passes either one through unchanged.
    CheckKem(suite.kem, v, v["ikmE"], v["skRm"]);

    // info and pt of these files are hex of ASCII hex text; the ASCII text is what gets used.
    const Bytes info = H(v["info"]);
    auto sender = HpkeSetupBaseSenderDerand(suite, H(v["pkRm"]), AsText(info), H(v["ikmE"]));
    ASSERT_TRUE(sender) << sender.error().message();
    EXPECT_EQ(Hx(sender->enc), Str(v["enc"]));
    // The recipient gets the vector's enc, not the sender's, so its result does not depend on the
    // encapsulation above being right.
    auto recipient = HpkeSetupBaseRecipient(suite, H(v["enc"]), H(v["skRm"]), AsText(info));
    ASSERT_TRUE(recipient) << recipient.error().message();
    for (const HpkeContext* ctx : {&sender->context, &*recipient}) {
      EXPECT_EQ(Hx(ctx->key()), Str(v["key"]));
      EXPECT_EQ(Hx(ctx->base_nonce()), Str(v["base_nonce"]));
      EXPECT_EQ(Hx(ctx->exporter_secret()), Str(v["exporter_secret"]));
    }
    CheckEncryptions(v["encryptions"], sender->context, *recipient);
    CheckExports(v["exports"], *recipient);
  }
}

// The product suite, byte for byte, including the sealed request layout enc || ct.
TEST(HpkeTest, ProductSuiteGeneratedVectors) {
  auto file = testing::ReadJson("hpke_mlkem768x25519_hkdfsha256_aes256gcm_generated.json");
  ASSERT_EQ(SuiteOf(file).kem, kHpkeProductSuite.kem);
  ASSERT_EQ(SuiteOf(file).aead, kHpkeProductSuite.aead);
  const Bytes pk = H(file["pkRm"]);
  const Bytes sk = H(file["skRm"]);
  // The public key is recomputed from the 32-byte seed by the X-Wing code directly, without the
  // HPKE layer, which shows that the file's two keys belong together.
  auto derived_pk = XWingPublicKey(sk);
  ASSERT_TRUE(derived_pk);
  EXPECT_EQ(*derived_pk, pk);
  // The key id is the first 16 hex digits, that is 8 bytes, of the SHA-256 of the public key.
  EXPECT_EQ(Hx(Sha256(pk)).substr(0, 16), Str(file["pkRm_key_id"]));
  CheckKem(kHpkeProductSuite.kem, file, file["ikmE"], file["skRm"]);

  ASSERT_EQ(file["cases"].size(), 3u);
  int sealed_forms = 0;
  for (const auto& c : file["cases"]) {
    SCOPED_TRACE(Str(c["info_text"]));
    const Bytes info = H(c["info"]);
    auto sender = HpkeSetupBaseSenderDerand(kHpkeProductSuite, pk, AsText(info), H(file["ikmE"]));
    ASSERT_TRUE(sender) << sender.error().message();
    // The expected enc belongs to the whole file, not to a case: info enters only the key
    // schedule, so the same key and seed give the same enc for each case.
    EXPECT_EQ(Hx(sender->enc), Str(file["enc"]));
    EXPECT_EQ(Hx(sender->context.key_schedule_context()), Str(c["key_schedule_context"]));
    EXPECT_EQ(Hx(sender->context.secret()), Str(c["secret"]));
    EXPECT_EQ(Hx(sender->context.key()), Str(c["key"]));
    EXPECT_EQ(Hx(sender->context.base_nonce()), Str(c["base_nonce"]));
    EXPECT_EQ(Hx(sender->context.exporter_secret()), Str(c["exporter_secret"]));

    auto recipient = HpkeSetupBaseRecipient(kHpkeProductSuite, sender->enc, sk, AsText(info));
    ASSERT_TRUE(recipient) << recipient.error().message();
    CheckEncryptions(c["encryptions"], sender->context, *recipient);
    CheckExports(c["exports"], *recipient);

    // Single-shot requests: the sealed form enc || ct, made from a fresh context, and opened again.
    for (const auto& e : c["encryptions"]) {
      // Only some entries carry the joined form; the counter checked after the loops makes sure
      // that this skip does not pass over all of them.
      if (!e.contains("sealed_enc_then_ct")) continue;
      sealed_forms++;
      // The sender above has already moved past sequence number 0, while a single-shot message is
      // sealed with number 0, so a new context is needed. The same seed gives the same enc again.
      auto single = HpkeSetupBaseSenderDerand(kHpkeProductSuite, pk, AsText(info), H(file["ikmE"]));
      ASSERT_TRUE(single);
      auto ct = single->context.Seal(AsText(H(e["aad"])), AsText(H(e["pt"])));
      ASSERT_TRUE(ct);
      Bytes sealed = single->enc;
      sealed.insert(sealed.end(), ct->begin(), ct->end());
      EXPECT_EQ(Hx(sealed), Str(e["sealed_enc_then_ct"]));
      const auto& len = e["sealed_length"];
      // The length may be stored as a JSON string or as a number, so both forms are accepted.
      EXPECT_EQ(sealed.size(), len.is_string() ? std::stoul(Str(len)) : len.get<size_t>());
      // The X-Wing enc has a fixed 1120 bytes, so the joined form needs no length field: the rest
      // is ciphertext with its 16-byte tag.
      auto opened = HpkeOpen(sk, Bytes(sealed.begin(), sealed.begin() + 1120), AsText(info),
                             AsText(H(e["aad"])), Bytes(sealed.begin() + 1120, sealed.end()));
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(*opened, H(e["pt"]));
    }
  }
  EXPECT_EQ(sealed_forms, 2);
}

TEST(HpkeTest, ProductRoundTripAndTampering) {
  auto seed = RandomBytes(32);
  ASSERT_TRUE(seed);
  auto pk = XWingPublicKey(*seed);
  ASSERT_TRUE(pk);
  // The explicit length keeps the embedded NUL bytes; without it the string would end after 21
  // characters. The count is 21 + 1 + 6 + 1 + 16 + 1 = 46.
  const std::string info("vexa-agent-request-v1\0enroll\0abcdef0123456789\0", 46);
  // Size 0 shows that an empty body still yields the 16-byte tag.
  for (size_t n : {0u, 1u, 100u, 2048u}) {
    SCOPED_TRACE(n);
    auto body = RandomBytes(n);
    ASSERT_TRUE(body);
    auto sealed = HpkeSeal(*pk, info, "", AsText(*body));
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(sealed->enc.size(), 1120u);
    EXPECT_EQ(sealed->ciphertext.size(), n + 16);
    auto opened = HpkeOpen(*seed, sealed->enc, info, "", sealed->ciphertext);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, *body);

    // Every kind of change makes opening fail cleanly.
    Bytes bad_enc = sealed->enc;
    // The modulus keeps the index inside enc: the sizes give offsets 0, 1, 100 and 2048 - 1120 =
    // 928, all in the ML-KEM part, which is the first 1088 bytes. ML-KEM answers an altered
    // ciphertext with a different secret and not an error, so it is the AEAD tag that fails.
    bad_enc[n % bad_enc.size()] ^= 0x01;
    EXPECT_FALSE(HpkeOpen(*seed, bad_enc, info, "", sealed->ciphertext));
    Bytes bad_x = sealed->enc;
    // Byte 1119 is the last of the X25519 share, and X25519 ignores its top bit. The X25519 result
    // is therefore unchanged, and opening fails only because X-Wing also hashes the share itself
    // into the shared secret.
    bad_x[1119] ^= 0x80;
    EXPECT_FALSE(HpkeOpen(*seed, bad_x, info, "", sealed->ciphertext));
    Bytes bad_ct = sealed->ciphertext;
    // The last byte belongs to the tag, so this works for an empty body too.
    bad_ct[bad_ct.size() - 1] ^= 0x01;
    EXPECT_FALSE(HpkeOpen(*seed, sealed->enc, info, "", bad_ct));
    // A different info leads to a different key and nonce, while a different aad, as below, keeps
    // both and fails the tag check.
    EXPECT_FALSE(HpkeOpen(*seed, sealed->enc, info + "x", "", sealed->ciphertext));
    EXPECT_FALSE(HpkeOpen(*seed, sealed->enc, info, "aad", sealed->ciphertext));
  }
}

TEST(HpkeTest, MalformedInputsAreRefused) {
  auto seed = RandomBytes(32);
  ASSERT_TRUE(seed);
  auto pk = XWingPublicKey(*seed);
  ASSERT_TRUE(pk);
  auto sealed = HpkeSeal(*pk, "info", "", "hello");
  ASSERT_TRUE(sealed);

  struct Case {
    const char* name;
    Bytes pk;
    const char* error;
  };
  Bytes unreduced = *pk;
  unreduced[0] = 0xFF;  // first coefficient 0x?FF with high nibble from byte 1
  // Together the two bytes now encode the 12-bit coefficient 0xFFF = 4095, above the ML-KEM
  // modulus 3329; the length stays right, so only the range check can refuse it.
  unreduced[1] |= 0x0F;
  const Case seal_cases[] = {
      {"empty", {}, "invalid x-wing public key"},
      {"short", Bytes(pk->begin(), pk->end() - 1), "invalid x-wing public key"},
      {"long", [&] { Bytes b = *pk; b.push_back(0); return b; }(), "invalid x-wing public key"},
      {"coefficient not reduced", unreduced, "invalid x-wing public key"},
      // An all-zero X25519 result is an encryption failure.
      {"low-order x25519 key", [&] { Bytes b = *pk; std::fill(b.end() - 32, b.end(), 0); return b; }(),
       "hpke encapsulation failed"},
  };
  // Messages are compared exactly, so a key refused for another reason than the expected one fails
  // the test.
  for (const auto& c : seal_cases) {
    SCOPED_TRACE(c.name);
    auto r = HpkeSeal(c.pk, "info", "", "hello");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }

  struct OpenCase {
    const char* name;
    Bytes sk, enc, ct;
    const char* error;
  };
  // Each case changes one input of a message that is otherwise valid. The 15-byte ciphertext is
  // one byte shorter than the tag alone.
  const OpenCase open_cases[] = {
      {"short key", Bytes(31), sealed->enc, sealed->ciphertext, "invalid hpke private key"},
      {"short enc", *seed, Bytes(sealed->enc.begin(), sealed->enc.end() - 1), sealed->ciphertext,
       "invalid hpke encapsulated key"},
      {"empty enc", *seed, {}, sealed->ciphertext, "invalid hpke encapsulated key"},
      {"short ciphertext", *seed, sealed->enc, Bytes(15), "hpke decryption failed"},
      {"empty ciphertext", *seed, sealed->enc, {}, "hpke decryption failed"},
      {"all-zero x25519 share", *seed,
       [&] { Bytes b = sealed->enc; std::fill(b.end() - 32, b.end(), 0); return b; }(), sealed->ciphertext,
       "hpke decapsulation failed"},
  };
  for (const auto& c : open_cases) {
    SCOPED_TRACE(c.name);
    auto r = HpkeOpen(c.sk, c.enc, "info", "", c.ct);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The classical suite round-trips too (the benchmark baseline), with fresh randomness each time.
TEST(HpkeTest, DhkemRoundTripUsesFreshEphemeralKeys) {
  const HpkeSuite suite{HpkeKem::kDhkemX25519HkdfSha256, HpkeKdf::kHkdfSha256, HpkeAead::kAes256Gcm};
  auto ikm = RandomBytes(32);
  ASSERT_TRUE(ikm);
  auto kp = HpkeDeriveKeyPair(suite.kem, *ikm);
  ASSERT_TRUE(kp);
  auto a = HpkeSealSuite(suite, kp->public_key, "i", "a", "message");
  auto b = HpkeSealSuite(suite, kp->public_key, "i", "a", "message");
  ASSERT_TRUE(a && b);
  // Key, info, aad and message are the same in both calls, so only a new ephemeral key can make
  // enc differ.
  EXPECT_NE(a->enc, b->enc);
  auto opened = HpkeOpenSuite(suite, kp->private_key, a->enc, "i", "a", a->ciphertext);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(AsText(*opened), "message");
  EXPECT_FALSE(HpkeSealSuite(suite, Bytes(31), "i", "a", "m"));
  // The enum has a fixed underlying type, so casting 9 is well defined, but it names no AEAD and
  // sealing must fail.
  EXPECT_FALSE(HpkeSealSuite(HpkeSuite{suite.kem, suite.kdf, static_cast<HpkeAead>(9)}, kp->public_key, "", "",
                             ""));
}

}  // namespace
}  // namespace vexa::crypto
