#include "internal/agentauth/signing.h"

namespace vexa::agentauth {

base::Result<void> signRequest(HttpRequest& request, std::string_view operation,
                               std::string_view key_id, const base::Bytes& seed32, base::Time now) {
  return base::Fail("request signing unavailable");
}

}  // namespace vexa::agentauth
