/*
 * Computes X25519 public keys and shared secrets through OpenSSL's EVP key objects. The Raw
 * functions work on the caller's 32-byte buffers and report failure as false; the Bytes functions
 * check sizes first, call them and turn false into an error. Both shared-secret paths end in
 * Derive, which takes a private key that is already imported.
 */
#include "internal/crypto/x25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "internal/crypto/openssl_util.h"

namespace vexa::crypto {

using base::Bytes;

bool X25519PublicKeyRaw(const uint8_t priv[32], uint8_t out[32]) {
  internal::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, kX25519KeySize));
  if (!key) return false;
  // len goes in as the buffer's capacity and comes back as the bytes written, hence the second
  // comparison.
  size_t len = kX25519KeySize;
  return EVP_PKEY_get_raw_public_key(key.get(), out, &len) == 1 && len == kX25519KeySize;
}

namespace {

bool Derive(EVP_PKEY* key, const uint8_t peer[32], uint8_t out[32]) {
  internal::Pkey peer_key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, kX25519KeySize));
  if (!peer_key) return false;
  internal::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t len = kX25519KeySize;
  // OpenSSL refuses an all-zero result itself; the check below keeps that guarantee independent of it.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer_key.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out, &len) != 1 || len != kX25519KeySize) {
    // A derivation that fails part way may have written to out, so it is wiped.
    OPENSSL_cleanse(out, kX25519KeySize);
    return false;
  }
  // The OR runs over all 32 bytes with no early exit, so its timing does not tell where a nonzero
  // byte sits.
  uint8_t acc = 0;
  for (size_t i = 0; i < kX25519KeySize; i++) acc |= out[i];
  return acc != 0;
}

}  // namespace

bool X25519Raw(const uint8_t priv[32], const uint8_t peer[32], uint8_t out[32]) {
  internal::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, kX25519KeySize));
  return key && Derive(key.get(), peer, out);
}

bool X25519PublicAndSharedRaw(const uint8_t priv[32], const uint8_t peer[32], uint8_t public_out[32],
                              uint8_t shared_out[32]) {
  internal::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, kX25519KeySize));
  size_t len = kX25519KeySize;
  // public_out is written before Derive runs, so it may hold a key even when the result is false.
  return key && EVP_PKEY_get_raw_public_key(key.get(), public_out, &len) == 1 && len == kX25519KeySize &&
         Derive(key.get(), peer, shared_out);
}

base::Result<Bytes> X25519PublicKey(const Bytes& private32) {
  if (private32.size() != kX25519KeySize) return base::Fail("invalid x25519 private key");
  Bytes out(kX25519KeySize);
  if (!X25519PublicKeyRaw(private32.data(), out.data())) return base::Fail("invalid x25519 private key");
  return out;
}

base::Result<Bytes> X25519(const Bytes& private32, const Bytes& peer_public32) {
  if (private32.size() != kX25519KeySize) return base::Fail("invalid x25519 private key");
  if (peer_public32.size() != kX25519KeySize) return base::Fail("invalid x25519 public key");
  Bytes out(kX25519KeySize);
  if (!X25519Raw(private32.data(), peer_public32.data(), out.data())) {
    return base::Fail("x25519 key agreement failed");
  }
  return out;
}

}  // namespace vexa::crypto
