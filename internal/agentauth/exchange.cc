#include "internal/agentauth/exchange.h"

#include <openssl/crypto.h>

#include "internal/agentauth/credential.h"
#include "internal/agentauth/errors.h"
#include "internal/agentauth/http1.h"
#include "internal/agentauth/server_key.h"
#include "internal/crypto/aead.h"
#include "internal/crypto/hpke.h"
#include "internal/crypto/random.h"
#include "internal/agentauth/signing.h"
#include "internal/base/url.h"

namespace vexa::agentauth {

using base::Bytes;
using base::Error;
using base::Fail;
using base::Result;

std::string requestInfo(std::string_view operation, std::string_view encryption_key,
                        std::string_view agent_key_id) {
  std::string info = "vexa-agent-request-v1";
  info.push_back('\0');
  info += operation;
  info.push_back('\0');
  info += encryption_key;
  info.push_back('\0');
  info += agent_key_id;
  return info;
}

std::string responseAAD(std::string_view operation, int status) {
  std::string aad = "vexa-agent-response-v1";
  aad.push_back('\0');
  aad += operation;
  aad.push_back('\0');
  aad += std::to_string(status);
  return aad;
}

Result<SealedRequest> Seal(const ServerKey& key, std::string_view operation,
                           std::string_view agent_key_id, std::string_view body) {
  auto pub = key.Public();
  if (!pub) return Fail(pub.error());
  auto response_key = crypto::RandomBytes(responseKeySize);
  if (!response_key) return Fail("cannot generate response key");
  std::string plaintext(base::AsText(*response_key));
  plaintext += body;
  auto sealed = crypto::HpkeSeal(*pub, requestInfo(operation, key.EncryptionKey, agent_key_id), "",
                                 plaintext);
  OPENSSL_cleanse(plaintext.data(), responseKeySize);
  if (!sealed) {
    OPENSSL_cleanse(response_key->data(), response_key->size());
    return Fail("cannot encrypt request");
  }
  SealedRequest out;
  out.body.reserve(sealed->enc.size() + sealed->ciphertext.size());
  out.body.append(base::AsText(sealed->enc));
  out.body.append(base::AsText(sealed->ciphertext));
  out.response_key = std::move(*response_key);
  return out;
}

Result<std::string> OpenResponse(const Bytes& response_key, std::string_view operation, int status,
                                 std::string_view body) {
  if (response_key.size() != 32) return Fail(MakeUntrustedResponse("invalid response key"));
  if (body.size() < 28) return Fail(MakeUntrustedResponse("not sealed"));
  Bytes nonce(body.begin(), body.begin() + 12);
  Bytes ciphertext(body.begin() + 12, body.end());
  auto opened = crypto::Aes256GcmOpen(response_key, nonce, responseAAD(operation, status), ciphertext);
  if (!opened) return Fail(MakeUntrustedResponse("does not decrypt with this request's key"));
  return std::string(base::AsText(*opened));
}

std::string Base(const std::string& endpoint) {
  constexpr std::string_view kSuffix = "/v1/otlp/logs";
  if (endpoint.size() >= kSuffix.size() &&
      endpoint.compare(endpoint.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    return endpoint.substr(0, endpoint.size() - kSuffix.size());
  }
  return endpoint;
}

Result<void> checkURL(const std::string& url) {
  if (!base::ParseURL(url)) return Fail("invalid endpoint");
  return {};
}

Outcome exchange(HttpClient& client, HttpRequest request, std::string_view user_agent,
                 const std::optional<Bytes>& response_key, std::string_view operation) {
  Outcome out;
  request.headers.Set("User-Agent", user_agent);
  auto answer = client.Do(request, kMaxResponseBody + 1);
  if (!answer) {
    // The fixed text is what callers report; the cause stays attached (e.g. a cancelled context).
    out.error = Error::Wrap("request failed (network/TLS)", answer.error());
    return out;
  }
  if (answer->body_failed || answer->body.size() > kMaxResponseBody) {
    out.error = Error("invalid response");
    return out;
  }
  int status = answer->status;
  if (status != 200 && status != 201) {
    out.response.Status = status;
    out.error = MakeHTTPError(status, RetryAfter(answer->headers.Get("Retry-After")));
    return out;
  }
  std::string announced = answer->headers.Get("Vexa-Encryption-Key");
  Response full;
  full.Status = status;
  full.Body = std::move(answer->body);
  if (Matches(encryptionKeyPattern(), announced)) full.ServerKey = announced;
  if (!response_key) {
    out.response = std::move(full);
    return out;
  }
  std::string content_type = answer->headers.Get("Content-Type");
  std::string_view media = content_type;
  media = TrimOWS(media.substr(0, media.find(';')));
  out.response.Status = status;
  if (media != kSealedResponseType) {
    out.error = MakeUntrustedResponse("not sealed");
    return out;
  }
  auto opened = OpenResponse(*response_key, operation, status, full.Body);
  if (!opened) {
    out.error = opened.error();
    return out;
  }
  full.Body = std::move(*opened);
  out.response = std::move(full);
  return out;
}

Outcome Post(const base::Context& ctx, HttpClient& client, const std::string& url,
             std::string_view operation, std::string_view body, const Identity& id,
             std::string_view user_agent, base::Time now) {
  Outcome out;
  auto key = id.Key();
  if (!key || !id.Enrolled()) {
    out.error = Error("agent is not enrolled");
    return out;
  }
  if (!id.Server.Usable(now)) {
    out.error = MakeKeyRefreshNeeded("no current encryption key");
    return out;
  }
  auto sealed = Seal(id.Server, operation, id.KeyID, body);
  if (!sealed) {
    out.error = sealed.error();
    return out;
  }
  if (!checkURL(url)) {
    out.error = Error("invalid endpoint");
    return out;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.context = ctx;
  request.body = std::move(sealed->body);
  request.headers.Set("Content-Type", kSealedRequestType);
  request.headers.Set("Vexa-Encryption-Key", id.Server.EncryptionKey);
  auto signed_ok = signRequest(request, operation, id.KeyID, *key, now);
  OPENSSL_cleanse(key->data(), key->size());
  if (!signed_ok) {
    out.error = signed_ok.error();
    return out;
  }
  out = exchange(client, std::move(request), user_agent, sealed->response_key, operation);
  OPENSSL_cleanse(sealed->response_key.data(), sealed->response_key.size());
  return out;
}

Result<ServerKey> FetchServerKey(const base::Context& ctx, HttpClient& client,
                                 const std::string& endpoint, std::string_view pinned,
                                 std::string_view user_agent, base::Time now) {
  HttpRequest request;
  request.method = "GET";
  request.url = Base(endpoint) + "/v1/agents/server-key";
  request.context = ctx;
  if (!checkURL(request.url)) return Fail("invalid endpoint");
  Outcome got = exchange(client, std::move(request), user_agent, std::nullopt, "");
  if (!got.ok()) return Fail(*got.error);
  return VerifyServerKey(got.response.Body, pinned, now);
}

}  // namespace vexa::agentauth
