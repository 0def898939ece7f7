#include "internal/agentauth/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/agentauth/http1.h"
#include "internal/agentauth/trust.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/pipe.h"
#include "internal/base/url.h"

namespace vexa::agentauth {

using base::EqualFoldASCII;
using base::Error;
using base::Fail;
using base::Result;

void HeaderList::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void HeaderList::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HeaderList::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return EqualFoldASCII(f.first, name); }),
                fields_.end());
}

std::string HeaderList::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.first, name)) return f.second;
  }
  return "";
}

bool HeaderList::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.first, name)) return true;
  }
  return false;
}

namespace {

#if defined(__APPLE__)
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#else
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

using Cause = ExchangeError::Cause;

// Error texts of a failed exchange start with this, followed by what failed; the kind says which part.
Error ExchangeFailed(Cause cause, std::string_view what) {
  return Error::WithKind(std::string("http exchange failed: ") + std::string(what),
                         std::make_shared<ExchangeError>(cause));
}

// What OpenSSL last reported (never secret: names of failures only): the server's certificate refused,
// or the TLS protocol failing otherwise.
Error TLSFailed(SSL* ssl) {
  if (ssl != nullptr) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return ExchangeFailed(Cause::kCertificate,
                            std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify));
    }
  }
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  return ExchangeFailed(Cause::kTLS, reason != nullptr ? std::string("TLS: ") + reason : "TLS failure");
}

// A socket BIO that sends without raising SIGPIPE when the peer has gone: the agent is a long-running
// service and a dropped connection must be an error, never the end of the process.
int SockWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t n;
  do {
    n = ::send(fd, data, static_cast<size_t>(len), kSendFlags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
  return static_cast<int>(n);
}

int SockRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t n;
  do {
    n = ::recv(fd, out, static_cast<size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
  return static_cast<int>(n);
}

long SockCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int SockCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vexa socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, SockWrite);
      BIO_meth_set_read(m, SockRead);
      BIO_meth_set_ctrl(m, SockCtrl);
      BIO_meth_set_create(m, SockCreate);
    }
    return m;
  }();
  return method;
}

bool SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// Waits until `fd` is ready for `events` or the exchange's context ends.
Result<void> WaitFor(const base::Context& ctx, int fd, short events) {
  std::vector<pollfd> fds{{fd, events, 0}};
  auto r = ctx.Poll(fds);
  if (!r) return Fail(r.error());
  return {};
}

// Whether the URL's host is an IP address (bracketed IPv6 or dotted IPv4) rather than a name.
bool IsIPLiteral(const base::URL& url) {
  in_addr v4;
  return url.ipv6 || ::inet_pton(AF_INET, url.host.c_str(), &v4) == 1;
}

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Name resolution runs on a helper thread so that a slow resolver cannot hold the exchange past its
// time limit or a cancellation: the caller waits on a pipe together with its context and leaves a late
// answer to the thread, which frees it.
struct Resolution {
  std::mutex mu;
  int rc = EAI_FAIL;
  addrinfo* result = nullptr;
  int pipe_r = -1;
  int pipe_w = -1;
  ~Resolution() {
    if (result != nullptr) ::freeaddrinfo(result);
    if (pipe_r >= 0) ::close(pipe_r);
    if (pipe_w >= 0) ::close(pipe_w);
  }
};

Result<std::vector<Address>> Resolve(const base::Context& ctx, const base::URL& url, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  auto collect = [](addrinfo* list) {
    std::vector<Address> out;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
      Address x;
      std::memcpy(&x.addr, a->ai_addr, a->ai_addrlen);
      x.len = a->ai_addrlen;
      out.push_back(x);
    }
    return out;
  };

  if (IsIPLiteral(url)) {
    hints.ai_flags |= AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (::getaddrinfo(url.host.c_str(), service.c_str(), &hints, &list) != 0) {
      return Fail(ExchangeFailed(Cause::kNetwork, "cannot resolve host"));
    }
    auto out = collect(list);
    ::freeaddrinfo(list);
    return out;
  }

  auto st = std::make_shared<Resolution>();
  int p[2];
  if (!base::OpenPipe(p, false)) return Fail(ExchangeFailed(Cause::kNetwork, "cannot resolve host"));
  st->pipe_r = p[0];
  st->pipe_w = p[1];
  try {
    std::thread([st, host = url.host, service, hints] {
      addrinfo* list = nullptr;
      int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
      std::lock_guard<std::mutex> lock(st->mu);
      st->rc = rc;
      st->result = list;
      char one = 1;
      ssize_t ignored = ::write(st->pipe_w, &one, 1);
      (void)ignored;
    }).detach();
  } catch (const std::system_error&) {
    return Fail(ExchangeFailed(Cause::kNetwork, "cannot resolve host"));
  }
  if (auto w = WaitFor(ctx, st->pipe_r, POLLIN); !w) return Fail(w.error());
  std::lock_guard<std::mutex> lock(st->mu);
  if (st->rc != 0 || st->result == nullptr) return Fail(ExchangeFailed(Cause::kNetwork, "cannot resolve host"));
  return collect(st->result);
}

