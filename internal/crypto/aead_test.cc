/*
 * Tests the AEAD functions against each other: what AeadSeal returns must open to the same
 * plaintext under each of the three algorithms, and a change to the ciphertext, tag, associated
 * data or nonce must make AeadOpen fail. A second test covers wrong sizes through the AES
 * shorthands.
 */
#include "internal/crypto/aead.h"

#include <gtest/gtest.h>

namespace vexa::crypto {
namespace {

using base::AsText;
using base::Bytes;

// Known-answer values of the AEADs come from the HPKE vectors (hpke_test.cc); here: round trips,
// tampering and sizes.
TEST(AeadTest, RoundTripAndTampering) {
  for (AeadAlgorithm alg : {AeadAlgorithm::kAes128Gcm, AeadAlgorithm::kAes256Gcm, AeadAlgorithm::kChaCha20Poly1305}) {
    const std::string key(AeadKeySize(alg), 'k');
    const std::string nonce(kAeadNonceSize, 'n');
    // The 1000-byte case spans many 16-byte blocks and ends in a partial one, as 1000 = 62 * 16 +
    // 8.
    for (std::string pt : {std::string(), std::string("x"), std::string(1000, 'p')}) {
      SCOPED_TRACE(pt.size());
      auto ct = AeadSeal(alg, key, nonce, "aad", pt);
      ASSERT_TRUE(ct);
      ASSERT_EQ(ct->size(), pt.size() + kAeadTagSize);
      auto back = AeadOpen(alg, key, nonce, "aad", AsText(*ct));
      ASSERT_TRUE(back);
      EXPECT_EQ(AsText(*back), pt);

      // The last byte belongs to the tag. The first is ciphertext, except for the empty plaintext,
      // whose sealed form is the tag alone.
      for (size_t pos : {size_t{0}, ct->size() - 1}) {
        Bytes bad = *ct;
        bad[pos] ^= 1;
        auto r = AeadOpen(alg, key, nonce, "aad", AsText(bad));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "aead decryption failed");
      }
      EXPECT_FALSE(AeadOpen(alg, key, nonce, "aaD", AsText(*ct)));
      EXPECT_FALSE(AeadOpen(alg, key, std::string(kAeadNonceSize, 'm'), "aad", AsText(*ct)));
    }
  }
}

TEST(AeadTest, SizesAreChecked) {
  const Bytes key(32, 1), nonce(12, 2);
  EXPECT_EQ(Aes256GcmSeal(Bytes(16), nonce, "", "x").error().message(), "invalid aead key");
  EXPECT_EQ(Aes128GcmSeal(key, nonce, "", "x").error().message(), "invalid aead key");
  EXPECT_EQ(Aes256GcmSeal(key, Bytes(16), "", "x").error().message(), "invalid aead nonce");
  // One byte less than a tag, so this fails on size before any decryption.
  EXPECT_EQ(Aes256GcmOpen(key, nonce, "", Bytes(15)).error().message(), "aead decryption failed");
  // Sealing nothing still yields a 16-byte tag, which Open must accept and turn into an empty
  // result.
  auto ct = Aes256GcmSeal(key, nonce, "", "");
  ASSERT_TRUE(ct);
  auto pt = Aes256GcmOpen(key, nonce, "", *ct);
  ASSERT_TRUE(pt);
  EXPECT_TRUE(pt->empty());
}

}  // namespace
}  // namespace vexa::crypto
