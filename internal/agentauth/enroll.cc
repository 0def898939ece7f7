#include "internal/agentauth/enroll.h"

#include <openssl/crypto.h>

#include "internal/agentauth/credential.h"
#include "internal/agentauth/errors.h"
#include "internal/base/json.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hash.h"
#include "internal/ueu/canonical.h"
#include "internal/ueu/key_id.h"
#include "internal/ueu/manifest.h"
#include "internal/ueu/mode.h"
#include "internal/ueu/otlp.h"
#include "internal/base/text.h"

namespace vexa::agentauth {

using base::Error;
using base::Fail;
using base::Result;

namespace {

bool Text(const nlohmann::json& obj, const char* name, std::string* out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool Object(const nlohmann::json& obj, const char* name, const nlohmann::json** out) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  *out = &kEmpty;
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  *out = &*it;
  return true;
}

int64_t UnixSeconds(base::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Result<Grant> DecodeGrant(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return Fail("invalid grant");
  const nlohmann::json& j = *parsed;
  Grant g;
  const nlohmann::json* agent;
  const nlohmann::json* subject;
  const nlohmann::json* catalogue;
  bool ok = Object(j, "agent", &agent) && Object(j, "subject", &subject) &&
            Object(j, "catalogue", &catalogue) && Text(j, "key_id", &g.KeyID) &&
            Text(j, "evidence_mode_ceiling", &g.Ceiling) && Text(*agent, "id", &g.Agent.ID) &&
            Text(*agent, "name", &g.Agent.Name) && Text(*agent, "agent_type", &g.Agent.AgentType) &&
            Text(*agent, "enrollment_profile_id", &g.Agent.ProfileID) &&
            Text(*agent, "expires_at", &g.Agent.ExpiresAt) &&
            Text(*subject, "type", &g.Subject.Type) && Text(*subject, "key", &g.Subject.Key) &&
            Text(*catalogue, "id", &g.Catalogue.ID) &&
            Text(*catalogue, "version", &g.Catalogue.Version);
  if (!ok) return Fail("invalid grant");
  if (auto it = agent->find("enabled"); it != agent->end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail("invalid grant");
    g.Agent.Enabled = it->get<bool>();
  }
  return g;
}

std::string credentialDigest(std::string_view credential) {
  return base::Hex(crypto::Sha256(credential));
}

Result<std::string> proof(const base::Bytes& seed32, const nlohmann::json& message) {
  auto canonical = ueu::Canonical(message);
  if (!canonical) return Fail(canonical.error());
  auto sig = crypto::Ed25519Sign(seed32, *canonical);
  if (!sig) return Fail(sig.error());
  return base::Base64URL(*sig);
}

nlohmann::json enrolProofMessage(int64_t created, std::string_view credential_sha256,
                                 std::string_view proof_nonce, std::string_view public_key) {
  return nlohmann::json{{"context", "vexa-agent-enroll-v2"},
                        {"created", created},
                        {"credential_sha256", credential_sha256},
                        {"proof_nonce", proof_nonce},
                        {"public_key", public_key}};
}

nlohmann::json renewProofMessage(std::string_view agent_id, std::string_view previous_key_id,
                                 std::string_view public_key) {
  return nlohmann::json{{"context", "vexa-agent-renew-v1"},
                        {"agent_id", agent_id},
                        {"previous_key_id", previous_key_id},
                        {"public_key", public_key}};
}

Result<Enrolment> Enroll(const base::Context& ctx, HttpClient& client, const Identity& id,
                         std::string_view credential_in, std::string_view user_agent,
                         base::Time now) {
  auto key = id.Key();
  if (!key) return Fail(key.error());
  std::string credential(base::TrimSpace(credential_in));
  auto fingerprint = CredentialFingerprint(credential);
  if (!fingerprint) return Fail(fingerprint.error());
  auto server_key = FetchServerKey(ctx, client, id.Endpoint, *fingerprint, user_agent, now);
  if (!server_key) return Fail(server_key.error());

  auto pub = publicKey(*key);
  if (!pub) return Fail(pub.error());
  nlohmann::ordered_json body;
  body["public_key"] = *pub;
  body["credential"] = credential;
  if (!Matches(CodePattern(), credential) && Matches(BootstrapPattern(), credential)) {
    if (!Matches(namePattern(), id.Name) || !Matches(noncePattern(), id.EnrollmentNonce)) {
      return Fail("profile enrolment needs a valid name and saved nonce");
    }
    body["name"] = id.Name;
    body["nonce"] = id.EnrollmentNonce;
  }
  auto proof_nonce = NewSecret();
  if (!proof_nonce) return Fail(proof_nonce.error());
  int64_t created = UnixSeconds(now);
  body["created"] = created;
  body["proof_nonce"] = *proof_nonce;
  auto p = proof(*key, enrolProofMessage(created, credentialDigest(credential), *proof_nonce, *pub));
  OPENSSL_cleanse(key->data(), key->size());
  if (!p) return Fail(p.error());
  body["proof"] = *p;

  auto sealed = Seal(*server_key, "enroll", "", body.dump());
  if (!sealed) return Fail(sealed.error());
  HttpRequest request;
  request.method = "POST";
  request.url = Base(id.Endpoint) + "/v1/agents/enroll";
  request.context = ctx;
  if (!checkURL(request.url)) return Fail("invalid endpoint");
  request.body = std::move(sealed->body);
  request.headers.Set("Content-Type", kSealedRequestType);
  request.headers.Set("Vexa-Encryption-Key", server_key->EncryptionKey);
  request.headers.Set("Vexa-Agent-Operation", "enroll");
  Outcome got = exchange(client, std::move(request), user_agent, sealed->response_key, "enroll");
  OPENSSL_cleanse(sealed->response_key.data(), sealed->response_key.size());
  if (!got.ok()) return Fail(*got.error);
  auto grant = DecodeGrant(got.response.Body);
  if (!grant) return Fail("invalid enrolment response");
  return Enrolment{std::move(*grant), std::move(*server_key)};
}

GrantOutcome Renew(const base::Context& ctx, HttpClient& client, const Identity& id,
                   std::string_view user_agent, base::Time now) {
  GrantOutcome out;
  auto new_key = seed(id.RenewalKey);
  if (!new_key || !Matches(noncePattern(), id.RenewalNonce)) {
    out.error = Error("no pending renewal");
    return out;
  }
  auto pub = publicKey(*new_key);
  if (!pub) {
    out.error = pub.error();
    return out;
  }
  nlohmann::ordered_json body;
  body["public_key"] = *pub;
  body["nonce"] = id.RenewalNonce;
  auto p = proof(*new_key, renewProofMessage(id.AgentID, id.KeyID, *pub));
  OPENSSL_cleanse(new_key->data(), new_key->size());
  if (!p) {
    out.error = p.error();
    return out;
  }
  body["proof"] = *p;
  Outcome got = Post(ctx, client, Base(id.Endpoint) + "/v1/agents/renew", "renew", body.dump(), id,
                     user_agent, now);
  out.response = got.response;
  if (!got.ok()) {
    out.error = got.error;
    return out;
  }
  auto grant = DecodeGrant(got.response.Body);
  if (!grant) {
    out.error = Error("invalid renewal response");
    return out;
  }
  out.grant = std::move(*grant);
  return out;
}

Result<std::string> SignedBatch(const Identity& id, std::string_view service,
                                std::string_view version, const std::vector<ueu::Sealed>& batch,
                                base::Time now) {
  auto key = id.Key();
  if (!key || !id.Enrolled()) return Fail("agent is not enrolled");
  auto manifest = ueu::Manifest(id.AgentID, id.KeyID, now, batch);
  if (!manifest) {
    OPENSSL_cleanse(key->data(), key->size());
    return Fail(manifest.error());
  }
  auto signature = ueu::SignManifest(*key, *manifest);
  OPENSSL_cleanse(key->data(), key->size());
  if (!signature) return Fail(signature.error());
  return ueu::OTLPRequest(service, version, id.AgentID, id.KeyID, *manifest, *signature, batch);
}

Result<void> Identity::Accept(const Grant& grant, const std::string& private_key, base::Time now) {
  auto key = seed(private_key);
  if (!key) return Fail("invalid private key");
  auto expires = ParseTime(grant.Agent.ExpiresAt);
  if (!expires || !(*expires > now) || !Matches(agentIDPattern(), grant.Agent.ID) ||
      !grant.Agent.Enabled) {
    return Fail("enrolment response is not usable");
  }
  auto pub = crypto::Ed25519PublicKey(*key);
  OPENSSL_cleanse(key->data(), key->size());
  if (!pub || grant.KeyID != ueu::KeyID(grant.Agent.ID, *pub)) {
    return Fail("VEXA bound a different key");
  }
  if ((!AgentID.empty() && AgentID != grant.Agent.ID) || (!Name.empty() && Name != grant.Agent.Name)) {
    return Fail("enrolment response names a different agent");
  }
  if (auto m = ueu::ParseMode(grant.Ceiling); !m) return Fail(m.error());
  std::string subject_key;
  if (grant.Subject.Type == "pairwise") {
    subject_key.clear();
  } else if (grant.Subject.Type == "public") {
    auto k = base::DecodeBase64URL(grant.Subject.Key);
    if (!k || k->size() < 32) return Fail("public subject key missing");
    subject_key = grant.Subject.Key;
  } else {
    return Fail("unknown subject type");
  }
  AgentID = grant.Agent.ID;
  Name = grant.Agent.Name;
  ProfileID = grant.Agent.ProfileID;
  AssetType = grant.Agent.AgentType;
  PrivateKey = private_key;
  KeyID = grant.KeyID;
  ExpiresAt = *expires;
  SubjectType = grant.Subject.Type;
  SubjectKey = subject_key;
  Ceiling = grant.Ceiling;
  base::Duration fifth = (ExpiresAt - now) / 5;
  base::Duration week = std::chrono::hours(168);
  RenewAt = ExpiresAt - std::min(fifth, week);
  EnrollmentNonce.clear();
  RenewalNonce.clear();
  RenewalKey.clear();
  Blocked.clear();
  Failures = 0;
  NextAttempt = kZeroTime;
  return {};
}

}  // namespace vexa::agentauth
