/*
 * Encrypts or decrypts one whole message per call through OpenSSL's EVP cipher interface. AeadSeal
 * and AeadOpen check key, nonce and input sizes, set up a new context through Init, feed the
 * associated data and then the message, and finish with the tag, which sits in the last 16 bytes
 * of the sealed form. No state outlives a call, so keeping nonces unique under a key is up to the
 * caller. The AES shorthands only fix the algorithm and view their byte vectors as text.
 */
#include "internal/crypto/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "internal/crypto/openssl_util.h"

namespace vexa::crypto {

using base::Bytes;

namespace {

const EVP_CIPHER* CipherOf(AeadAlgorithm alg) {
  switch (alg) {
    case AeadAlgorithm::kAes128Gcm:
      return internal::Aes128GcmCipher();
    case AeadAlgorithm::kAes256Gcm:
      return internal::Aes256GcmCipher();
    case AeadAlgorithm::kChaCha20Poly1305:
      return internal::ChaCha20Poly1305Cipher();
  }
  // Reached only for a value outside the enum. A new context that is given no cipher fails to
  // initialise, so the caller ends up with its normal error.
  return nullptr;
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Initialises `ctx` for `alg` with key and nonce; `encrypt` selects the direction.
bool Init(EVP_CIPHER_CTX* ctx, AeadAlgorithm alg, std::string_view key, std::string_view nonce, int encrypt) {
  // The order is fixed: the nonce length can be set only once the cipher is known, and the nonce
  // can be loaded only once its length is set. The first call therefore passes neither key nor
  // nonce.
  return EVP_CipherInit_ex2(ctx, CipherOf(alg), nullptr, nullptr, encrypt, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceSize, nullptr) == 1 &&
         EVP_CipherInit_ex2(ctx, nullptr, U(key), U(nonce), encrypt, nullptr) == 1;
}

}  // namespace

size_t AeadKeySize(AeadAlgorithm alg) { return alg == AeadAlgorithm::kAes128Gcm ? 16 : 32; }

base::Result<Bytes> AeadSeal(AeadAlgorithm alg, std::string_view key, std::string_view nonce,
                             std::string_view aad, std::string_view plaintext) {
  if (key.size() != AeadKeySize(alg)) return base::Fail("invalid aead key");
  if (nonce.size() != kAeadNonceSize) return base::Fail("invalid aead nonce");
  // EVP takes lengths as int, so both sizes are bounded before the casts below. Subtracting the
  // tag size from the limit, instead of adding it to the plaintext size, avoids a wrapping sum and
  // keeps the sealed form within the limit that AeadOpen applies.
  if (plaintext.size() > INT_MAX - kAeadTagSize || aad.size() > INT_MAX) {
    return base::Fail("aead encryption failed");
  }
  internal::CipherCtx ctx(EVP_CIPHER_CTX_new());
  // For a 5-byte plaintext this is 21 bytes, with the tag starting at offset 5.
  Bytes out(plaintext.size() + kAeadTagSize);
  int len = 0, fin = 0;
  // Associated data goes in first, marked by the null output pointer, and the tag exists only
  // after the final call. The plaintext update overwrites len, so len + fin counts ciphertext
  // bytes alone.
  if (!ctx || !Init(ctx.get(), alg, key, nonce, 1) ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, U(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1 ||
      static_cast<size_t>(len + fin) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + plaintext.size()) != 1) {
    return base::Fail("aead encryption failed");
  }
  return out;
}

base::Result<Bytes> AeadOpen(AeadAlgorithm alg, std::string_view key, std::string_view nonce,
                             std::string_view aad, std::string_view ciphertext) {
  if (key.size() != AeadKeySize(alg)) return base::Fail("invalid aead key");
  if (nonce.size() != kAeadNonceSize) return base::Fail("invalid aead nonce");
  if (ciphertext.size() < kAeadTagSize || ciphertext.size() > INT_MAX || aad.size() > INT_MAX) {
    return base::Fail("aead decryption failed");
  }
  // The size check above keeps this from wrapping; a 16-byte input is a bare tag and gives n = 0.
  const size_t n = ciphertext.size() - kAeadTagSize;
  internal::CipherCtx ctx(EVP_CIPHER_CTX_new());
  // With a null output pointer EVP_DecryptUpdate would take its input as associated data, and an
  // empty vector may have one, hence the reserve.
  Bytes out(n);
  out.reserve(n + 1);  // a non-null buffer even for an empty plaintext
  int len = 0, fin = 0;
  // The tag is a const input; OpenSSL's control interface takes a non-const pointer, so copy it.
  unsigned char tag[kAeadTagSize];
  std::copy(ciphertext.end() - kAeadTagSize, ciphertext.end(), tag);
  // The expected tag must be set before the final call, which does the comparison. Until that
  // succeeds, out holds unauthenticated plaintext.
  if (!ctx || !Init(ctx.get(), alg, key, nonce, 0) ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, U(ciphertext), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail("aead decryption failed");
  }
  return out;
}

base::Result<Bytes> Aes256GcmSeal(const Bytes& key, const Bytes& nonce, std::string_view aad,
                                  std::string_view plaintext) {
  return AeadSeal(AeadAlgorithm::kAes256Gcm, base::AsText(key), base::AsText(nonce), aad, plaintext);
}
base::Result<Bytes> Aes256GcmOpen(const Bytes& key, const Bytes& nonce, std::string_view aad,
                                  const Bytes& ciphertext) {
  return AeadOpen(AeadAlgorithm::kAes256Gcm, base::AsText(key), base::AsText(nonce), aad,
                  base::AsText(ciphertext));
}
base::Result<Bytes> Aes128GcmSeal(const Bytes& key, const Bytes& nonce, std::string_view aad,
                                  std::string_view plaintext) {
  return AeadSeal(AeadAlgorithm::kAes128Gcm, base::AsText(key), base::AsText(nonce), aad, plaintext);
}
base::Result<Bytes> Aes128GcmOpen(const Bytes& key, const Bytes& nonce, std::string_view aad,
                                  const Bytes& ciphertext) {
  return AeadOpen(AeadAlgorithm::kAes128Gcm, base::AsText(key), base::AsText(nonce), aad,
                  base::AsText(ciphertext));
}

}  // namespace vexa::crypto
