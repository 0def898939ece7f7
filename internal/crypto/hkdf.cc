/*
 * Implements HKDF's extract and expand steps on top of HmacSha256, wiping intermediate blocks as
 * it goes.
 */
#include "internal/crypto/hkdf.h"

#include <openssl/crypto.h>

#include "internal/crypto/hash.h"

namespace vexa::crypto {

using base::Bytes;

Bytes HkdfSha256Extract(std::string_view salt, std::string_view ikm) {
  if (salt.empty()) {
    static const char kZeros[kSha256Size] = {};
    return HmacSha256(std::string_view(kZeros, sizeof kZeros), ikm);
  }
  return HmacSha256(salt, ikm);
}

base::Result<Bytes> HkdfSha256Expand(std::string_view prk, std::string_view info, size_t length) {
  if (length > 255 * kSha256Size) return base::Fail("invalid hkdf length");
  if (prk.size() < kSha256Size) return base::Fail("invalid hkdf key");
  // T(i) = HMAC(PRK, T(i-1) || info || i), output = T(1) || T(2) || ... cut to length.
  Bytes out;
  // The spare block keeps the vector from growing, which would leave unwiped key material in freed
  // memory. A length of 42 fills 64 bytes, within the 74 reserved.
  out.reserve(length + kSha256Size);
  Bytes block;
  std::string input;
  // The counter starts at 1, and the length limit ends the loop after block 255 at the latest,
  // before a wrapped value could be used. A length of 0 runs no round.
  for (uint8_t i = 1; out.size() < length; i++) {
    input.assign(block.begin(), block.end());
    input.append(info);
    input.push_back(static_cast<char>(i));
    Bytes next = HmacSha256(prk, input);
    OPENSSL_cleanse(block.data(), block.size());
    block = std::move(next);
    out.insert(out.end(), block.begin(), block.end());
  }
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(input.data(), input.size());
  // The bytes past length are surplus key stream, and resize would not clear them.
  OPENSSL_cleanse(out.data() + length, out.size() - length);
  out.resize(length);
  return out;
}

}  // namespace vexa::crypto
