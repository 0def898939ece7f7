/*
 * Tests the hybrid KEM with fixed vectors, random round trips and malformed input. The vectors use
 * XWingEncapsulateDerand, since a fixed eseed is needed to compare ciphertexts. The other tests
 * separate two outcomes: altered data of the right size decapsulates to a different secret, while
 * wrong sizes and low-order X25519 points give an error.
 */
#include "internal/crypto/xwing.h"

#include <gtest/gtest.h>

#include "internal/crypto/random.h"
#include "internal/crypto/testdata_test_util.h"

namespace vexa::crypto {
namespace {

using base::Bytes;
using testing::H;
using testing::Hx;

TEST(XWingTest, DraftVectors) {
  auto vectors = testing::ReadJson("xwing_draft_connolly_vectors.json");
  // ReadJson parses without exceptions, so a missing or malformed file shows up here as a value
  // that is not an array.
  ASSERT_TRUE(vectors.is_array());
  // Fixing the count keeps a truncated file from passing with fewer iterations of the loop.
  ASSERT_EQ(vectors.size(), 3u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v["seed"].get<std::string>());
    auto pk = XWingPublicKey(H(v["sk"]));
    ASSERT_TRUE(pk) << pk.error().message();
    EXPECT_EQ(Hx(*pk), v["pk"].get<std::string>());

    auto enc = XWingEncapsulateDerand(*pk, H(v["eseed"]));
    ASSERT_TRUE(enc) << enc.error().message();
    EXPECT_EQ(Hx(enc->ciphertext), v["ct"].get<std::string>());
    EXPECT_EQ(Hx(enc->shared_secret), v["ss"].get<std::string>());

    auto ss = XWingDecapsulate(H(v["sk"]), H(v["ct"]));
    ASSERT_TRUE(ss) << ss.error().message();
    EXPECT_EQ(Hx(*ss), v["ss"].get<std::string>());
  }
}

TEST(XWingTest, RoundTripAndImplicitRejection) {
  const Bytes seed = *RandomBytes(32);
  auto pk = XWingPublicKey(seed);
  ASSERT_TRUE(pk);
  ASSERT_EQ(pk->size(), kXWingPublicKeySize);
  EXPECT_TRUE(XWingCheckPublicKey(*pk));
  auto a = XWingEncapsulate(*pk);
  auto b = XWingEncapsulate(*pk);
  ASSERT_TRUE(a && b);
  // Both calls use the same public key, so the difference comes from the fresh eseed of each.
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_NE(a->shared_secret, b->shared_secret);
  auto ss = XWingDecapsulate(seed, a->ciphertext);
  ASSERT_TRUE(ss);
  EXPECT_EQ(*ss, a->shared_secret);

  // A changed ML-KEM ciphertext or X25519 share gives another secret, not an error.
  for (size_t pos : {size_t{0}, size_t{1087}, size_t{1100}}) {
    // Offsets 0 and 1087 are the first and last ML-KEM bytes; 1100 is byte 12 of the X25519 share,
    // which starts at 1088.
    Bytes ct = a->ciphertext;
    ct[pos] ^= 0x10;
    auto other = XWingDecapsulate(seed, ct);
    ASSERT_TRUE(other) << pos;
    EXPECT_NE(*other, a->shared_secret);
  }
  // Any 32 bytes form a usable seed, so a wrong one is noticed only by the differing secret.
  auto wrong_key = XWingDecapsulate(Bytes(32, 1), a->ciphertext);
  ASSERT_TRUE(wrong_key);
  EXPECT_NE(*wrong_key, a->shared_secret);
}

TEST(XWingTest, MalformedInputsAreRefused) {
  const Bytes seed(32, 5);
  const Bytes pk = *XWingPublicKey(seed);
  const Bytes ct = XWingEncapsulate(pk)->ciphertext;
  // The coefficients fill the first 1152 bytes of the ML-KEM key and a 32-byte seed follows, so
  // bytes 1150 and 1151 hold the end of the last one.
  Bytes unreduced = pk;
  unreduced[1150] = 0xFF;  // the last 12-bit coefficient becomes 0xFFF, not below q
  unreduced[1151] = 0xFF;
  Bytes low_order_pk = pk;
  // Only the X25519 part is zeroed, so the key still passes XWingCheckPublicKey and fails later,
  // in the key agreement.
  std::fill(low_order_pk.end() - 32, low_order_pk.end(), 0);
  Bytes low_order_ct = ct;
  std::fill(low_order_ct.end() - 32, low_order_ct.end(), 0);

  struct Case {
    const char* name;
    base::Result<Bytes> got;
    const char* error;
  };
  // Reduces an encapsulation to its secret so that it fits the table's result type, passing errors
  // through unchanged.
  auto ss = [](base::Result<XWingEncapsulation> r) -> base::Result<Bytes> {
    if (!r) return base::Fail(r.error());
    return r->shared_secret;
  };
  Case cases[] = {
      {"short seed", XWingPublicKey(Bytes(31)), "invalid x-wing private key"},
      {"short public key", ss(XWingEncapsulate(Bytes(pk.begin(), pk.end() - 1))), "invalid x-wing public key"},
      {"long public key", ss(XWingEncapsulate([&] { Bytes b = pk; b.push_back(0); return b; }())),
       "invalid x-wing public key"},
      {"unreduced coefficient", ss(XWingEncapsulate(unreduced)), "invalid x-wing public key"},
      {"low-order x25519 key", ss(XWingEncapsulate(low_order_pk)), "x-wing encapsulation failed"},
      {"short eseed", ss(XWingEncapsulateDerand(pk, Bytes(63))), "x-wing encapsulation failed"},
      {"decapsulation seed", XWingDecapsulate(Bytes(33), ct), "invalid x-wing private key"},
      {"short ciphertext", XWingDecapsulate(seed, Bytes(ct.begin(), ct.end() - 1)), "invalid x-wing ciphertext"},
      {"empty ciphertext", XWingDecapsulate(seed, Bytes()), "invalid x-wing ciphertext"},
      {"low-order x25519 share", XWingDecapsulate(seed, low_order_ct), "x-wing decapsulation failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), c.error);
  }
  EXPECT_FALSE(XWingCheckPublicKey(unreduced));
}

}  // namespace
}  // namespace vexa::crypto
