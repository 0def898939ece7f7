// The HTTPS client against small TLS servers on 127.0.0.1: chunked answers, kept and dropped
// connections, certificates for other names, time limits.
#include "internal/agentauth/http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "testing/scratch_dir.h"
#include "testing/test_ca.h"

namespace vexa::agentauth {
namespace {

// A TLS server on `address` with a few fixed routes; stops when the test ends. Its CA file lives in the
// system's temporary directory.
class Server {
 public:
  explicit Server(const std::string& names = "IP:127.0.0.1,DNS:localhost", const std::string& address = "127.0.0.1") {
    auto ca = testing::TestCA::Make(names);
    EXPECT_TRUE(ca);
    ca_ = std::move(*ca);
    dir_ = testing::MakeTempDir("vexa-test-http-");
    EXPECT_FALSE(dir_.empty());
    ca_file_ = dir_ + "/ca.pem";
    EXPECT_TRUE(ca_->WriteCAFile(ca_file_));

    srv_ = std::make_unique<httplib::SSLServer>(ca_->server_cert(), ca_->server_key());
    srv_->Get("/chunked", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 3; ++i) sink.write("part-", 5);
        sink.done();
        return true;
      });
    });
    srv_->Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content(req.body + "|" + req.get_header_value("X-Test"), "text/plain");
    });
    srv_->Get("/big", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content(std::string(100000, 'b'), "text/plain");
    });
    srv_->Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      res.set_content("late", "text/plain");
    });
    port_ = srv_->bind_to_any_port(address);
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    for (int i = 0; i < 500 && !srv_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~Server() {
    srv_->stop();
    thread_.join();
    ::unlink(ca_file_.c_str());
    ::rmdir(dir_.c_str());
  }

  httplib::SSLServer& srv() { return *srv_; }
  std::string URL(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }
  const std::string& ca_file() const { return ca_file_; }
  std::set<int> ports() {
    std::lock_guard<std::mutex> l(mu_);
    return ports_;
  }
  int requests() const { return requests_; }
  int port() const { return port_; }
  std::set<std::string> remote_addrs() {
    std::lock_guard<std::mutex> l(mu_);
    return remote_addrs_;
  }
  std::set<std::string> hosts() {
    std::lock_guard<std::mutex> l(mu_);
    return hosts_;
  }

 private:
  void note(const httplib::Request& req) {
    std::lock_guard<std::mutex> l(mu_);
    ports_.insert(req.remote_port);
    remote_addrs_.insert(req.remote_addr);
    hosts_.insert(req.get_header_value("Host"));
    ++requests_;
  }

  std::unique_ptr<testing::TestCA> ca_;
  std::string dir_, ca_file_;
  std::unique_ptr<httplib::SSLServer> srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::set<int> ports_;
  std::set<std::string> remote_addrs_, hosts_;
  std::atomic<int> requests_{0};
};

HttpRequest Get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

TEST(HttpClient, ChunkedAnswersOnOneKeptConnection) {
  Server s;
  ClientOptions o;
  o.ca_file = s.ca_file();
  auto client = Client(o);

  auto a = client->Do(Get(s.URL("127.0.0.1", "/chunked")), 1 << 16);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "part-part-part-");
  EXPECT_FALSE(a->body_failed);

  HttpRequest post;
  post.method = "POST";
  post.url = s.URL("127.0.0.1", "/echo");
  post.body = std::string("binary\0body", 11);
  post.headers.Set("X-Test", "yes");
  post.headers.Set("Content-Type", "application/octet-stream");
  auto b = client->Do(post, 1 << 16);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->body, std::string("binary\0body|yes", 15));
  EXPECT_EQ(s.ports().size(), 1u) << "the second exchange should reuse the connection";

  client->CloseIdleConnections();
  ASSERT_TRUE(client->Do(Get(s.URL("127.0.0.1", "/chunked")), 1 << 16));
  EXPECT_EQ(s.ports().size(), 2u);
}

TEST(HttpClient, ServerDroppingIdleConnectionsIsTransparent) {
  Server s;
  s.srv().set_keep_alive_timeout(0);  // closes each connection right after its answer
  ClientOptions o;
  o.ca_file = s.ca_file();
  auto client = Client(o);
  for (int i = 0; i < 6; ++i) {
    HttpRequest post;
    post.method = "POST";
    post.url = s.URL("127.0.0.1", "/echo");
    post.body = std::to_string(i);
    auto r = client->Do(post, 1 << 16);
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(r->body, std::to_string(i) + "|");
  }
  EXPECT_EQ(s.requests(), 6) << "every request arrives exactly once";
}

