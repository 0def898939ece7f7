// The platform trust seam on its own: a TLS handshake over memory between a server holding a test
// certificate and a client set up only through SetUpTrust, refused for a chain from an unknown
// authority, a certificate for another host and an expired certificate.
#include "internal/agentauth/trust.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "testing/scratch_dir.h"
#include "testing/test_ca.h"

namespace vexa::agentauth {
namespace {

// A folder for CA files in the system's temporary directory, removed at the end of the test.
class CADir {
 public:
  CADir() : dir_(testing::MakeTempDir("vexa-test-trust-")) { EXPECT_FALSE(dir_.empty()); }
  ~CADir() { std::filesystem::remove_all(dir_); }
  std::string Write(const testing::TestCA& ca, const std::string& name) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(ca.WriteCAFile(path));
    return path;
  }

 private:
  std::string dir_;
};

// Whether a client made through SetUpTrust(ca_file), expecting `host` as the HTTPS client sets it (an IP
// address, IPv6 without brackets, as an address; anything else as a DNS name),
// completes a handshake with a server presenting `server`'s certificate.
bool ClientAccepts(const std::string& ca_file, const testing::TestCA& server, const std::string& host) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> cctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!cctx || !sctx) return false;
  auto trust = SetUpTrust(cctx.get(), ca_file);
  EXPECT_TRUE(trust) << trust.error().message();
  if (!trust) return false;
  EXPECT_EQ(SSL_CTX_use_certificate(sctx.get(), server.server_cert()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(sctx.get(), server.server_key()), 1);

  std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(cctx.get()), SSL_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> srv(SSL_new(sctx.get()), SSL_free);
  BIO* cbio = nullptr;
  BIO* sbio = nullptr;
  if (!client || !srv || BIO_new_bio_pair(&cbio, 0, &sbio, 0) != 1) return false;
  SSL_set_bio(client.get(), cbio, cbio);
  SSL_set_bio(srv.get(), sbio, sbio);
  in_addr v4;
  in6_addr v6;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    EXPECT_EQ(X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client.get()), host.c_str()), 1);
  } else {
    EXPECT_EQ(SSL_set1_host(client.get(), host.c_str()), 1);
  }
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(srv.get());

  bool accepted = false;
  for (int round = 0; round < 20; ++round) {
    const int c = SSL_do_handshake(client.get());
    if (c == 1) {
      accepted = true;
      break;
    }
    const int err = SSL_get_error(client.get(), c);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
    SSL_do_handshake(srv.get());
  }
  ERR_clear_error();
  return accepted;
}

TEST(Trust, OnlyTrustedChainsForTheExpectedHostAreAccepted) {
  auto ca = testing::TestCA::Make();
  auto other_ca = testing::TestCA::Make();
  auto expired = testing::TestCA::Make("IP:127.0.0.1,IP:::1,DNS:localhost", /*expired_server=*/true);
  auto v4_only = testing::TestCA::Make("IP:127.0.0.1,DNS:localhost");
  ASSERT_TRUE(ca && other_ca && expired && v4_only);
  CADir dir;
  const std::string ca_file = dir.Write(**ca, "ca.pem");
  const std::string expired_ca_file = dir.Write(**expired, "expired-ca.pem");
  const std::string v4_only_ca_file = dir.Write(**v4_only, "v4-only-ca.pem");

  struct Case {
    const char* what;
    std::string ca_file;
    const testing::TestCA* server;
    const char* host;
    bool accepted;
  };
  const Case cases[] = {
      {"trusted, IP address", ca_file, ca->get(), "127.0.0.1", true},
      {"trusted, DNS name", ca_file, ca->get(), "localhost", true},
      {"trusted, IPv6 address", ca_file, ca->get(), "::1", true},
      {"trusted, IPv6 address written out in full", ca_file, ca->get(), "0:0:0:0:0:0:0:1", true},
      {"chain from an unknown authority", ca_file, other_ca->get(), "127.0.0.1", false},
      {"test authority not among the system's", "", ca->get(), "localhost", false},
      {"certificate for another DNS name", ca_file, ca->get(), "vexa.example", false},
      {"certificate for another IP address", ca_file, ca->get(), "127.0.0.2", false},
      {"certificate for another IPv6 address", ca_file, ca->get(), "::2", false},
      {"certificate naming only the IPv4 loopback", v4_only_ca_file, v4_only->get(), "::1", false},
      {"expired certificate", expired_ca_file, expired->get(), "127.0.0.1", false},
      {"expired certificate, IPv6 address", expired_ca_file, expired->get(), "::1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientAccepts(c.ca_file, *c.server, c.host), c.accepted) << c.what;
  }
}

TEST(Trust, UnreadableAuthorityFileIsAnError) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  auto r = SetUpTrust(ctx, "/nonexistent/vexa-ca.pem");
  SSL_CTX_free(ctx);
  ERR_clear_error();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot load trusted certificate authorities");
}

}  // namespace
}  // namespace vexa::agentauth
