// Small helpers shared by the OpenSSL wrappers of this directory: algorithm handles fetched once per
// process, and RAII owners for OpenSSL objects. Not part of the crypto layer's interface.
#pragma once

#include <openssl/evp.h>

#include <memory>

namespace vexa::crypto::internal {

// Aborts the process when an OpenSSL call that cannot fail for valid arguments did fail: a digest that
// silently came out wrong would be worse than stopping.
void CheckOpenSsl(bool ok);

// Algorithms fetched once from the default library context and kept for the life of the process.
const EVP_MD* Sha256Md();
const EVP_MD* Sha3_256Md();
const EVP_MD* Sha3_512Md();
const EVP_MD* Shake128Md();
const EVP_MD* Shake256Md();
const EVP_CIPHER* Aes128GcmCipher();
const EVP_CIPHER* Aes256GcmCipher();
const EVP_CIPHER* ChaCha20Poly1305Cipher();

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

}  // namespace vexa::crypto::internal
