// The batch manifest: the canonical list of the identifiers and hashes of a batch of sealed envelopes,
// signed with the agent's Ed25519 identity key so that the service can attribute the batch to the agent.
//
// Its canonical text has the shape
//   {"context":"vexa-ueu-batch-v1","evidence":[{"evidence_hash":"sha256:…","evidence_id":"…"},…],
//    "issued_at":"…","key_id":"…","producer":"…"}
// with the evidence in batch order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/ueu/seal.h"

namespace vexa::ueu {

// Manifest returns the canonical manifest bytes; a canonicalisation failure is returned unchanged.
base::Result<std::string> Manifest(std::string_view producer, std::string_view key_id,
                                   base::Time issued_at, const std::vector<Sealed>& batch);

// SignManifest signs the manifest bytes with pure Ed25519 under the 32-byte seed and returns the
// 64-byte signature in unpadded base64url (86 characters). Fails only for a key that is not a seed.
base::Result<std::string> SignManifest(const base::Bytes& private_key, std::string_view manifest);

}  // namespace vexa::ueu
