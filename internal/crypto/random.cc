/*
 * Fills memory from RAND_bytes, with RandomBytes as the allocating wrapper around FillRandom.
 */
#include "internal/crypto/random.h"

#include <openssl/rand.h>

#include <climits>

namespace vexa::crypto {

bool FillRandom(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // RAND_bytes takes an int count, so larger requests go in pieces of at most INT_MAX.
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) return false;
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return true;
}

base::Result<base::Bytes> RandomBytes(size_t n) {
  base::Bytes out(n);
  if (!FillRandom(out.data(), n)) return base::Fail("cannot read random source");
  return out;
}

}  // namespace vexa::crypto
