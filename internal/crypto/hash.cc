/*
 * Computes digests, SHAKE output and HMAC-SHA-256 by passing thin public overloads to three
 * helpers, Digest, Xof and Hmac. The algorithm objects come from the internal OpenSSL helpers, and
 * each OpenSSL result goes through CheckOpenSsl, so no function here has an error to return. The
 * one state kept between calls is the HMAC template, which is built on first use and then only
 * duplicated.
 */
#include "internal/crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "internal/crypto/openssl_util.h"

namespace vexa::crypto {

using base::Bytes;
using internal::CheckOpenSsl;

namespace {

Bytes Digest(const EVP_MD* md, const void* data, size_t n) {
  // The buffer takes the algorithm's own digest size, and the check below confirms that exactly
  // that many bytes were written.
  Bytes out(EVP_MD_get_size(md));
  unsigned int len = 0;
  CheckOpenSsl(EVP_Digest(data, n, out.data(), &len, md, nullptr) == 1 && len == out.size());
  return out;
}

Bytes Xof(const EVP_MD* md, std::string_view data, size_t length) {
  Bytes out(length);
  internal::MdCtx ctx(EVP_MD_CTX_new());
  CheckOpenSsl(ctx != nullptr);
  CheckOpenSsl(EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1);
  CheckOpenSsl(EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1);
  // A zero length skips the squeeze, as out.data() may then be null, and the result is an empty
  // vector.
  if (length > 0) CheckOpenSsl(EVP_DigestFinalXOF(ctx.get(), out.data(), length) == 1);
  return out;
}

// An HMAC-SHA-256 context with the digest already set; each call duplicates it and sets the key, which
// saves looking the digest up by name every time.
const EVP_MAC_CTX* HmacTemplate() {
  // Initialisation of a local static runs once, even when threads race to the first call. The
  // context is kept for the life of the process.
  static const EVP_MAC_CTX* tmpl = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    CheckOpenSsl(mac != nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // The context holds its own reference to the algorithm, so this one can be dropped.
    EVP_MAC_free(mac);
    CheckOpenSsl(ctx != nullptr);
    // A writable array, because the parameter constructor takes a non-const char pointer. The
    // length 0 passed with it tells OpenSSL to measure the string itself.
    char digest[] = "SHA2-256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    CheckOpenSsl(EVP_MAC_CTX_set_params(ctx, params) == 1);
    return ctx;
  }();
  return tmpl;
}

Bytes Hmac(const void* key, size_t key_len, const void* data, size_t data_len) {
  static const unsigned char kEmpty = 0;
  // Keying a duplicate leaves the shared template without a key, so nothing carries over from one
  // call to the next.
  internal::MacCtx ctx(EVP_MAC_CTX_dup(HmacTemplate()));
  CheckOpenSsl(ctx != nullptr);
  // OpenSSL refuses a null key pointer; an empty key is a valid HMAC key.
  CheckOpenSsl(EVP_MAC_init(ctx.get(), key_len ? static_cast<const unsigned char*>(key) : &kEmpty,
                            key_len, nullptr) == 1);
  CheckOpenSsl(EVP_MAC_update(ctx.get(), static_cast<const unsigned char*>(data), data_len) == 1);
  Bytes out(kSha256Size);
  size_t len = 0;
  CheckOpenSsl(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size());
  return out;
}

}  // namespace

Bytes Sha256(std::string_view data) { return Digest(internal::Sha256Md(), data.data(), data.size()); }
Bytes Sha256(const Bytes& data) { return Digest(internal::Sha256Md(), data.data(), data.size()); }

Bytes HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(key.data(), key.size(), data.data(), data.size());
}
Bytes HmacSha256(const Bytes& key, const Bytes& data) {
  return Hmac(key.data(), key.size(), data.data(), data.size());
}

Bytes Sha3_256(std::string_view data) { return Digest(internal::Sha3_256Md(), data.data(), data.size()); }
Bytes Sha3_256(const Bytes& data) { return Digest(internal::Sha3_256Md(), data.data(), data.size()); }
Bytes Sha3_512(std::string_view data) { return Digest(internal::Sha3_512Md(), data.data(), data.size()); }
Bytes Sha3_512(const Bytes& data) { return Digest(internal::Sha3_512Md(), data.data(), data.size()); }

Bytes Shake128(std::string_view data, size_t length) { return Xof(internal::Shake128Md(), data, length); }
Bytes Shake256(std::string_view data, size_t length) { return Xof(internal::Shake256Md(), data, length); }

bool ConstantTimeEqual(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return false;
  // Empty vectors may hold null data pointers, so they are settled before the comparison.
  if (a.empty()) return true;
  // CRYPTO_memcmp takes time that depends on the length and not on where the bytes differ, unlike
  // memcmp, which may stop early.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vexa::crypto
