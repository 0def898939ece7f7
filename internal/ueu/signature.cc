/*
 * Signs HTTP requests with Ed25519 over a fixed list of components. SignRequest digests the body,
 * builds the parameters, joins them with the covered values into the signature base, signs that
 * and then sets the headers. Headers matches names without regard to ASCII case, and the two
 * patterns describe the header values that SignRequest writes.
 */
#include "internal/ueu/signature.h"

#include <algorithm>

#include "internal/base/json.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hash.h"
#include "internal/crypto/random.h"
#include "internal/ueu/key_id.h"

namespace vexa::ueu {

// The first match wins. The pointer refers into entries_, so it must not be used once Del or Set
// has removed that entry.
const std::string* Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (base::EqualFoldASCII(n, name)) return &v;
  }
  return nullptr;
}

std::string Headers::Value(std::string_view name) const {
  const std::string* v = Get(name);
  return v == nullptr ? std::string() : *v;
}

// Removes every entry of that name first, so a repeated header ends up as one, placed last.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  Add(name, std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  entries_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return base::EqualFoldASCII(e.first, name); });
}

// The colons mark a byte sequence in HTTP structured fields; the 32-byte hash fills 44 base64
// characters between them.
std::string ContentDigest(std::string_view body) {
  return "sha-256=:" + base::Base64(crypto::Sha256(body)) + ":";
}

// The component list must keep the order of the lines in SignatureBase and the literal text in
// signatureInput; a change to one needs the others.
std::string signatureParams(int64_t created, std::string_view key_id, std::string_view nonce) {
  std::string p =
      R"(("@method" "vexa-agent-operation" "vexa-encryption-key" "content-digest" "content-type");created=)";
  p += std::to_string(created);
  p += ";keyid=\"";
  p += key_id;
  p += "\";nonce=\"";
  p += nonce;
  p += "\";alg=\"ed25519\"";
  return p;
}

std::string SignatureBase(std::string_view method, std::string_view operation,
                          std::string_view encryption_key, std::string_view digest,
                          std::string_view content_type, std::string_view params) {
  std::string b;
  auto line = [&](std::string_view name, std::string_view value, bool last = false) {
    b += '"';
    b += name;
    b += "\": ";
    b += value;
    if (!last) b += '\n';
  };
  line("@method", method);
  line("vexa-agent-operation", operation);
  line("vexa-encryption-key", encryption_key);
  line("content-digest", digest);
  line("content-type", content_type);
  // The last line carries no newline; an extra one would change the signed bytes.
  line("@signature-params", params, true);
  return b;
}

bool ValidEncryptionKeyID(std::string_view id) {
  static const RE2 re("[0-9a-f]{16}");
  return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), re);
}

// The groups capture the creation time, key identifier and nonce. A 16-byte nonce gives 22
// base64url characters without padding.
const RE2& signatureInput() {
  static const RE2 re(
      R"re(vexa=\("@method" "vexa-agent-operation" "vexa-encryption-key" "content-digest" "content-type"\);created=([0-9]{1,12});keyid="([0-9a-f-]{36}:[0-9a-f]{16})";nonce="([A-Za-z0-9_-]{22})";alg="ed25519")re");
  return re;
}

// 86 characters and "==" are the padded base64 of a 64-byte signature.
const RE2& signatureValue() {
  static const RE2 re(R"re(vexa=:([A-Za-z0-9+/]{86}==):)re");
  return re;
}

// The caller must set Content-Type and Vexa-Encryption-Key first, since both are read from the
// headers and signed.
base::Result<void> SignRequest(std::string_view method, Headers& headers, std::string_view body,
                               std::string_view operation, std::string_view key_id,
                               const base::Bytes& private_key, base::Time now) {
  if (!ValidKeyID(key_id)) return base::Fail("invalid key identifier");
  base::Bytes raw_nonce(16);
  if (!crypto::FillRandom(raw_nonce.data(), raw_nonce.size())) {
    return base::Fail("cannot generate request nonce");
  }
  const std::string nonce = base::Base64URL(raw_nonce);
  const std::string digest = ContentDigest(body);
  const std::string content_type = headers.Value("Content-Type");
  if (content_type.empty()) return base::Fail("content type required before signing");
  const std::string encryption_key = headers.Value("Vexa-Encryption-Key");
  if (!ValidEncryptionKeyID(encryption_key)) {
    return base::Fail("encryption key identifier required before signing");
  }
  const int64_t created =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::string params = signatureParams(created, key_id, nonce);
  // Only ASCII letters change, whatever the locale: "post" is signed as "POST".
  std::string upper(method);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  const std::string signature_base =
      SignatureBase(upper, operation, encryption_key, digest, content_type, params);
  // Signing comes before the first header is set, so that no failure leaves a half-signed request.
  auto signature = crypto::Ed25519Sign(private_key, signature_base);
  if (!signature) return base::Fail(signature.error());
  headers.Set("Content-Digest", digest);
  headers.Set("Vexa-Agent-Operation", std::string(operation));
  // Sends the same parameter text that was signed; building it again could make the two differ.
  headers.Set("Signature-Input", "vexa=" + params);
  headers.Set("Signature", "vexa=:" + base::Base64(*signature) + ":");
  return {};
}

}  // namespace vexa::ueu
