// ML-KEM-768 (FIPS 203), the lattice KEM inside X-Wing.
//
// Key generation is deterministic from the 64-byte seed d || z; encapsulation takes the 32-byte message
// m or draws it; decapsulation uses implicit rejection: a ciphertext that does not re-encrypt to itself
// yields SHAKE256(z || c) instead of an error, so callers never learn why. Only wrong sizes, an
// encapsulation key that fails the modulus check (FIPS 203 section 7.2) and a decapsulation key that fails
// the hash check (section 7.3) are errors.
//
// All work on secret data is constant-time: no branch and no memory index depends on a secret, and the
// rejection path uses constant-time compare and select. Secret intermediates are wiped before returning.
// The raw-buffer functions are for X-Wing, which keeps its keys in fixed buffers; the Bytes functions are
// the checked interface. The interface is kept narrow so that a library that has ML-KEM can replace it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/base/encoding.h"
#include "internal/base/result.h"

namespace vexa::crypto {

inline constexpr size_t kMlKem768EncapsulationKeySize = 1184;
inline constexpr size_t kMlKem768DecapsulationKeySize = 2400;
inline constexpr size_t kMlKem768CiphertextSize = 1088;
inline constexpr size_t kMlKemSharedSecretSize = 32;
inline constexpr size_t kMlKemSeedSize = 64;  // d || z
inline constexpr size_t kMlKemMessageSize = 32;

// ML-KEM.KeyGen_internal(d, z).
void MlKem768KeyGenRaw(const uint8_t d[32], const uint8_t z[32], uint8_t ek[kMlKem768EncapsulationKeySize],
                       uint8_t dk[kMlKem768DecapsulationKeySize]);
// The modulus check of an encapsulation key: every 12-bit coefficient below q.
bool MlKem768CheckEncapsulationKeyRaw(const uint8_t ek[kMlKem768EncapsulationKeySize]);
// The hash check of a decapsulation key: H(ek inside dk) equals the stored hash.
bool MlKem768CheckDecapsulationKeyRaw(const uint8_t dk[kMlKem768DecapsulationKeySize]);
// ML-KEM.Encaps_internal(ek, m); false (and nothing written) when ek fails the modulus check.
[[nodiscard]] bool MlKem768EncapsRaw(const uint8_t ek[kMlKem768EncapsulationKeySize], const uint8_t m[32],
                                     uint8_t c[kMlKem768CiphertextSize], uint8_t k[32]);
// ML-KEM.Decaps_internal(dk, c); dk is trusted (its hash check is the caller's business).
void MlKem768DecapsRaw(const uint8_t dk[kMlKem768DecapsulationKeySize], const uint8_t c[kMlKem768CiphertextSize],
                       uint8_t k[32]);

struct MlKem768KeyPair {
  base::Bytes encapsulation_key;  // 1184 bytes
  base::Bytes decapsulation_key;  // 2400 bytes, secret
};

struct MlKem768Encapsulation {
  base::Bytes ciphertext;     // 1088 bytes
  base::Bytes shared_secret;  // 32 bytes, secret
};

// Error: "invalid ml-kem seed" unless 64 bytes.
base::Result<MlKem768KeyPair> MlKem768KeyGen(const base::Bytes& seed64);
// Errors: "invalid ml-kem encapsulation key", "invalid ml-kem message", "cannot read random source".
base::Result<MlKem768Encapsulation> MlKem768Encapsulate(const base::Bytes& ek);
base::Result<MlKem768Encapsulation> MlKem768EncapsulateDerand(const base::Bytes& ek, const base::Bytes& m32);
// Errors: "invalid ml-kem decapsulation key" (size or hash check), "invalid ml-kem ciphertext" (size).
base::Result<base::Bytes> MlKem768Decapsulate(const base::Bytes& dk, const base::Bytes& c);

}  // namespace vexa::crypto
