// X25519 Diffie-Hellman (RFC 7748) on raw 32-byte keys.
//
// Private keys are 32 random bytes (clamped by the function, as RFC 7748 asks). A shared secret that
// comes out all zero (the peer sent a low-order point) is refused with an error, never returned.
#pragma once

#include <cstddef>

#include "internal/base/encoding.h"
#include "internal/base/result.h"

namespace vexa::crypto {

inline constexpr size_t kX25519KeySize = 32;

// The public key X25519(private32, 9).
base::Result<base::Bytes> X25519PublicKey(const base::Bytes& private32);

// The shared secret X25519(private32, peer_public32); refused when it would be all zero.
base::Result<base::Bytes> X25519(const base::Bytes& private32, const base::Bytes& peer_public32);

// Writes the public key of `priv` to `out`; false on failure. For callers that keep keys in fixed
// buffers and want no allocation.
[[nodiscard]] bool X25519PublicKeyRaw(const uint8_t priv[32], uint8_t out[32]);
// Writes X25519(priv, peer) to `out`; false on failure, including an all-zero result.
[[nodiscard]] bool X25519Raw(const uint8_t priv[32], const uint8_t peer[32], uint8_t out[32]);
// Both of the above with one key import (OpenSSL derives the public key whenever it imports a private
// key, so this saves a scalar multiplication).
[[nodiscard]] bool X25519PublicAndSharedRaw(const uint8_t priv[32], const uint8_t peer[32],
                                            uint8_t public_out[32], uint8_t shared_out[32]);

}  // namespace vexa::crypto
