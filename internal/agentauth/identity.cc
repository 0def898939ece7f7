#include "internal/agentauth/identity.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "internal/agentauth/credential.h"
#include "internal/base/json.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hash.h"
#include "internal/crypto/random.h"
#include "internal/crypto/xwing.h"
#include "internal/ueu/key_id.h"
#include "internal/ueu/mode.h"

namespace vexa::agentauth {

using base::Bytes;
using base::Fail;
using base::Result;
using base::Time;

namespace {

constexpr size_t kEncryptionPublicSize = 1216;
constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

}  // namespace

Result<std::string> NewSecret() {
  auto b = crypto::RandomBytes(32);
  if (!b) return Fail("cannot generate key material");
  std::string text = base::Base64URL(*b);
  OPENSSL_cleanse(b->data(), b->size());
  return text;
}

Result<Bytes> seed(std::string_view text) {
  auto b = base::DecodeBase64URL(text);
  if (!b || b->size() != 32) {
    if (b) OPENSSL_cleanse(b->data(), b->size());
    return Fail("invalid private key");
  }
  return std::move(*b);
}

Result<std::string> publicKey(const Bytes& seed32) {
  auto pub = crypto::Ed25519PublicKey(seed32);
  if (!pub) return Fail("invalid private key");
  return base::Base64URL(*pub);
}

std::string Fingerprint(const Bytes& public_key) {
  Bytes digest = crypto::Sha256(public_key);
  digest.resize(16);
  return base::Base64URL(digest);
}

Result<Identity> New(const std::string& endpoint) {
  auto priv = NewSecret();
  if (!priv) return Fail(priv.error());
  auto pairwise = NewSecret();
  if (!pairwise) return Fail(pairwise.error());
  Identity id;
  id.Endpoint = endpoint;
  id.PrivateKey = std::move(*priv);
  id.PairwiseKey = std::move(*pairwise);
  return id;
}

bool ServerKey::Usable(Time now) const { return !EncryptionKey.empty() && now < NotAfter; }

Result<Bytes> ServerKey::Public() const {
  auto b = base::DecodeBase64URL(PublicKey);
  if (!b || b->size() != kEncryptionPublicSize) return Fail("invalid encryption key");
  if (auto ok = crypto::XWingCheckPublicKey(*b); !ok) return Fail(ok.error());
  return std::move(*b);
}

Result<void> ServerKey::Validate() const {
  auto key = base::DecodeBase64URL(IdentityKey);
  if (!key || key->size() != 32 || !Matches(fingerprintPattern(), Identity) ||
      Identity != Fingerprint(*key)) {
    return Fail("saved VEXA identity key does not match its fingerprint");
  }
  if (EncryptionKey.empty()) return {};
  if (!Public() || !Matches(encryptionKeyPattern(), EncryptionKey) || IsZero(NotAfter)) {
    return Fail("saved VEXA encryption key is invalid");
  }
  return {};
}

Result<Bytes> Identity::Key() const { return seed(PrivateKey); }

Result<void> Identity::Validate() const {
  auto key = seed(PrivateKey);
  if (!key) return Fail(key.error());
  auto pairwise = seed(PairwiseKey);
  if (!pairwise) return Fail("invalid pairwise subject key");
  OPENSSL_cleanse(pairwise->data(), pairwise->size());
  if (Enrolled()) {
    auto pub = crypto::Ed25519PublicKey(*key);
    OPENSSL_cleanse(key->data(), key->size());
    if (!pub || !Matches(agentIDPattern(), AgentID) || KeyID != ueu::KeyID(AgentID, *pub) ||
        IsZero(ExpiresAt)) {
      return Fail("invalid enrolled identity");
    }
    if (auto m = ueu::ParseMode(Ceiling); !m) return Fail(m.error());
    if (SubjectType != "pairwise" && SubjectType != "public") return Fail("invalid subject type");
    if (Server.Identity.empty()) {
      return Fail(
          "identity predates end-to-end encryption; purge the state directory and enrol again with a "
          "new code");
    }
    if (auto v = Server.Validate(); !v) return v;
  } else {
    OPENSSL_cleanse(key->data(), key->size());
  }
  if (!RenewalNonce.empty()) {
    if (!Matches(noncePattern(), RenewalNonce)) return Fail("invalid pending renewal");
    auto rk = seed(RenewalKey);
    if (!rk) return Fail("invalid pending renewal key");
    OPENSSL_cleanse(rk->data(), rk->size());
  }
  if (!EnrollmentNonce.empty() && !Matches(noncePattern(), EnrollmentNonce)) {
    return Fail("invalid pending enrolment");
  }
  return {};
}

Result<ueu::Subject> Identity::Subject() const {
  const std::string& text = SubjectType == "public" ? SubjectKey : PairwiseKey;
  auto key = base::DecodeBase64URL(text);
  if (!key || key->size() < 32) return Fail("subject key unavailable");
  ueu::Subject s;
  s.Type = SubjectType;
  s.Key = std::move(*key);
  return s;
}

std::string FormatInstant(Time t) {
  if (IsZero(t)) return std::string(kZeroText);
  return base::FormatRFC3339Nano(t);
}

Result<Time> ParseInstant(std::string_view text) {
  if (text == kZeroText) return kZeroTime;
  return base::ParseRFC3339(text);
}

// The identity file is written member by member in field order; nlohmann's ordered_json keeps the
// insertion order.
Result<std::string> EncodeIdentity(const Identity& id) {
  nlohmann::ordered_json j;
  auto text = [&](const char* name, const std::string& v, bool omit_empty) {
    if (!omit_empty || !v.empty()) j[name] = v;
  };
  text("endpoint", id.Endpoint, false);
  text("name", id.Name, true);
  text("profile_id", id.ProfileID, true);
  text("agent_id", id.AgentID, true);
  text("asset_type", id.AssetType, true);
  text("private_key", id.PrivateKey, false);
  text("key_id", id.KeyID, true);
  j["expires_at"] = FormatInstant(id.ExpiresAt);
  j["renew_at"] = FormatInstant(id.RenewAt);
  text("subject_type", id.SubjectType, true);
  text("subject_key", id.SubjectKey, true);
  text("pairwise_key", id.PairwiseKey, false);
  text("evidence_mode_ceiling", id.Ceiling, true);
  text("enrollment_nonce", id.EnrollmentNonce, true);
  text("renewal_nonce", id.RenewalNonce, true);
  text("renewal_key", id.RenewalKey, true);
  text("blocked", id.Blocked, true);
  if (id.Failures != 0) j["failures"] = id.Failures;
  j["next_attempt"] = FormatInstant(id.NextAttempt);
  nlohmann::ordered_json server;
  server["identity"] = id.Server.Identity;
  server["identity_key"] = id.Server.IdentityKey;
  server["encryption_key_id"] = id.Server.EncryptionKey;
  server["encryption_public_key"] = id.Server.PublicKey;
  server["not_after"] = FormatInstant(id.Server.NotAfter);
  j["server"] = std::move(server);
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return Fail("cannot encode private identity");
  }
}

