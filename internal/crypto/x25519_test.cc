/*
 * Checks key agreement against the RFC's published values, then that wrong sizes and low-order
 * peer keys give errors.
 */
#include "internal/crypto/x25519.h"

#include <gtest/gtest.h>

#include "internal/crypto/random.h"

namespace vexa::crypto {
namespace {

using base::Bytes;
using base::Hex;

// RFC 7748 section 6.1.
TEST(X25519Test, Rfc7748KeyAgreement) {
  const Bytes a = *base::DecodeHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes b = *base::DecodeHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto pa = X25519PublicKey(a);
  auto pb = X25519PublicKey(b);
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(Hex(*pa), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(*pb), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto k1 = X25519(a, *pb);
  // The roles are swapped here: b with a's public key must reach the same secret as k1.
  auto k2 = X25519(b, *pa);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(Hex(*k1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*k1, *k2);
}

TEST(X25519Test, RefusesBadSizesAndLowOrderPoints) {
  // Any private key will do, because clamping makes the scalar a multiple of 8, which sends every
  // low-order point to zero.
  const Bytes priv = *RandomBytes(32);
  EXPECT_FALSE(X25519PublicKey(Bytes(31)));
  EXPECT_FALSE(X25519(priv, Bytes(31)));
  EXPECT_FALSE(X25519(Bytes(33), *X25519PublicKey(priv)));
  // The zero point and the point of order 8 give an all-zero secret, which is refused.
  EXPECT_FALSE(X25519(priv, Bytes(32, 0)));
  // Coordinates are little-endian, so this encodes 1.
  Bytes one(32, 0);
  one[0] = 1;
  EXPECT_FALSE(X25519(priv, one));
}

}  // namespace
}  // namespace vexa::crypto
