#include <openssl/err.h>

#include "internal/agentauth/trust.h"

namespace vexa::agentauth {

namespace {

// The distribution keeps the trusted authorities both as one bundle file and as a directory of
// subject-hash links; with the directory OpenSSL reads only the issuer a server's chain needs, where
// parsing the whole bundle costs about 20 ms of CPU for every client.
constexpr const char* kSystemCADir = "/etc/ssl/certs";

}  // namespace

base::Result<void> SetUpTrust(SSL_CTX* tls, const std::string& ca_file) {
  const char* file = ca_file.empty() ? nullptr : ca_file.c_str();
  const char* dir = ca_file.empty() ? kSystemCADir : nullptr;
  if (SSL_CTX_load_verify_locations(tls, file, dir) != 1) {
    ERR_clear_error();
    return base::Fail("cannot load trusted certificate authorities");
  }
  SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
  return {};
}

}  // namespace vexa::agentauth
