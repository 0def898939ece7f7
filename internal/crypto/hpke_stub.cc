/*
 * Both single-shot calls ignore their arguments and return the same error, so a caller gets
 * neither ciphertext nor plaintext from them.
 */
#include "internal/crypto/hpke.h"

namespace vexa::crypto {

using base::Bytes;

// Placeholder until the HPKE implementation lands.
base::Result<HpkeSealed> HpkeSeal(const Bytes&, std::string_view, std::string_view, std::string_view) {
  return base::Fail("hpke not available");
}
base::Result<Bytes> HpkeOpen(const Bytes&, const Bytes&, std::string_view, std::string_view, const Bytes&) {
  return base::Fail("hpke not available");
}

}  // namespace vexa::crypto
