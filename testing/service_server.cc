// The TLS front of the stand-in service: cpp-httplib with OpenSSL on 127.0.0.1, an ephemeral port, and
// a watchdog that stops the server when its lifetime is over.
#include <httplib.h>

#include <sys/socket.h>

#include <condition_variable>
#include <ctime>

#include "testing/service.h"

namespace vexa::testing {
namespace {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HTTPDate(base::Time t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

struct Service::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread listener;
  std::thread watchdog;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;

  // Sleeps for `d` unless the service stops first.
  void Pause(base::Duration d) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, d, [&] { return stopping; });
  }
};

base::Result<std::unique_ptr<Service>> Service::Start(const std::string& dir, ServiceOptions options) {
  base::Duration lifetime = options.lifetime;
  std::unique_ptr<Service> s(new Service(std::move(options)));
  auto ca = TestCA::Make();
  if (!ca) return base::Fail(ca.error());
  s->ca_ = std::move(*ca);
  s->ca_file_ = dir + "/vexa-test-ca.pem";
  if (auto w = s->ca_->WriteCAFile(s->ca_file_); !w) return base::Fail(w.error());

  s->impl_ = std::make_unique<Impl>();
  Impl* impl = s->impl_.get();
  impl->server = std::make_unique<httplib::SSLServer>(s->ca_->server_cert(), s->ca_->server_key());
  if (!impl->server->is_valid()) return base::Fail("cannot start TLS server");
  httplib::SSLServer& srv = *impl->server;
  srv.set_payload_max_length(4 << 20);
  srv.set_keep_alive_max_count(100);
  // Generous waits: the sanitized agent under test may be slow on a loaded machine, and a connection the
  // server closed between two of its requests would fail a request the test means to succeed.
  srv.set_keep_alive_timeout(60);
  srv.set_read_timeout(60, 0);
  srv.set_write_timeout(60, 0);
  srv.set_tcp_nodelay(true);
  ServiceCore* core = &s->core_;
  auto handler = [core, impl](const httplib::Request& req, httplib::Response& res) {
    agentauth::HeaderList headers;
    for (const auto& [k, v] : req.headers) headers.Add(k, v);
    Answer a = core->Handle(req.method, req.path, headers, req.body);
    if (a.drop) {
      // The request was processed; the connection ends without a byte of answer. The TLS session is
      // marked as shut down first so that the server's attempt to answer writes nothing to the socket.
      SSL* ssl = const_cast<SSL*>(req.ssl);
      SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
      ::shutdown(SSL_get_fd(ssl), SHUT_RDWR);
      return;
    }
    if (a.delay > base::Duration(0)) impl->Pause(a.delay);
    res.status = a.status;
    // Every answer is dated by the service's clock, as an HTTP server's are.
    res.set_header("Date", HTTPDate(core->Now()));
    std::string content_type;
    for (const auto& [k, v] : a.headers) {
      if (k == "Content-Type") {
        content_type = v;
      } else {
        res.set_header(k, v);
      }
    }
    if (!content_type.empty()) {
      res.set_content(a.body, content_type.c_str());
    } else {
      res.body = a.body;
    }
  };
  srv.Get(".*", handler);
  srv.Post(".*", handler);
  s->port_ = srv.bind_to_any_port("127.0.0.1");
  if (s->port_ <= 0) return base::Fail("cannot bind test service");
  impl->listener = std::thread([impl] { impl->server->listen_after_bind(); });
  impl->watchdog = std::thread([impl, lifetime] {
    std::unique_lock<std::mutex> l(impl->mu);
    impl->cv.wait_for(l, lifetime, [&] { return impl->stopping; });
    impl->stopping = true;
    impl->cv.notify_all();
    l.unlock();
    impl->server->stop();
  });
  // Wait until the listener accepts connections.
  for (int i = 0; i < 500 && !srv.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return s;
}

Service::Service(ServiceOptions options) : core_(std::move(options)) {}

void Service::Stop() {
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->watchdog.joinable()) impl_->watchdog.join();
  impl_->server->stop();
  if (impl_->listener.joinable()) impl_->listener.join();
  impl_.reset();
}

Service::~Service() { Stop(); }

std::string Service::BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string Service::Endpoint() const { return BaseURL() + "/v1/otlp/logs"; }

}  // namespace vexa::testing
