// The key identifier names an agent's Ed25519 identity key: the agent identifier, a colon, and the
// first 8 bytes of the SHA-256 of the 32-byte public key in lower-case hexadecimal. The service binds it
// to the key at enrolment; request signatures and batch manifests carry it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/encoding.h"

namespace vexa::ueu {

// KeyID returns agent_id + ":" + hex(SHA-256(public_key)[0:8]).
std::string KeyID(std::string_view agent_id, const base::Bytes& public_key);

// ValidKeyID reports whether `key_id` matches keyIDPattern, ^[0-9a-f-]{36}:[0-9a-f]{16}$.
bool ValidKeyID(std::string_view key_id);

}  // namespace vexa::ueu
