// How the HTTPS client decides whether a server's certificate chain is trusted: the platform's own way.
//
// On Linux OpenSSL checks the chain against the system's hashed certificate directory (/etc/ssl/certs).
// On macOS the chain the server presents is handed to the system's trust evaluation (Security
// framework, SSL policy for the host name), which honours the System keychain, administrator-installed
// roots and configuration-profile trust settings as every Mac program does. OpenSSL does the TLS itself
// on both.
//
// The host name a connection expects is set on its SSL object by the caller, as usual for OpenSSL
// (SSL_set1_host, or X509_VERIFY_PARAM_set1_ip_asc for an IP address); each platform checks the chain
// for that name. A chain that is not trusted, names another host or has expired fails the handshake.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "internal/base/result.h"

namespace vexa::agentauth {

// SetUpTrust makes `tls` verify every server certificate chain. With `ca_file` empty the system's
// authorities are trusted; otherwise only the authorities in that PEM file (tests use their own CA).
base::Result<void> SetUpTrust(SSL_CTX* tls, const std::string& ca_file);

}  // namespace vexa::agentauth