TEST(HttpClient, BodyIsCutAtTheLimitAndTheConnectionDropped) {
  Server s;
  ClientOptions o;
  o.ca_file = s.ca_file();
  auto client = Client(o);
  auto r = client->Do(Get(s.URL("127.0.0.1", "/big")), 1000);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, std::string(1000, 'b'));
  EXPECT_FALSE(r->body_failed);
  auto again = client->Do(Get(s.URL("127.0.0.1", "/chunked")), 1 << 16);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->body, "part-part-part-");
  EXPECT_EQ(s.ports().size(), 2u);
}

TEST(HttpClient, CertificateMustNameTheHost) {
  // The name resolved through the system resolver, checked as a DNS name and sent as SNI.
  {
    Server s;
    ClientOptions o;
    o.ca_file = s.ca_file();
    auto ok = Client(o)->Do(Get(s.URL("localhost", "/chunked")), 1 << 16);
    ASSERT_TRUE(ok) << ok.error().message();
  }
  struct Case {
    const char* names;
    const char* host;
  };
  for (const Case& c : {Case{"DNS:vexa.example", "127.0.0.1"}, Case{"IP:127.0.0.1", "localhost"},
                        Case{"DNS:*.localhost", "localhost"}, Case{"IP:127.0.0.2", "127.0.0.1"}}) {
    Server s(c.names);
    ClientOptions o;
    o.ca_file = s.ca_file();
    auto r = Client(o)->Do(Get(s.URL(c.host, "/chunked")), 1 << 16);
    ASSERT_FALSE(r) << c.names << " " << c.host;
    EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos)
        << r.error().message();
    EXPECT_EQ(s.requests(), 0);
  }
}

// Whether this machine has an IPv6 loopback to listen on.
bool HaveIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A bracketed IPv6 literal: connected over the IPv6 loopback, the certificate checked for the address
// without brackets, the Host header bracketed.
TEST(HttpClient, IPv6LiteralHost) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1) to listen on";
  {
    Server s("IP:::1", "::1");
    ClientOptions o;
    o.ca_file = s.ca_file();
    auto client = Client(o);
    auto a = client->Do(Get(s.URL("[::1]", "/chunked")), 1 << 16);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->body, "part-part-part-");
    EXPECT_EQ(s.remote_addrs(), std::set<std::string>{"::1"});
    EXPECT_EQ(s.hosts(), std::set<std::string>{"[::1]:" + std::to_string(s.port())});
  }
  // A certificate naming only the IPv4 loopback, or only a DNS name, does not name [::1].
  for (const char* names : {"IP:127.0.0.1,DNS:localhost", "DNS:ip6-localhost"}) {
    Server s(names, "::1");
    ClientOptions o;
    o.ca_file = s.ca_file();
    auto r = Client(o)->Do(Get(s.URL("[::1]", "/chunked")), 1 << 16);
    ASSERT_FALSE(r) << names;
    EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos) << r.error().message();
    EXPECT_EQ(s.requests(), 0);
  }
}

TEST(HttpClient, OwnTimeLimitAndCallerCancellation) {
  Server s;
  ClientOptions o;
  o.ca_file = s.ca_file();
  o.timeout = std::chrono::milliseconds(150);
  auto r = Client(o)->Do(Get(s.URL("127.0.0.1", "/slow")), 1 << 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "http exchange failed: timed out");
  EXPECT_FALSE(base::Is(r.error(), base::DeadlineExceeded()));

  // The caller's deadline is reported as the caller's.
  o.timeout = std::chrono::seconds(30);
  HttpRequest req = Get(s.URL("127.0.0.1", "/slow"));
  req.context = base::Context().WithTimeout(std::chrono::milliseconds(150));
  auto d = Client(o)->Do(req, 1 << 16);
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), base::DeadlineExceeded())) << d.error().message();
}

TEST(HttpClient, RefusesWhatItMustNotSend) {
  auto client = Client();
  struct Case {
    const char* url;
    const char* method;
    const char* error;
  };
  for (const Case& c : {
           Case{"http://127.0.0.1:1/x", "GET", "http exchange failed: unsupported protocol"},
           Case{"https://u:p@127.0.0.1:1/x", "GET", "http exchange failed: credentials in URL refused"},
           Case{"https://127.0.0.1:1/a b", "GET", "http exchange failed: invalid URL"},
           Case{"https://127.0.0.1:1/x", "PUT", "unsupported method"},
       }) {
    HttpRequest r = Get(c.url);
    r.method = c.method;
    auto got = client->Do(r, 10);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().message(), c.error) << c.url;
  }
  HttpRequest smuggle = Get("https://127.0.0.1:1/x");
  smuggle.headers.Set("X-A", "1\r\nContent-Length: 0");
  EXPECT_EQ(client->Do(smuggle, 10).error().message(), "invalid header field");
  // Nothing listens on port 1 of the loopback address.
  auto refused = client->Do(Get("https://127.0.0.1:1/x"), 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("http exchange failed: cannot connect", 0), 0u)
      << refused.error().message();
}

}  // namespace
}  // namespace vexa::agentauth
