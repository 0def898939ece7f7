/*
 * Resolves digests and ciphers by name through OpenSSL's fetch API and hands out process-wide
 * handles. The first call of a getter runs FetchMd or FetchCipher inside its static initialiser,
 * and later calls return the same pointer. A failed fetch goes through CheckOpenSsl and aborts, so
 * callers need no null check.
 */
#include "internal/crypto/openssl_util.h"

#include <cstdio>
#include <cstdlib>

namespace vexa::crypto::internal {

void CheckOpenSsl(bool ok) {
  if (!ok) {
    std::fputs("fatal: OpenSSL primitive failed\n", stderr);
    std::abort();
  }
}

namespace {

const EVP_MD* FetchMd(const char* name) {
  // Null for the context and the properties means the default library context and no extra
  // property query.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  CheckOpenSsl(md != nullptr);
  return md;
}

const EVP_CIPHER* FetchCipher(const char* name) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  CheckOpenSsl(c != nullptr);
  return c;
}

}  // namespace

// Function-local statics: fetched on first use, thread-safe, intentionally never freed.
const EVP_MD* Sha256Md() {
  static const EVP_MD* md = FetchMd("SHA2-256");
  return md;
}
const EVP_MD* Sha3_256Md() {
  static const EVP_MD* md = FetchMd("SHA3-256");
  return md;
}
const EVP_MD* Sha3_512Md() {
  static const EVP_MD* md = FetchMd("SHA3-512");
  return md;
}
const EVP_MD* Shake128Md() {
  static const EVP_MD* md = FetchMd("SHAKE-128");
  return md;
}
const EVP_MD* Shake256Md() {
  static const EVP_MD* md = FetchMd("SHAKE-256");
  return md;
}
const EVP_CIPHER* Aes128GcmCipher() {
  static const EVP_CIPHER* c = FetchCipher("AES-128-GCM");
  return c;
}
const EVP_CIPHER* Aes256GcmCipher() {
  static const EVP_CIPHER* c = FetchCipher("AES-256-GCM");
  return c;
}
const EVP_CIPHER* ChaCha20Poly1305Cipher() {
  static const EVP_CIPHER* c = FetchCipher("ChaCha20-Poly1305");
  return c;
}

}  // namespace vexa::crypto::internal