// One TLS connection to one authority.
class Connection {
 public:
  ~Connection() {
    if (ssl_ != nullptr) {
      // A close_notify if it goes out at once; the connection is ending either way.
      if (usable_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }

  static Result<std::unique_ptr<Connection>> Open(const base::Context& ctx, SSL_CTX* tls,
                                                  const base::URL& url, uint16_t port);

  // Whether an idle connection can still carry a request: nothing may have arrived on it (a close
  // from the server, or anything else unasked for).
  bool Idle() const {
    if (!usable_) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  Result<void> Write(const base::Context& ctx, std::string_view data);
  // Reads into `reader` until the answer is complete or the connection ends.
  Result<void> Read(const base::Context& ctx, ResponseReader& reader);

  void MarkUnusable() { usable_ = false; }

 private:
  // Runs one TLS operation until it neither wants to read nor to write.
  template <typename Op>
  Result<int> Drive(const base::Context& ctx, Op op);

  base::Fd fd_;
  SSL* ssl_ = nullptr;
  bool usable_ = false;
};

template <typename Op>
Result<int> Connection::Drive(const base::Context& ctx, Op op) {
  for (;;) {
    ERR_clear_error();
    const int r = op();
    if (r > 0) return r;
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto w = WaitFor(ctx, fd_.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !w) {
        return Fail(w.error());
      }
      continue;
    }
    return -e;  // the caller decides what an ended or failed operation means
  }
}

Result<std::unique_ptr<Connection>> Connection::Open(const base::Context& ctx, SSL_CTX* tls,
                                                     const base::URL& url, uint16_t port) {
  auto addrs = Resolve(ctx, url, port);
  if (!addrs) return Fail(addrs.error());
  if (addrs->empty()) return Fail(ExchangeFailed(Cause::kNetwork, "cannot resolve host"));

  auto c = std::make_unique<Connection>();
  std::string last = "cannot connect";
  for (const auto& a : *addrs) {
    base::Fd fd(::socket(a.addr.ss_family, SOCK_STREAM, 0));
    if (!fd.valid() || !SetNonBlocking(fd.get())) continue;
#if defined(__APPLE__)
    int on_pipe = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &on_pipe, sizeof on_pipe);
#endif
    int r;
    do {
      r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len);
    } while (r != 0 && errno == EINTR);
    if (r != 0 && errno != EINPROGRESS) {
      last = std::string("cannot connect: ") + std::strerror(errno);
      continue;
    }
    if (r != 0) {
      if (auto w = WaitFor(ctx, fd.get(), POLLOUT); !w) return Fail(w.error());
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        last = std::string("cannot connect: ") + std::strerror(err != 0 ? err : errno);
        continue;
      }
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->fd_ = std::move(fd);
    break;
  }
  if (!c->fd_.valid()) return Fail(ExchangeFailed(Cause::kNetwork, last));

  c->ssl_ = SSL_new(tls);
  BIO* bio = SocketMethod() != nullptr ? BIO_new(SocketMethod()) : nullptr;
  if (c->ssl_ == nullptr || bio == nullptr) {
    BIO_free(bio);
    return Fail(ExchangeFailed(Cause::kLocal, "TLS setup failed"));
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(c->fd_.get())));
  SSL_set_bio(c->ssl_, bio, bio);

  // The certificate must name the host: a DNS name (sent as SNI too) or the IP address as written.
  bool named = false;
  if (IsIPLiteral(url)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl_), url.host.c_str()) == 1;
  } else {
    SSL_set_hostflags(c->ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = SSL_set1_host(c->ssl_, url.host.c_str()) == 1 &&
            SSL_set_tlsext_host_name(c->ssl_, url.host.c_str()) == 1;
  }
  if (!named) return Fail(ExchangeFailed(Cause::kLocal, "TLS setup failed"));

  SSL* ssl = c->ssl_;
  auto hs = c->Drive(ctx, [ssl] { return SSL_connect(ssl); });
  if (!hs) return Fail(hs.error());
  if (*hs <= 0) return Fail(TLSFailed(ssl));
  c->usable_ = true;
  return c;
}

Result<void> Connection::Write(const base::Context& ctx, std::string_view data) {
  SSL* ssl = ssl_;
  while (!data.empty()) {
    size_t written = 0;
    auto r = Drive(ctx, [&] { return SSL_write_ex(ssl, data.data(), data.size(), &written); });
    if (!r) {
      usable_ = false;
      return Fail(r.error());
    }
    if (*r <= 0) {
      usable_ = false;
      return Fail(-*r == SSL_ERROR_SSL ? TLSFailed(ssl) : ExchangeFailed(Cause::kNetwork, "connection lost"));
    }
    data.remove_prefix(written);
  }
  return {};
}

