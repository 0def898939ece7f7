/*
 * Derives public keys, signs and verifies with Ed25519 through OpenSSL's raw-key and one-shot
 * signature calls. Key derivation and signing both import the seed through PrivateKey, while
 * verification imports only the public key. Keys and contexts are created per call and held by
 * owning wrappers, so every early return releases them.
 */
#include "internal/crypto/ed25519.h"

#include <openssl/evp.h>

#include "internal/crypto/openssl_util.h"

namespace vexa::crypto {

using base::Bytes;

namespace {

internal::Pkey PrivateKey(const Bytes& seed32) {
  // A null key stands for a wrong length as well as for a failed import, so callers test just one
  // condition.
  if (seed32.size() != kEd25519SeedSize) return nullptr;
  return internal::Pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed32.data(), seed32.size()));
}

}  // namespace

base::Result<Bytes> Ed25519PublicKey(const Bytes& seed32) {
  internal::Pkey key = PrivateKey(seed32);
  if (!key) return base::Fail("invalid ed25519 private key");
  Bytes out(kEd25519PublicKeySize);
  size_t len = out.size();
  // len goes in as the buffer's capacity and comes back as the number of bytes written.
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) {
    return base::Fail("invalid ed25519 private key");
  }
  return out;
}

base::Result<Bytes> Ed25519Sign(const Bytes& seed32, std::string_view message) {
  internal::Pkey key = PrivateKey(seed32);
  if (!key) return base::Fail("invalid ed25519 private key");
  internal::MdCtx ctx(EVP_MD_CTX_new());
  Bytes sig(kEd25519SignatureSize);
  size_t len = sig.size();
  // No digest is named because Ed25519 hashes the message itself. The whole message goes into a
  // single EVP_DigestSign call, since pure Ed25519 has no incremental form here.
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      len != sig.size()) {
    return base::Fail("ed25519 signing failed");
  }
  return sig;
}

bool Ed25519Verify(const Bytes& public32, std::string_view message, const Bytes& signature) {
  if (public32.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  internal::Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public32.data(), public32.size()));
  if (!key) return false;
  internal::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx ||
      EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1) {
    return false;
  }
  // A mismatch gives 0 and other failures may give a negative value, so only exactly 1 counts as
  // valid.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace vexa::crypto
