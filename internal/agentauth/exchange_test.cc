#include "internal/agentauth/exchange.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/agentauth/errors.h"
#include "internal/agentauth/protocol_test_util.h"
#include "internal/crypto/aead.h"
#include "internal/crypto/xwing.h"

namespace vexa::agentauth {
namespace {

using base::Bytes;
using testing::Fault;

std::string SealAnswer(const Bytes& key, std::string_view op, int status, std::string_view plain) {
  Bytes nonce(12, 3);
  Bytes ct = *crypto::Aes256GcmSeal(key, nonce, responseAAD(op, status), plain);
  return std::string(base::AsText(nonce)) + std::string(base::AsText(ct));
}

ServerKey SomeKey() {
  Bytes pub = *crypto::XWingPublicKey(Bytes(32, 4));
  ServerKey k;
  k.EncryptionKey = "0123456789abcdef";
  k.PublicKey = base::Base64URL(pub);
  return k;
}

TEST(Sealing, SizesAndOpening) {
  auto empty = Seal(SomeKey(), "otlp-logs", "", "");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->body.size(), 1168u);
  EXPECT_EQ(empty->response_key.size(), 32u);
  EXPECT_EQ(Seal(SomeKey(), "otlp-logs", "", std::string(100, 'b'))->body.size(), 1268u);
  ServerKey bad = SomeKey();
  bad.PublicKey = "AAAA";
  EXPECT_EQ(Seal(bad, "x", "", "").error().message(), "invalid encryption key");

  Bytes key(32, 9);
  std::string sealed_empty = SealAnswer(key, "otlp-logs", 200, "");
  ASSERT_EQ(sealed_empty.size(), 28u);
  EXPECT_EQ(*OpenResponse(key, "otlp-logs", 200, sealed_empty), "");
  struct Case {
    std::string body;
    std::string op;
    int status;
    Bytes key;
    std::string reason;
  } cases[] = {
      {sealed_empty.substr(0, 27), "otlp-logs", 200, key, "not sealed"},
      {SealAnswer(key, "otlp-logs", 201, "{}"), "otlp-logs", 200, key,
       "does not decrypt with this request's key"},
      {SealAnswer(key, "heartbeat", 200, "{}"), "otlp-logs", 200, key,
       "does not decrypt with this request's key"},
      {SealAnswer(key, "otlp-logs", 200, "{}"), "otlp-logs", 200, Bytes(16, 9), "invalid response key"},
  };
  for (const auto& c : cases) {
    auto r = OpenResponse(c.key, c.op, c.status, c.body);
    ASSERT_FALSE(r) << c.reason;
    const auto* u = base::As<UntrustedResponse>(r.error());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->Reason, c.reason);
  }
}

TEST(Sealing, Base) {
  EXPECT_EQ(Base("https://h/prefix/v1/otlp/logs"), "https://h/prefix");
  EXPECT_EQ(Base("https://h/v1/otlp/logs/v1/otlp/logs"), "https://h/v1/otlp/logs");
  EXPECT_EQ(Base("https://h/other"), "https://h/other");
}

// A client that hands back one canned answer.
class CannedClient : public HttpClient {
 public:
  base::Result<HttpResponse> Do(const HttpRequest& request, size_t limit) override {
    last = request;
    HttpResponse r = answer;
    if (r.body.size() > limit) r.body.resize(limit);
    return r;
  }
  HttpRequest last;
  HttpResponse answer;
};

TEST(Exchange, JudgesAnswers) {
  Bytes key(32, 5);
  std::string sealed = SealAnswer(key, "otlp-logs", 200, "{\"ok\":1}");
  struct Case {
    const char* name;
    int status;
    std::string content_type;
    std::string body;
    std::string announced;
    std::string error;  // "" for success
    std::string want_key;
  } cases[] = {
      {"sealed with parameter", 200, "application/vnd.vexa.sealed-response; v=1", sealed,
       "0123456789abcdef", "", "0123456789abcdef"},
      {"upper-case media type", 200, "APPLICATION/VND.VEXA.SEALED-RESPONSE", sealed, "", 
       "VEXA's response could not be verified (not sealed); nothing was changed", ""},
      {"announced key upper case", 200, "application/vnd.vexa.sealed-response", sealed,
       "0123456789ABCDEF", "", ""},
      {"announced key of 15 digits", 200, "application/vnd.vexa.sealed-response", sealed,
       "0123456789abcde", "", ""},
      {"65537 bytes", 200, "application/vnd.vexa.sealed-response", std::string(65537, 'x'), "",
       "invalid response", ""},
      {"503 ignores its body", 503, "text/plain", std::string(10, 'x'), "",
       "VEXA returned HTTP 503", ""},
  };
  for (const auto& c : cases) {
    CannedClient client;
    client.answer.status = c.status;
    client.answer.headers.Set("Content-Type", c.content_type);
    if (!c.announced.empty()) client.answer.headers.Set("Vexa-Encryption-Key", c.announced);
    client.answer.body = c.body;
    HttpRequest req;
    req.headers.Set("user-agent", "old");
    Outcome o = exchange(client, req, "agent/2", key, "otlp-logs");
    EXPECT_EQ(client.last.headers.Get("User-Agent"), "agent/2") << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(o.ok()) << c.name << ": " << o.error->message();
      EXPECT_EQ(o.response.Body, "{\"ok\":1}") << c.name;
      EXPECT_EQ(o.response.ServerKey, c.want_key) << c.name;
    } else {
      ASSERT_FALSE(o.ok()) << c.name;
      EXPECT_EQ(o.error->message(), c.error) << c.name;
      EXPECT_TRUE(o.response.Body.empty()) << c.name;
    }
  }
  // 65536 bytes are still read (the server-key fetch takes the body as it is).
  CannedClient client;
  client.answer.status = 200;
  client.answer.body = std::string(65536, 'y');
  EXPECT_TRUE(exchange(client, HttpRequest(), "a", std::nullopt, "").ok());
}

