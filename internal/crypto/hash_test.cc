/*
 * Pins the hash, HMAC and HKDF functions to known outputs and checks the edges of their input
 * ranges. HKDF is tested here as its two steps, with the extracted key passed on to the expansion.
 */
#include "internal/crypto/hash.h"

#include <gtest/gtest.h>

#include "internal/crypto/hkdf.h"

namespace vexa::crypto {
namespace {

using base::Hex;

TEST(HashTest, KnownDigests) {
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(Sha3_256("abc")), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(Hex(Sha3_512("abc")),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e393"
            "4057340b4cf408d5a56592f8274eec53f0");
  // Asks for 16 bytes, which shows that the output length follows the argument.
  EXPECT_EQ(Hex(Shake128("", 16)), "7f9c2ba4e88f827d616045507605853e");
}

// RFC 4231 test cases 1 and 2, and an empty key.
TEST(HashTest, HmacSha256) {
  EXPECT_EQ(Hex(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Takes the branch in Hmac that replaces an empty key's pointer with a non-null one.
  EXPECT_EQ(Hex(HmacSha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// RFC 5869 test case 1, in its two steps.
TEST(HashTest, HkdfSha256) {
  const auto ikm = std::string(22, '\x0b');
  const auto salt = *base::DecodeHex("000102030405060708090a0b0c");
  const auto info = *base::DecodeHex("f0f1f2f3f4f5f6f7f8f9");
  const auto prk = HkdfSha256Extract(base::AsText(salt), ikm);
  EXPECT_EQ(Hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes need two HMAC blocks: all 32 bytes of the first and 10 of the second.
  auto okm = HkdfSha256Expand(base::AsText(prk), base::AsText(info), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(Hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(HkdfSha256Expand(base::AsText(prk), "", 0)->size(), 0u);
  // 255 * 32 = 8160 bytes is the longest output, as the block counter is one byte. One byte more
  // would need a 256th block and is refused.
  EXPECT_EQ(HkdfSha256Expand(base::AsText(prk), "", 255 * 32)->size(), 255u * 32);
  EXPECT_FALSE(HkdfSha256Expand(base::AsText(prk), "", 255 * 32 + 1));
  // A 5-byte key is shorter than the 32 bytes that the expansion requires.
  EXPECT_FALSE(HkdfSha256Expand("short", "", 32));
}

TEST(HashTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
  EXPECT_TRUE(ConstantTimeEqual({1, 2}, {1, 2}));
  EXPECT_FALSE(ConstantTimeEqual({1, 2}, {1, 3}));
  // The common prefix is equal, so only the length differs.
  EXPECT_FALSE(ConstantTimeEqual({1, 2}, {1, 2, 0}));
}

}  // namespace
}  // namespace vexa::crypto
