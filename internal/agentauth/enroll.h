// Enrolment and renewal: how an agent proves its credential and key to the service and takes the grant
// that binds an agent id and key id to that key; and SignedBatch, which turns sealed evidence into the
// signed export payload of an enrolled agent.
//
// Neither Enroll nor Renew changes the identity it is given or retries; the identity manager decides
// when to try again. Nothing is sent before the service key has been verified against the pinned
// fingerprint.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agentauth/exchange.h"
#include "internal/agentauth/http.h"
#include "internal/agentauth/identity.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/ueu/seal.h"

namespace vexa::agentauth {

struct Grant {
  struct AgentInfo {
    std::string ID;
    std::string Name;
    std::string AgentType;
    std::string ProfileID;
    std::string ExpiresAt;
    bool Enabled = false;
  } Agent;
  std::string KeyID;
  struct SubjectInfo {
    std::string Type;
    std::string Key;
  } Subject;
  std::string Ceiling;
  struct CatalogueInfo {
    std::string ID;
    std::string Version;
  } Catalogue;
};

// DecodeGrant reads an opened answer: one JSON object; unknown members are ignored, missing ones stay
// empty, a member of the wrong type fails with "invalid grant".
base::Result<Grant> DecodeGrant(std::string_view text);

// The result of a grant request, with the exchange's Response (for the announced key id).
struct GrantOutcome {
  Grant grant;
  Response response;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

struct Enrolment {
  Grant grant;
  ServerKey server_key;  // verified; the caller pins it after accepting the grant
};

base::Result<Enrolment> Enroll(const base::Context& ctx, HttpClient& client, const Identity& id,
                               std::string_view credential, std::string_view user_agent,
                               base::Time now);

GrantOutcome Renew(const base::Context& ctx, HttpClient& client, const Identity& id,
                   std::string_view user_agent, base::Time now);

// SignedBatch: the signed export payload of a batch for an enrolled agent: the batch manifest issued
// at `now`, signed with the agent's key, inside the log export document.
base::Result<std::string> SignedBatch(const Identity& id, std::string_view service,
                                      std::string_view version, const std::vector<ueu::Sealed>& batch,
                                      base::Time now);

// credentialDigest: SHA-256 of the credential text in lower-case hex.
std::string credentialDigest(std::string_view credential);
// proof: the Ed25519 signature of `seed32` over the canonical form of `message`, unpadded base64url.
base::Result<std::string> proof(const base::Bytes& seed32, const nlohmann::json& message);

// The proof messages, exposed for the stand-in service that checks them.
nlohmann::json enrolProofMessage(int64_t created, std::string_view credential_sha256,
                                 std::string_view proof_nonce, std::string_view public_key);
nlohmann::json renewProofMessage(std::string_view agent_id, std::string_view previous_key_id,
                                 std::string_view public_key);

}  // namespace vexa::agentauth