class ExchangeTLS : public ServiceTest {};

TEST_F(ExchangeTLS, FetchServerKeyOverTLS) {
  auto k = FetchServerKey(ctx_, *client_, service_->Endpoint(), core().Fingerprint(), "a", Now());
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->EncryptionKey, core().CurrentKeyID());
  EXPECT_TRUE(k->Validate());
  auto wrong = FetchServerKey(ctx_, *client_, service_->Endpoint(), "abcdefghijklmnopqrstuv", "a",
                              Now());
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("does not match the fingerprint"), std::string::npos);

  // A client that does not trust the test CA gets nothing.
  auto untrusting = Client();
  auto r = FetchServerKey(ctx_, *untrusting, service_->Endpoint(), core().Fingerprint(), "a", Now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request failed (network/TLS)");
}

TEST_F(ExchangeTLS, SignedSealedPostAndFaults) {
  EnrolIdentity();
  const std::string url = service_->BaseURL() + "/v1/agents/heartbeat";
  Outcome ok = Post(ctx_, *client_, url, "heartbeat", R"({"queued":0})", id_, "agent/1", Now());
  ASSERT_TRUE(ok.ok()) << ok.error->message();
  EXPECT_EQ(ok.response.Body, "{}");
  EXPECT_EQ(ok.response.ServerKey, core().CurrentKeyID());
  auto seen = core().received().back();
  EXPECT_TRUE(seen.opened);
  EXPECT_TRUE(seen.signature_ok);
  EXPECT_EQ(seen.body, R"({"queued":0})");
  EXPECT_EQ(seen.user_agent, "agent/1");

  struct Case {
    const char* name;
    Fault fault;
    std::string error;
    int status;
  };
  auto fault = [](Fault::Kind k) {
    Fault f;
    f.kind = k;
    return f;
  };
  Fault status503 = fault(Fault::Kind::kStatus);
  status503.status = 503;
  status503.retry_after = "30";
  Fault other_op = fault(Fault::Kind::kSealedForOperation);
  other_op.operation = "otlp-logs";
  const std::string untrusted_decrypt =
      "VEXA's response could not be verified (does not decrypt with this request's key); nothing "
      "was changed";
  Case cases[] = {
      {"503", status503, "VEXA returned HTTP 503", 503},
      {"redirect", fault(Fault::Kind::kRedirect), "request failed (network/TLS)", 0},
      {"oversized", fault(Fault::Kind::kOversized), "invalid response", 0},
      {"unsealed", fault(Fault::Kind::kUnsealed),
       "VEXA's response could not be verified (not sealed); nothing was changed", 200},
      {"upper-case type", fault(Fault::Kind::kUpperCaseType),
       "VEXA's response could not be verified (not sealed); nothing was changed", 200},
      {"sealed for 201", fault(Fault::Kind::kSealedForStatus), untrusted_decrypt, 200},
      {"sealed for another operation", other_op, untrusted_decrypt, 200},
      {"sealed under another key", fault(Fault::Kind::kWrongKey), untrusted_decrypt, 200},
  };
  for (auto& c : cases) {
    core().InjectFault(c.fault);
    Outcome o = Post(ctx_, *client_, url, "heartbeat", "{}", id_, "agent/1", Now());
    ASSERT_FALSE(o.ok()) << c.name;
    EXPECT_EQ(o.error->message(), c.error) << c.name;
    EXPECT_EQ(o.response.Status, c.status) << c.name;
    EXPECT_TRUE(o.response.Body.empty()) << c.name;
  }
  for (const auto& r : core().received()) EXPECT_NE(r.path, "/v1/redirected");
}

TEST_F(ExchangeTLS, RetryAfterAndExpiredKey) {
  EnrolIdentity();
  const std::string url = service_->BaseURL() + "/v1/agents/heartbeat";
  Fault f;
  f.kind = Fault::Kind::kStatus;
  f.status = 503;
  f.retry_after = "30";
  core().InjectFault(f);
  Outcome o = Post(ctx_, *client_, url, "heartbeat", "{}", id_, "a", Now());
  ASSERT_FALSE(o.ok());
  const auto* h = base::As<HTTPError>(*o.error);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Status, 503);
  EXPECT_EQ(h->Retry, std::chrono::seconds(30));

  size_t before = core().received().size();
  Identity expired = id_;
  expired.Server.NotAfter = Now() - std::chrono::seconds(1);
  Outcome none = Post(ctx_, *client_, url, "heartbeat", "{}", expired, "a", Now());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(NeedsKeyRefresh(*none.error));
  EXPECT_EQ(core().received().size(), before);

  Identity fresh = *New(service_->Endpoint());
  EXPECT_EQ(Post(ctx_, *client_, url, "heartbeat", "{}", fresh, "a", Now()).error->message(),
            "agent is not enrolled");
}

TEST_F(ExchangeTLS, CancelledContextEndsExchangeInFlight) {
  EnrolIdentity();
  Fault slow;
  slow.kind = Fault::Kind::kSlow;
  slow.delay = std::chrono::seconds(20);
  core().InjectFault(slow);
  base::Context ctx = ctx_.WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Outcome o = Post(ctx, *client_, service_->BaseURL() + "/v1/agents/heartbeat", "heartbeat", "{}",
                   id_, "a", Now());
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error->message(), "request failed (network/TLS)");
  EXPECT_TRUE(base::Is(*o.error, base::Canceled()));
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace vexa::agentauth
