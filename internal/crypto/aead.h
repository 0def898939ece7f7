// Authenticated encryption with associated data: AES-256-GCM and AES-128-GCM (and ChaCha20-Poly1305,
// which HPKE can name) with 12-byte nonces and 16-byte tags.
//
// Seal returns the ciphertext with the tag appended; Open takes that form and returns the plaintext, or
// an error when the key, nonce or tag does not fit. A failed Open reveals nothing about the plaintext.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/base/result.h"

namespace vexa::crypto {

inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;

enum class AeadAlgorithm { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

// Key length of the algorithm in bytes (16 or 32).
size_t AeadKeySize(AeadAlgorithm alg);

// Errors: "invalid aead key", "invalid aead nonce", "aead encryption failed".
base::Result<base::Bytes> AeadSeal(AeadAlgorithm alg, std::string_view key, std::string_view nonce,
                                   std::string_view aad, std::string_view plaintext);
// Errors: "invalid aead key", "invalid aead nonce", "aead decryption failed" (bad tag or data).
base::Result<base::Bytes> AeadOpen(AeadAlgorithm alg, std::string_view key, std::string_view nonce,
                                   std::string_view aad, std::string_view ciphertext);

// AES-256-GCM shorthands (32-byte key).
base::Result<base::Bytes> Aes256GcmSeal(const base::Bytes& key, const base::Bytes& nonce,
                                        std::string_view aad, std::string_view plaintext);
base::Result<base::Bytes> Aes256GcmOpen(const base::Bytes& key, const base::Bytes& nonce,
                                        std::string_view aad, const base::Bytes& ciphertext);

// AES-128-GCM shorthands (16-byte key).
base::Result<base::Bytes> Aes128GcmSeal(const base::Bytes& key, const base::Bytes& nonce,
                                        std::string_view aad, std::string_view plaintext);
base::Result<base::Bytes> Aes128GcmOpen(const base::Bytes& key, const base::Bytes& nonce,
                                        std::string_view aad, const base::Bytes& ciphertext);

}  // namespace vexa::crypto