Result<void> Connection::Read(const base::Context& ctx, ResponseReader& reader) {
  SSL* ssl = ssl_;
  char buf[16 * 1024];
  while (!reader.done()) {
    size_t got = 0;
    auto r = Drive(ctx, [&] { return SSL_read_ex(ssl, buf, sizeof buf, &got); });
    if (!r) {
      usable_ = false;
      return Fail(r.error());
    }
    if (*r > 0) {
      if (auto f = reader.Feed(std::string_view(buf, got)); !f) {
        usable_ = false;
        return Fail(ExchangeFailed(Cause::kAnswer, f.error().message()));
      }
      continue;
    }
    usable_ = false;
    if (-*r == SSL_ERROR_ZERO_RETURN) {
      // The server closed the connection (with or without close_notify: both end the stream here).
      if (auto f = reader.Finish(); !f) return Fail(ExchangeFailed(Cause::kAnswer, f.error().message()));
      return {};
    }
    return Fail(-*r == SSL_ERROR_SSL ? TLSFailed(ssl) : ExchangeFailed(Cause::kNetwork, "connection lost"));
  }
  if (!reader.reusable()) usable_ = false;
  return {};
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class TLSClient : public HttpClient {
 public:
  explicit TLSClient(ClientOptions options) : options_(std::move(options)) {}
  ~TLSClient() override {
    conn_.reset();
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }

  Result<HttpResponse> Do(const HttpRequest& request, size_t body_limit) override;
  void CloseIdleConnections() override { conn_.reset(); }

 private:
  Result<void> setUp();

  ClientOptions options_;
  SSL_CTX* tls_ = nullptr;
  std::unique_ptr<Connection> conn_;
  std::string conn_authority_;
};

Result<void> TLSClient::setUp() {
  if (tls_ != nullptr) return {};
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  if (c == nullptr) return Fail(ExchangeFailed(Cause::kLocal, "TLS setup failed"));
  // A connection the server ends without close_notify reads as an end of stream; the framing of the
  // answer decides whether it was complete.
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  static const unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 || !SetUpTrust(c, options_.ca_file) ||
      SSL_CTX_set_alpn_protos(c, kALPN, sizeof kALPN) != 0) {
    ERR_clear_error();
    SSL_CTX_free(c);
    return Fail(ExchangeFailed(Cause::kLocal, "cannot load trusted certificate authorities"));
  }
  SSL_CTX_set_mode(c, SSL_MODE_AUTO_RETRY);
  tls_ = c;
  return {};
}

Result<HttpResponse> TLSClient::Do(const HttpRequest& request, size_t body_limit) {
  if (auto e = request.context.Err()) return Fail(*e);
  auto url = base::ParseURL(request.url);
  if (!url) return Fail(ExchangeFailed(Cause::kRequest, "invalid URL"));
  if (url->scheme != "https") return Fail(ExchangeFailed(Cause::kRequest, "unsupported protocol"));
  if (url->userinfo) return Fail(ExchangeFailed(Cause::kRequest, "credentials in URL refused"));
  if (request.method != "GET" && request.method != "POST") return Fail("unsupported method");
  auto head = RequestHead(request.method, url->RequestTarget(), url->Authority(), request.headers,
                          request.body.size());
  if (!head) return Fail(head.error());
  std::string message = std::move(*head);
  message += request.body;

  auto timeout = options_.timeout;
  if (auto left = request.context.Remaining()) timeout = std::min(timeout, *left);
  if (timeout <= base::MonoClock::duration::zero()) return Fail(base::DeadlineExceeded());
  const base::Context ctx = request.context.WithTimeout(timeout);
  // The caller's context ending is reported as such; the exchange's own time limit as a failure.
  auto failure = [&](const Error& e) -> Error {
    if (auto caller = request.context.Err()) return *caller;
    if (base::Is(e, base::DeadlineExceeded())) return ExchangeFailed(Cause::kNetwork, "timed out");
    return e;
  };

  if (auto s = setUp(); !s) return Fail(s.error());
  const uint16_t port = url->port.value_or(443);
  const std::string authority = url->Authority();
  // A kept connection is used only while nothing has arrived on it; one the server has closed (or sent
  // anything unasked on) is given up before a byte of this request is written to it. Once the request
  // has been written it may have reached the service, so it is never sent again: a connection that ends
  // without an answer fails the exchange, and the caller's own schedule decides about another attempt.
  if (conn_ && (conn_authority_ != authority || !conn_->Idle())) conn_.reset();
  if (!conn_) {
    auto c = Connection::Open(ctx, tls_, *url, port);
    if (!c) return Fail(failure(c.error()));
    conn_ = std::move(*c);
    conn_authority_ = authority;
  }
  ResponseReader reader(body_limit);
  auto w = conn_->Write(ctx, message);
  Result<void> r = w ? conn_->Read(ctx, reader) : w;
  const bool keep = r && reader.reusable();
  if (!keep) conn_.reset();
  if (!r && !reader.headers_done()) return Fail(failure(r.error()));

  HttpResponse response = std::move(reader.response());
  if (IsRedirect(response.status) && response.headers.Has("Location")) {
    conn_.reset();
    return Fail("redirects refused");
  }
  response.body_failed = !reader.done();
  return response;
}

}  // namespace

std::unique_ptr<HttpClient> Client(const ClientOptions& options) {
  return std::make_unique<TLSClient>(options);
}

}  // namespace vexa::agentauth
