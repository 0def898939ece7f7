// A throw-away certificate authority for tests: a fresh CA and a server certificate for 127.0.0.1 and
// "localhost", made in memory at start. Clients trust it by reading the CA certificate's PEM file, so no
// test ever turns certificate checks off.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "internal/base/result.h"

namespace vexa::testing {

class TestCA {
 public:
  // Make creates the CA and the server certificate (EC P-256, valid for one day) for the names given as
  // an OpenSSL subjectAltName value; with `expired_server` the server certificate ended yesterday.
  static base::Result<std::unique_ptr<TestCA>> Make(
      const std::string& server_names = "IP:127.0.0.1,IP:::1,DNS:localhost", bool expired_server = false);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  std::string ca_pem() const;
  // WriteCAFile writes the CA certificate as PEM to `path` (mode 0644).
  base::Result<void> WriteCAFile(const std::string& path) const;

  // Borrowed handles for the TLS server; owned by this object.
  X509* server_cert() const { return server_cert_; }
  EVP_PKEY* server_key() const { return server_key_; }

 private:
  TestCA() = default;
  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_cert_ = nullptr;
  EVP_PKEY* server_key_ = nullptr;
  X509* server_cert_ = nullptr;
};

// TrustDirectory makes, beside `ca_file`, a directory laid out like the system's trust directory (each
// certificate of the PEM file under its subject hash, "<hash>.0") and returns its path. Tests bind-mount
// it over /etc/ssl/certs in a private mount namespace so that the real programs, which trust only the
// system's authorities, trust the test CA. Calling it again for the same file returns the same directory.
base::Result<std::string> TrustDirectory(const std::string& ca_file);

}  // namespace vexa::testing
