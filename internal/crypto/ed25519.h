// Ed25519 signatures (RFC 8032, pure mode) with keys given as their 32-byte seed.
//
// The seed is the private key: the public key and every signature are derived from it. Signatures are
// 64 bytes and deterministic. Verification takes the raw 32-byte public key and simply answers false for
// anything that is not a valid signature, including keys and signatures of the wrong size.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/base/result.h"

namespace vexa::crypto {

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

// The 32-byte public key of `seed32`; "invalid ed25519 private key" unless the seed has 32 bytes.
base::Result<base::Bytes> Ed25519PublicKey(const base::Bytes& seed32);

// The 64-byte signature of `message` under the key `seed32`.
base::Result<base::Bytes> Ed25519Sign(const base::Bytes& seed32, std::string_view message);

// Whether `signature` is a valid signature of `message` under `public32`.
bool Ed25519Verify(const base::Bytes& public32, std::string_view message, const base::Bytes& signature);

}  // namespace vexa::crypto
