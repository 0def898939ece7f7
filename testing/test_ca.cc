#include "testing/test_ca.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <iterator>

#include <fstream>

namespace vexa::testing {

using base::Fail;
using base::Result;

namespace {

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The certificate is valid from an hour ago for one day, or, `expired`, ended a day ago.
X509* NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
              const std::string& names = "", bool expired = false) {
  X509* cert = X509_new();
  if (cert == nullptr) return nullptr;
  bool ok = X509_set_version(cert, 2) == 1;
  unsigned char serial[16];
  ok = ok && RAND_bytes(serial, sizeof serial) == 1;
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ok = ok && bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), expired ? -2 * 86400 : -3600) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert), expired ? -86400 : 86400) != nullptr;
  ok = ok && X509_set_pubkey(cert, key) == 1;
  X509_NAME* name = X509_get_subject_name(cert);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) == 1;
  X509* iss = issuer != nullptr ? issuer : cert;
  ok = ok && X509_set_issuer_name(cert, X509_get_subject_name(iss)) == 1;
  if (ca) {
    ok = ok && AddExt(cert, iss, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExt(cert, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && AddExt(cert, iss, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && AddExt(cert, iss, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExt(cert, iss, NID_key_usage, "critical,digitalSignature");
    ok = ok && AddExt(cert, iss, NID_ext_key_usage, "serverAuth");
    ok = ok && AddExt(cert, iss, NID_subject_alt_name, names.c_str());
    ok = ok && AddExt(cert, iss, NID_authority_key_identifier, "keyid");
  }
  ok = ok && X509_sign(cert, issuer_key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

}  // namespace

Result<std::unique_ptr<TestCA>> TestCA::Make(const std::string& server_names, bool expired_server) {
  std::unique_ptr<TestCA> ca(new TestCA());
  ca->ca_key_ = NewKey();
  ca->server_key_ = NewKey();
  if (ca->ca_key_ == nullptr || ca->server_key_ == nullptr) return Fail("cannot make test keys");
  ca->ca_cert_ = NewCert(ca->ca_key_, "VEXA test CA", nullptr, ca->ca_key_, true);
  if (ca->ca_cert_ == nullptr) return Fail("cannot make test CA certificate");
  ca->server_cert_ = NewCert(ca->server_key_, "127.0.0.1", ca->ca_cert_, ca->ca_key_, false, server_names,
                             expired_server);
  if (ca->server_cert_ == nullptr) return Fail("cannot make test server certificate");
  return ca;
}

TestCA::~TestCA() {
  X509_free(server_cert_);
  EVP_PKEY_free(server_key_);
  X509_free(ca_cert_);
  EVP_PKEY_free(ca_key_);
}

std::string TestCA::ca_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, ca_cert_);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

Result<void> TestCA::WriteCAFile(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << ca_pem();
  out.close();
  if (!out) return Fail("cannot write CA file");
  return {};
}

}  // namespace vexa::testing

namespace vexa::testing {

Result<std::string> TrustDirectory(const std::string& ca_file) {
  std::ifstream in(ca_file, std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return Fail("cannot read CA file");
  const std::string dir = ca_file + ".certs";
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail("cannot make trust directory");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Fail("cannot read CA file");
  int count = 0;
  bool ok = true;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    BIO* out = BIO_new_file((dir + "/" + name).c_str(), "w");
    ok = ok && out != nullptr && PEM_write_bio_X509(out, cert) == 1;
    BIO_free(out);
    X509_free(cert);
    ++count;
  }
  ERR_clear_error();  // the end of the PEM data reads as an error
  BIO_free(bio);
  if (!ok || count == 0) return Fail("cannot write trust directory");
  return dir;
}

}  // namespace vexa::testing
