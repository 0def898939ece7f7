// Verification of the service's server-key document: the service's Ed25519 identity key and a statement
// about its current HPKE encryption key, signed with that identity key.
//
// The document is trusted only when the identity key has the fingerprint the agent pinned (from its
// enrolment credential or its saved identity), the statement's signature verifies over its canonical
// form, and the statement names exactly the supported suite and an unexpired key. Verification needs no
// network; it works on the document's bytes alone.
#pragma once

#include <array>
#include <string_view>

#include "internal/agentauth/identity.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace vexa::agentauth {

// The members of the encryption key statement, in the order they are checked.
inline constexpr std::array<std::string_view, 9> statementFields = {
    "aead", "context", "identity", "issued_at", "kdf", "kem", "key_id", "not_after", "public_key"};

// VerifyServerKey returns the record to pin, or the first failing check's error.
base::Result<ServerKey> VerifyServerKey(std::string_view body, std::string_view pinned, base::Time now);

// EncryptionKeyID: the first 8 bytes of SHA-256 of an encryption public key, in lower-case hex.
std::string EncryptionKeyID(const base::Bytes& public_key);

}  // namespace vexa::agentauth
