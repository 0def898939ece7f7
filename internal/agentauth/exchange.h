// The sealed exchange with the service: every request body travels HPKE-sealed to the service's current
// encryption key together with a one-time response key, and every answer must come back sealed under
// that key, bound to the operation and the HTTP status. An answer that is not sealed that way is not
// trusted and nothing of it is used.
//
// Sealed request body:  enc (1120 bytes) || HPKE ciphertext of (response key (32) || body)
// Sealed answer body:   nonce (12) || AES-256-GCM ciphertext of the answer with its tag (16)
//
// exchange() is the single HTTP exchange every service call goes through; Post is the signed, sealed
// POST of an enrolled agent; FetchServerKey fetches and verifies the public server-key document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/agentauth/http.h"
#include "internal/agentauth/identity.h"
#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace vexa::agentauth {

inline constexpr std::string_view kSealedRequestType = "application/vnd.vexa.sealed";
inline constexpr std::string_view kSealedResponseType = "application/vnd.vexa.sealed-response";
inline constexpr size_t responseKeySize = 32;
inline constexpr size_t kMaxResponseBody = 65536;

// Response: the outcome of one exchange. Status 0 when no answer (or no readable answer) arrived.
struct Response {
  int Status = 0;
  std::string Body;
  std::string ServerKey;  // the key id announced in "Vexa-Encryption-Key", when well-formed
};

struct SealedRequest {
  std::string body;          // enc || ciphertext
  base::Bytes response_key;  // held only for this one exchange
};

// requestInfo and responseAAD: the HPKE info text of a request and the associated data of its answer.
std::string requestInfo(std::string_view operation, std::string_view encryption_key,
                        std::string_view agent_key_id);
std::string responseAAD(std::string_view operation, int status);

base::Result<SealedRequest> Seal(const ServerKey& key, std::string_view operation,
                                 std::string_view agent_key_id, std::string_view body);
base::Result<std::string> OpenResponse(const base::Bytes& response_key, std::string_view operation,
                                       int status, std::string_view body);

// exchange performs one request (the "do" of the protocol). `response_key` is empty for the plain
// server-key fetch. The error comes together with the Response it describes.
struct Outcome {
  Response response;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};
Outcome exchange(HttpClient& client, HttpRequest request, std::string_view user_agent,
                 const std::optional<base::Bytes>& response_key, std::string_view operation);

// Post: the signed and sealed POST of an enrolled agent. `now` signs the request and judges whether
// the pinned encryption key is still usable.
Outcome Post(const base::Context& ctx, HttpClient& client, const std::string& url,
             std::string_view operation, std::string_view body, const Identity& id,
             std::string_view user_agent, base::Time now);

// FetchServerKey fetches Base(endpoint) + "/v1/agents/server-key" and verifies it against `pinned`.
base::Result<ServerKey> FetchServerKey(const base::Context& ctx, HttpClient& client,
                                       const std::string& endpoint, std::string_view pinned,
                                       std::string_view user_agent, base::Time now);

// Base: the endpoint without one trailing "/v1/otlp/logs".
std::string Base(const std::string& endpoint);

// checkURL refuses texts that cannot be used as a request URL ("invalid endpoint").
base::Result<void> checkURL(const std::string& url);

}  // namespace vexa::agentauth
