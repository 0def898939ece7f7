#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

#include "internal/agentauth/security_framework_darwin.h"
#include "internal/agentauth/trust.h"

namespace vexa::agentauth {

namespace {

// Owns one Core Foundation reference.
template <typename T>
class CFOwned {
 public:
  explicit CFOwned(T ref = nullptr) : ref_(ref) {}
  ~CFOwned() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  CFOwned(const CFOwned&) = delete;
  CFOwned& operator=(const CFOwned&) = delete;
  T get() const { return ref_; }
  T* out() { return &ref_; }
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  T ref_;
};

// Certificates converted for the Security framework, in order, released together.
class CertList {
 public:
  CertList() = default;
  CertList(const CertList&) = delete;
  CertList& operator=(const CertList&) = delete;
  ~CertList() {
    for (const void* c : certs_) CFRelease(c);
  }

  bool Add(X509* cert) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len <= 0) return false;
    CFOwned<CFDataRef> data(CFDataCreate(nullptr, der, len));
    OPENSSL_free(der);
    if (!data) return false;
    SecCertificateRef c = SecCertificateCreateWithData(nullptr, data.get());
    if (c == nullptr) return false;
    certs_.push_back(c);
    return true;
  }
  bool empty() const { return certs_.empty(); }
  // A new array holding (and retaining) the certificates.
  CFArrayRef Array() {
    return CFArrayCreate(nullptr, certs_.data(), static_cast<CFIndex>(certs_.size()), &kCFTypeArrayCallBacks);
  }

 private:
  std::vector<const void*> certs_;
};

// The authorities of a CA file, kept with the SSL_CTX that trusts only them and released with it.
void ReleaseAnchors(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  if (ptr != nullptr) CFRelease(ptr);
}

int AnchorsIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, ReleaseAnchors);
  return index;
}

// The host name or IP address the connection was opened for, as the caller set it on the SSL object.
// An IPv6 address comes back from OpenSSL written out in full ("0:0:0:0:0:0:0:1"): it is handed on in
// its usual short form ("::1"), never bracketed.
std::string ExpectedHost(SSL* ssl) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0); host != nullptr) return host;
  char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
  if (ip == nullptr) return "";
  std::string s(ip);
  OPENSSL_free(ip);
  in6_addr v6;
  char text[INET6_ADDRSTRLEN];
  if (s.find(':') != std::string::npos) {
    if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1 || ::inet_ntop(AF_INET6, &v6, text, sizeof text) == nullptr) {
      return "";
    }
    s = text;
  }
  return s;
}

// The system's verdict on the chain the server presented, with the SSL server policy for the expected
// host. `anchors`, when set, replaces the system's authorities.
bool TrustedBySystem(X509_STORE_CTX* store, CFArrayRef anchors) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (ssl == nullptr || leaf == nullptr) return false;
  const std::string host = ExpectedHost(ssl);
  if (host.empty()) return false;

  // The certificate to judge first, then the others the server sent, which may help build the path.
  CertList chain;
  if (!chain.Add(leaf)) return false;
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    X509* c = sk_X509_value(sent, i);
    if (X509_cmp(c, leaf) != 0 && !chain.Add(c)) return false;
  }
  CFOwned<CFArrayRef> certs(chain.Array());
  CFOwned<CFStringRef> name(CFStringCreateWithCString(nullptr, host.c_str(), kCFStringEncodingUTF8));
  if (!certs || !name) return false;
  CFOwned<SecPolicyRef> policy(SecPolicyCreateSSL(true, name.get()));
  if (!policy) return false;
  CFOwned<SecTrustRef> trust;
  if (SecTrustCreateWithCertificates(certs.get(), policy.get(), trust.out()) != 0 || !trust) return false;
  if (anchors != nullptr && (SecTrustSetAnchorCertificates(trust.get(), anchors) != 0 ||
                             SecTrustSetAnchorCertificatesOnly(trust.get(), true) != 0)) {
    return false;
  }
  // The system would otherwise fetch missing intermediate certificates over the network during the
  // evaluation, inside the handshake, where neither the exchange's time limit nor a cancellation
  // reaches. The server must send its whole chain, as OpenSSL requires elsewhere.
  if (SecTrustSetNetworkFetchAllowed(trust.get(), false) != 0) return false;
  CFOwned<CFErrorRef> error;
  return SecTrustEvaluateWithError(trust.get(), error.out());
}

// OpenSSL's verify step, replaced: the system judges the chain.
int VerifyWithSystem(X509_STORE_CTX* store, void* anchors) {
  if (!TrustedBySystem(store, static_cast<CFArrayRef>(anchors))) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// The certificates of a PEM file as anchors; null when it holds none or cannot be read.
CFArrayRef LoadAnchors(const std::string& ca_file) {
  BIO* in = BIO_new_file(ca_file.c_str(), "r");
  if (in == nullptr) return nullptr;
  CertList list;
  bool ok = true;
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    ok = list.Add(cert) && ok;
    X509_free(cert);
  }
  BIO_free(in);
  ERR_clear_error();
  if (!ok || list.empty()) return nullptr;
  return list.Array();
}

}  // namespace

base::Result<void> SetUpTrust(SSL_CTX* tls, const std::string& ca_file) {
  CFArrayRef anchors = nullptr;
  if (!ca_file.empty()) {
    anchors = LoadAnchors(ca_file);
    if (anchors == nullptr) return base::Fail("cannot load trusted certificate authorities");
    if (AnchorsIndex() < 0 || SSL_CTX_set_ex_data(tls, AnchorsIndex(), const_cast<void*>(
                                                          static_cast<const void*>(anchors))) != 1) {
      CFRelease(anchors);
      ERR_clear_error();
      return base::Fail("cannot load trusted certificate authorities");
    }
  }
  SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(tls, VerifyWithSystem, const_cast<void*>(static_cast<const void*>(anchors)));
  return {};
}

}  // namespace vexa::agentauth
