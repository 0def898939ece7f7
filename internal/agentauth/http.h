// The HTTPS client every service call goes through.
//
// HttpClient is a narrow interface (one exchange: request in, status, headers and a bounded body out) so
// that the protocol code can be tested against the stand-in service over real TLS, and so that the
// transport stays replaceable. Client() makes the production client: HTTP/1.1 over OpenSSL with TLS 1.2
// or later, certificate and host checks always on, HTTPS only, no proxy of any kind (the environment is
// not consulted), a time limit for each whole exchange (30 seconds by default, shortened by the caller's
// context deadline) that also covers name resolution, every redirect refused, and cancellation through
// the request's Context, which wakes a waiting exchange at once. One connection is kept for the next
// exchange with the same host when the server allows it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace vexa::agentauth {

// HeaderList keeps header fields in order; names compare without regard to ASCII case.
class HeaderList {
 public:
  // Set replaces every field of this name with one field holding `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  base::Context context;  // cancels the exchange; its deadline shortens the time limit
};

struct HttpResponse {
  int status = 0;
  HeaderList headers;
  // At most the limit given to Do; a body longer than the limit is cut at the limit.
  std::string body;
  // Reading the body failed after the headers had arrived (connection lost, time limit, cancelled).
  bool body_failed = false;
};

// ExchangeError: the kind of every error Do makes itself (its text starts "http exchange failed: "), so
// that callers can advise by the part that failed instead of by the words of the text. Cancellation
// by the caller's context and a refused redirect carry no kind.
struct ExchangeError : base::ErrorKind {
  enum class Cause {
    kRequest,      // the request itself: its URL is not HTTPS, or it carries credentials
    kLocal,        // this machine's TLS could not be set up (trusted authorities, the TLS library)
    kNetwork,      // no name, no connection, the connection lost, the exchange's time limit
    kCertificate,  // the server's certificate was not trusted for the host
    kTLS,          // the TLS protocol failed otherwise (handshake refused, alert, broken record)
    kAnswer,       // the answer is not HTTP/1.1 as the client reads it
  };
  explicit ExchangeError(Cause c) : cause(c) {}
  Cause cause;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Do performs one exchange. An error means no usable answer arrived (connection, TLS, time limit,
  // refused redirect, cancellation before the headers). The body is read through `body_limit` bytes:
  // reading stops once that many bytes have arrived.
  virtual base::Result<HttpResponse> Do(const HttpRequest& request, size_t body_limit) = 0;
  // Drops connections kept open for reuse.
  virtual void CloseIdleConnections() {}
};

struct ClientOptions {
  // PEM file of the certificate authorities to trust instead of the system's (see trust.h: the hashed
  // directory /etc/ssl/certs on Linux, the system's trust evaluation on macOS). Tests use their own CA.
  std::string ca_file;
  base::Duration timeout = std::chrono::seconds(30);
};

// Client makes the client described above.
std::unique_ptr<HttpClient> Client(const ClientOptions& options = {});

}  // namespace vexa::agentauth
