// Request signing for the sealed exchange: applies the agent's HTTP message signature to an
// HttpRequest, over the exact body that will be sent.
#pragma once

#include <string_view>

#include "internal/agentauth/http.h"
#include "internal/base/encoding.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace vexa::agentauth {

// signRequest adds "Content-Digest", "Vexa-Agent-Operation", "Signature-Input" and "Signature" to
// `request`; "Content-Type" and "Vexa-Encryption-Key" must already be set. The signer's error is
// returned unchanged and the headers are then left as they were.
base::Result<void> signRequest(HttpRequest& request, std::string_view operation,
                               std::string_view key_id, const base::Bytes& seed32, base::Time now);

}  // namespace vexa::agentauth
