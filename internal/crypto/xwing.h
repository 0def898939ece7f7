// X-Wing: the hybrid KEM of ML-KEM-768 and X25519 (HPKE KEM "MLKEM768-X25519", id 0x647A).
//
// A private key is a 32-byte seed; SHAKE256(seed, 96) gives the ML-KEM seed (d, z) and the X25519
// private key. A public key (1216 bytes) is the ML-KEM-768 encapsulation key (1184) followed by the
// X25519 public key (32); a ciphertext (1120 bytes) is the ML-KEM ciphertext (1088) followed by the
// ephemeral X25519 public key (32). The 32-byte shared secret is
//   SHA3-256(ss_M || ss_X || ct_X || pk_X || "\.//^\")
// Encapsulation draws 64 bytes of randomness (ML-KEM message, then the X25519 ephemeral private key);
// the *Derand form takes them as an argument for known-answer tests. Decapsulation never fails for a
// well-sized ciphertext on the ML-KEM side (implicit rejection); it fails only for wrong sizes or an
// all-zero X25519 result.
#pragma once

#include <cstddef>

#include "internal/base/encoding.h"
#include "internal/base/result.h"

namespace vexa::crypto {

inline constexpr size_t kXWingPrivateKeySize = 32;
inline constexpr size_t kXWingPublicKeySize = 1216;
inline constexpr size_t kXWingCiphertextSize = 1120;
inline constexpr size_t kXWingSharedSecretSize = 32;
inline constexpr size_t kXWingEncapsulationSeedSize = 64;

// The 1216-byte public key of the private seed; "invalid x-wing private key" unless it has 32 bytes.
base::Result<base::Bytes> XWingPublicKey(const base::Bytes& seed32);

// Checks that `public_key` can be encapsulated to: 1216 bytes whose ML-KEM part passes the modulus check.
// Error: "invalid x-wing public key".
base::Result<void> XWingCheckPublicKey(const base::Bytes& public_key);

struct XWingEncapsulation {
  base::Bytes ciphertext;     // 1120 bytes
  base::Bytes shared_secret;  // 32 bytes; wipe after use
};

// Errors: "invalid x-wing public key", "cannot read random source", "x-wing encapsulation failed".
base::Result<XWingEncapsulation> XWingEncapsulate(const base::Bytes& public_key);
base::Result<XWingEncapsulation> XWingEncapsulateDerand(const base::Bytes& public_key,
                                                        const base::Bytes& eseed64);

// Errors: "invalid x-wing private key", "invalid x-wing ciphertext", "x-wing decapsulation failed".
base::Result<base::Bytes> XWingDecapsulate(const base::Bytes& seed32, const base::Bytes& ciphertext);

}  // namespace vexa::crypto
