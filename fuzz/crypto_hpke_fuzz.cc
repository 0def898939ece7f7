// Fuzzes the receiving side of the sealed exchange: X-Wing decapsulation and HPKE opening of arbitrary
// bytes, and X-Wing public keys taken from outside (the service's key document).
//
// The first input byte selects the operation; the rest is the untrusted input. Every call must either
// succeed with output of the right size or fail with an error, never crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/base/encoding.h"
#include "internal/crypto/hpke.h"
#include "internal/crypto/xwing.h"

namespace {

using vexa::base::Bytes;
namespace crypto = vexa::crypto;

// A fixed recipient key, so that sealed messages made for it (the seed corpus) reach the AEAD.
const Bytes& RecipientSeed() {
  static const Bytes seed(32, 0x42);
  return seed;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  const Bytes in(data + 1, data + size);
  const std::string_view info = "vexa-agent-request-v1";

  switch (mode) {
    case 0: {  // X-Wing decapsulation of any ciphertext
      auto ss = crypto::XWingDecapsulate(RecipientSeed(), in);
      Check(!ss || (in.size() == crypto::kXWingCiphertextSize && ss->size() == 32));
      break;
    }
    case 1: {  // HPKE open, product suite: enc || ciphertext
      const size_t n = in.size() < crypto::kXWingCiphertextSize ? in.size() : crypto::kXWingCiphertextSize;
      const Bytes enc(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
      const Bytes ct(in.begin() + static_cast<std::ptrdiff_t>(n), in.end());
      auto pt = crypto::HpkeOpen(RecipientSeed(), enc, info, "", ct);
      Check(!pt || pt->size() + 16 == ct.size());
      break;
    }
    case 2: {  // HPKE open, DHKEM(X25519) with AES-128-GCM: enc (32) || ciphertext
      const crypto::HpkeSuite suite{crypto::HpkeKem::kDhkemX25519HkdfSha256, crypto::HpkeKdf::kHkdfSha256,
                                    crypto::HpkeAead::kAes128Gcm};
      const size_t n = in.size() < 32 ? in.size() : 32;
      const Bytes enc(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
      const Bytes ct(in.begin() + static_cast<std::ptrdiff_t>(n), in.end());
      auto pt = crypto::HpkeOpenSuite(suite, RecipientSeed(), enc, info, "", ct);
      Check(!pt || pt->size() + 16 == ct.size());
      break;
    }
    case 3: {  // an outside public key: check it and seal to it
      const bool valid = static_cast<bool>(crypto::XWingCheckPublicKey(in));
      auto sealed = crypto::HpkeSeal(in, info, "", "body");
      Check(!valid || in.size() == crypto::kXWingPublicKeySize);
      Check(!sealed || (valid && sealed->enc.size() == crypto::kXWingCiphertextSize &&
                        sealed->ciphertext.size() == 4 + 16));
      break;
    }
  }
  return 0;
}
