#include "internal/agentauth/server_key.h"

#include <nlohmann/json.hpp>

#include "internal/agentauth/credential.h"
#include "internal/base/json.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hash.h"
#include "internal/ueu/canonical.h"

namespace vexa::agentauth {

using base::Fail;
using base::Result;

std::string EncryptionKeyID(const base::Bytes& public_key) {
  base::Bytes digest = crypto::Sha256(public_key);
  digest.resize(8);
  return base::Hex(digest);
}

Result<ServerKey> VerifyServerKey(std::string_view body, std::string_view pinned, base::Time now) {
  const char* kInvalidDocument = "invalid server-key document";
  const char* kWrongIdentity =
      "VEXA's identity key does not match the fingerprint in the enrolment credential; this is not the "
      "VEXA that issued it, or VEXA's identity was replaced and the agent must enrol again";
  const char* kInvalidStatement = "invalid encryption key statement";

  // 1. The document's shape: exactly its members at the top level and inside "identity".
  auto parsed = base::ParseJson(body);
  if (!parsed || !parsed->is_object()) return Fail(kInvalidDocument);
  const nlohmann::json& doc = *parsed;
  if (!base::CheckMembers(doc, {"identity", "encryption_key", "signature"}, "document")) {
    return Fail(kInvalidDocument);
  }
  const nlohmann::json* identity = base::FindMember(doc, "identity");
  const nlohmann::json* statement = base::FindMember(doc, "encryption_key");
  const nlohmann::json* signature = base::FindMember(doc, "signature");
  // Absent members decode to empty values; present ones must have their type.
  nlohmann::json empty_object = nlohmann::json::object();
  if (identity == nullptr || identity->is_null()) identity = &empty_object;
  if (statement == nullptr || statement->is_null()) statement = &empty_object;
  if (!identity->is_object() || !statement->is_object()) return Fail(kInvalidDocument);
  if (signature != nullptr && !signature->is_null() && !signature->is_string()) {
    return Fail(kInvalidDocument);
  }
  if (!base::CheckMembers(*identity, {"algorithm", "fingerprint", "public_key"}, "identity")) {
    return Fail(kInvalidDocument);
  }
  std::string fields[3];
  const char* names[3] = {"algorithm", "fingerprint", "public_key"};
  for (int i = 0; i < 3; ++i) {
    const nlohmann::json* m = base::FindMember(*identity, names[i]);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) return Fail(kInvalidDocument);
    fields[i] = m->get<std::string>();
  }
  const std::string& algorithm = fields[0];
  const std::string& fingerprint = fields[1];
  const std::string& identity_key_text = fields[2];
  std::string signature_text =
      signature != nullptr && signature->is_string() ? signature->get<std::string>() : "";

  // 2-4. The identity key and its fingerprint.
  auto identity_key = base::DecodeBase64URL(identity_key_text);
  if (!identity_key || identity_key->size() != 32 || algorithm != "ed25519") {
    return Fail("invalid VEXA identity key");
  }
  if (!Matches(fingerprintPattern(), pinned) || Fingerprint(*identity_key) != pinned) {
    return Fail(kWrongIdentity);
  }
  if (fingerprint != pinned) return Fail(kWrongIdentity);

  // 5. The statement: exactly nine members, each a string.
  if (statement->size() != statementFields.size()) return Fail(kInvalidStatement);
  for (std::string_view name : statementFields) {
    auto it = statement->find(std::string(name));
    if (it == statement->end() || !it->is_string()) return Fail(kInvalidStatement);
  }
  auto member = [&](const char* name) { return statement->at(name).get<std::string>(); };

  // 6-7. The signature over the statement's canonical form.
  auto canonical = ueu::Canonical(*statement);
  if (!canonical) return Fail(kInvalidStatement);
  auto sig = base::DecodeBase64URL(signature_text);
  if (!sig || sig->size() != 64 || !crypto::Ed25519Verify(*identity_key, *canonical, *sig)) {
    return Fail("VEXA's encryption key is not signed by its identity key");
  }

  // 8. The suite, compared exactly.
  if (member("context") != "vexa-agent-encryption-key-v1" || member("identity") != pinned ||
      member("kem") != "MLKEM768-X25519" || member("kdf") != "HKDF-SHA256" ||
      member("aead") != "AES-256-GCM") {
    return Fail("unsupported encryption key statement");
  }

  // 9-11. The key, its id and its expiry.
  std::string public_text = member("public_key");
  std::string key_id = member("key_id");
  auto public_key = base::DecodeBase64URL(public_text);
  if (!public_key || public_key->size() != 1216 || key_id != EncryptionKeyID(*public_key)) {
    return Fail("invalid encryption key");
  }
  auto not_after = base::ParseRFC3339(member("not_after"));
  if (!not_after) return Fail("invalid encryption key expiry");
  if (!(now < *not_after)) return Fail("VEXA's encryption key has expired; check this machine's clock");

  // 12-13. The record, with the texts as the service sent them.
  ServerKey k;
  k.Identity = std::string(pinned);
  k.IdentityKey = identity_key_text;
  k.EncryptionKey = key_id;
  k.PublicKey = public_text;
  k.NotAfter = *not_after;
  if (!k.Public()) return Fail("invalid encryption key");
  return k;
}

}  // namespace vexa::agentauth
