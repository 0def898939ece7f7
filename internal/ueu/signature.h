// HTTP request signatures: an Ed25519 message signature in the form of RFC 9421 over the method, the
// agent's operation, the service encryption key, the body digest (RFC 9530) and the content type.
//
// SignRequest adds "Content-Digest", "Vexa-Agent-Operation", "Signature-Input" and "Signature" to a
// request whose "Content-Type" and "Vexa-Encryption-Key" are already set. Every check, and the signing
// itself, happens before the first header changes, so a failure leaves the headers as they were.
//
//   ueu::Headers h;
//   h.Set("Content-Type", "application/vnd.vexa.sealed");
//   h.Set("Vexa-Encryption-Key", "0123456789abcdef");
//   auto r = ueu::SignRequest("POST", h, body, "otlp-logs", key_id, seed, now);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "internal/base/encoding.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace vexa::ueu {

// Headers: an HTTP header list whose names compare without regard to ASCII letter case. Entries keep
// the order in which they were added and the spelling of their names; a name may occur more than once
// (Add), and lookups see its first value.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries) : entries_(entries) {}

  // The first value of `name`, or nullptr when the header is absent.
  const std::string* Get(std::string_view name) const;
  // The first value of `name`, or the empty text.
  std::string Value(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name) != nullptr; }
  // Set removes every value of `name` and appends one entry `name: value`.
  void Set(std::string_view name, std::string value);
  // Add appends an entry without touching existing ones.
  void Add(std::string_view name, std::string value);
  // Del removes every value of `name`.
  void Del(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool operator==(const Headers&) const = default;

 private:
  std::vector<Entry> entries_;
};

// ContentDigest returns "sha-256=:" + base64(SHA-256(body)) + ":".
std::string ContentDigest(std::string_view body);

// signatureParams returns the signature parameters: the five covered components, then created, keyid,
// nonce and alg="ed25519".
std::string signatureParams(int64_t created, std::string_view key_id, std::string_view nonce);

// SignatureBase returns the six lines that are signed, joined by "\n" with none after the last:
// "@method", "vexa-agent-operation", "vexa-encryption-key", "content-digest", "content-type" and
// "@signature-params", each as `"name": value`. `method` is used as given (SignRequest upper-cases it).
std::string SignatureBase(std::string_view method, std::string_view operation,
                          std::string_view encryption_key, std::string_view digest,
                          std::string_view content_type, std::string_view params);

// SignRequest signs a request with the agent's Ed25519 key (its 32-byte seed) at `now`. Failures, all
// leaving `headers` untouched:
//   "invalid key identifier"                              key_id does not match keyIDPattern
//   "cannot generate request nonce"                       the random source failed
//   "content type required before signing"                Content-Type missing or empty
//   "encryption key identifier required before signing"   Vexa-Encryption-Key not 16 lower-case hex
//   the signer's error                                    the private key is not a 32-byte seed
base::Result<void> SignRequest(std::string_view method, Headers& headers, std::string_view body,
                               std::string_view operation, std::string_view key_id,
                               const base::Bytes& private_key, base::Time now);

// Whole-value patterns of what SignRequest writes, for checks on the receiving side. Their sub-matches
// are created, keyid and nonce (signatureInput) and the base64 signature (signatureValue).
const RE2& signatureInput();
const RE2& signatureValue();
// encryptionKeyPattern: ^[0-9a-f]{16}$.
bool ValidEncryptionKeyID(std::string_view id);

}  // namespace vexa::ueu
