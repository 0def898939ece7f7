#include "internal/crypto/xwing.h"

namespace vexa::crypto {

using base::Bytes;

// Placeholder until the ML-KEM-768 core lands: every call reports that the KEM is unavailable.
base::Result<Bytes> XWingPublicKey(const Bytes&) { return base::Fail("x-wing not available"); }
base::Result<void> XWingCheckPublicKey(const Bytes&) { return base::Fail("x-wing not available"); }
base::Result<XWingEncapsulation> XWingEncapsulate(const Bytes&) { return base::Fail("x-wing not available"); }
base::Result<XWingEncapsulation> XWingEncapsulateDerand(const Bytes&, const Bytes&) {
  return base::Fail("x-wing not available");
}
base::Result<Bytes> XWingDecapsulate(const Bytes&, const Bytes&) { return base::Fail("x-wing not available"); }

}  // namespace vexa::crypto
