/*
 * Checks Ed25519 against published vectors and then checks what must be refused. The vectors pin
 * the public key and signature byte for byte, which works because signing is deterministic. The
 * refusal test starts from one valid triple and varies the message, signature or key, so each
 * failure comes from that one change.
 */
#include "internal/crypto/ed25519.h"

#include <gtest/gtest.h>

namespace vexa::crypto {
namespace {

using base::AsText;
using base::Bytes;
using base::Hex;

// Dereferences without a check, so it is fit only for the well-formed hex constants below.
Bytes Dehex(std::string_view h) { return *base::DecodeHex(h); }

// RFC 8032 section 7.1, tests 1 and 2.
TEST(Ed25519Test, Rfc8032Vectors) {
  struct Case {
    const char *seed, *pub, *msg, *sig;
  };
  // The first case signs an empty message, the second the single byte 0x72.
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    const Bytes seed = Dehex(c.seed), msg = Dehex(c.msg);
    auto pub = Ed25519PublicKey(seed);
    ASSERT_TRUE(pub);
    EXPECT_EQ(Hex(*pub), c.pub);
    auto sig = Ed25519Sign(seed, AsText(msg));
    ASSERT_TRUE(sig);
    EXPECT_EQ(Hex(*sig), c.sig);
    EXPECT_TRUE(Ed25519Verify(*pub, AsText(msg), *sig));
  }
}

TEST(Ed25519Test, VerifyRefusesAnythingElse) {
  const Bytes seed(32, 9);
  const Bytes pub = *Ed25519PublicKey(seed);
  const Bytes sig = *Ed25519Sign(seed, "message");
  ASSERT_TRUE(Ed25519Verify(pub, "message", sig));
  EXPECT_FALSE(Ed25519Verify(pub, "messagf", sig));
  Bytes bad = sig;
  // A signature is 32 bytes of R followed by 32 bytes of S, so byte 10 lies in R.
  bad[10] ^= 1;
  EXPECT_FALSE(Ed25519Verify(pub, "message", bad));
  // A well-formed key derived from another seed, so this fails in the signature check and not on
  // size.
  EXPECT_FALSE(Ed25519Verify(*Ed25519PublicKey(Bytes(32, 8)), "message", sig));
  EXPECT_FALSE(Ed25519Verify(Bytes(31), "message", sig));
  EXPECT_FALSE(Ed25519Verify(pub, "message", Bytes(sig.begin(), sig.end() - 1)));
  EXPECT_FALSE(Ed25519Verify(pub, "message", Bytes()));
  // Seeds one byte too short here and one byte too long below.
  EXPECT_FALSE(Ed25519PublicKey(Bytes(31)));
  EXPECT_FALSE(Ed25519Sign(Bytes(33), "m"));
}

}  // namespace
}  // namespace vexa::crypto
