// HKDF with SHA-256 (RFC 5869), as its two separate steps.
//
// HPKE's labelled derivations (hpke.h) build their own inputs and call these two steps; nothing in the
// system uses the combined extract-then-expand form with fixed labels.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/base/result.h"

namespace vexa::crypto {

// HKDF-Extract(salt, ikm) = HMAC-SHA-256(salt, ikm); an empty salt stands for 32 zero bytes.
// Returns the 32-byte pseudo-random key.
base::Bytes HkdfSha256Extract(std::string_view salt, std::string_view ikm);

// HKDF-Expand(prk, info, length); `length` may be at most 255 * 32, and `prk` must hold at least 32
// bytes. Errors: "invalid hkdf length", "invalid hkdf key".
base::Result<base::Bytes> HkdfSha256Expand(std::string_view prk, std::string_view info, size_t length);

}  // namespace vexa::crypto
