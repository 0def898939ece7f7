// Message digests and message authentication over OpenSSL: SHA-256, HMAC-SHA-256, SHA3-256, SHA3-512
// and one-shot SHAKE output.
//
// Every function returns the whole digest as bytes; none can fail for valid arguments (an OpenSSL
// failure here means the library is unusable, and the process aborts rather than return a wrong digest).
// For incremental SHAKE output see shake.h.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/base/encoding.h"

namespace vexa::crypto {

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha3_256Size = 32;
inline constexpr size_t kSha3_512Size = 64;

base::Bytes Sha256(std::string_view data);
base::Bytes Sha256(const base::Bytes& data);

// HMAC-SHA-256 (RFC 2104) of `data` under `key` (any length, including empty).
base::Bytes HmacSha256(std::string_view key, std::string_view data);
base::Bytes HmacSha256(const base::Bytes& key, const base::Bytes& data);

base::Bytes Sha3_256(std::string_view data);
base::Bytes Sha3_256(const base::Bytes& data);
base::Bytes Sha3_512(std::string_view data);
base::Bytes Sha3_512(const base::Bytes& data);

// The first `length` bytes of SHAKE128 / SHAKE256 over `data`.
base::Bytes Shake128(std::string_view data, size_t length);
base::Bytes Shake256(std::string_view data, size_t length);

// Constant-time equality of two byte strings; strings of different lengths are unequal (the lengths
// themselves are not secret).
bool ConstantTimeEqual(const base::Bytes& a, const base::Bytes& b);

}  // namespace vexa::crypto