namespace {

// Readers of one member each; a member that is absent or null leaves the field as it is.
bool ReadText(const nlohmann::json& obj, const char* name, std::string* out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool ReadInstant(const nlohmann::json& obj, const char* name, Time* out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  auto t = ParseInstant(it->get_ref<const std::string&>());
  if (!t) return false;
  *out = *t;
  return true;
}

bool ReadInt(const nlohmann::json& obj, const char* name, int64_t* out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    *out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  return false;
}

}  // namespace

Result<Identity> DecodeIdentity(std::string_view text) {
  const char* kInvalid = "invalid private identity; restore a backup or re-enrol";
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return Fail(kInvalid);
  const nlohmann::json& j = *parsed;
  Identity id;
  bool ok = ReadText(j, "endpoint", &id.Endpoint) && ReadText(j, "name", &id.Name) &&
            ReadText(j, "profile_id", &id.ProfileID) && ReadText(j, "agent_id", &id.AgentID) &&
            ReadText(j, "asset_type", &id.AssetType) &&
            ReadText(j, "private_key", &id.PrivateKey) && ReadText(j, "key_id", &id.KeyID) &&
            ReadInstant(j, "expires_at", &id.ExpiresAt) &&
            ReadInstant(j, "renew_at", &id.RenewAt) &&
            ReadText(j, "subject_type", &id.SubjectType) &&
            ReadText(j, "subject_key", &id.SubjectKey) &&
            ReadText(j, "pairwise_key", &id.PairwiseKey) &&
            ReadText(j, "evidence_mode_ceiling", &id.Ceiling) &&
            ReadText(j, "enrollment_nonce", &id.EnrollmentNonce) &&
            ReadText(j, "renewal_nonce", &id.RenewalNonce) &&
            ReadText(j, "renewal_key", &id.RenewalKey) && ReadText(j, "blocked", &id.Blocked) &&
            ReadInt(j, "failures", &id.Failures) &&
            ReadInstant(j, "next_attempt", &id.NextAttempt);
  if (!ok) return Fail(kInvalid);
  if (auto it = j.find("server"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(kInvalid);
    const nlohmann::json& s = *it;
    ok = ReadText(s, "identity", &id.Server.Identity) &&
         ReadText(s, "identity_key", &id.Server.IdentityKey) &&
         ReadText(s, "encryption_key_id", &id.Server.EncryptionKey) &&
         ReadText(s, "encryption_public_key", &id.Server.PublicKey) &&
         ReadInstant(s, "not_after", &id.Server.NotAfter);
    if (!ok) return Fail(kInvalid);
  }
  return id;
}

}  // namespace vexa::agentauth
