// The system's cryptographically secure random source (OpenSSL's DRBG, seeded by the kernel).
//
// Every random key, nonce and seed of the system comes from here. A failure of the source is reported as
// an error and never papered over with weaker randomness.
#pragma once

#include <cstddef>

#include "internal/base/encoding.h"
#include "internal/base/result.h"

namespace vexa::crypto {

// RandomBytes returns `n` fresh random bytes, or "cannot read random source".
base::Result<base::Bytes> RandomBytes(size_t n);

// FillRandom writes `n` fresh random bytes to `out`; false when the source fails.
[[nodiscard]] bool FillRandom(void* out, size_t n);

}  // namespace vexa::crypto
