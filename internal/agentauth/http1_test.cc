#include "internal/agentauth/http1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::agentauth {
namespace {

TEST(RequestHead, WritesLineHostFieldsAndLength) {
  HeaderList h;
  h.Add("Content-Type", "application/octet-stream");
  h.Add("X-Empty", "");
  auto head = RequestHead("POST", "/v1/agents/heartbeat", "127.0.0.1:8443", h, 12);
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(*head,
            "POST /v1/agents/heartbeat HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n"
            "Content-Type: application/octet-stream\r\nX-Empty:\r\nContent-Length: 12\r\n\r\n");
  // A GET without a body carries no length; a POST always does.
  EXPECT_EQ(*RequestHead("GET", "/k?a=1", "h", {}, 0), "GET /k?a=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(RequestHead("POST", "/", "h", {}, 0)->find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(RequestHead, RefusesFieldsThatCouldChangeTheFraming) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"X-A", "1\r\nX-B: 2"},  {"X-A", "1\nX-B: 2"},  {"X-A", std::string("a\0b", 3)},
      {"X A", "1"},            {"X-A:", "1"},         {"", "1"},
      {"Host", "other"},       {"content-length", "5"}, {"Transfer-Encoding", "chunked"},
      {"Connection", "close"}, {"X-A", " padded"},
  };
  for (const auto& [name, value] : bad) {
    HeaderList h;
    h.Add(name, value);
    auto head = RequestHead("POST", "/", "h", h, 1);
    ASSERT_FALSE(head) << name << ": " << value;
    EXPECT_EQ(head.error().message(), "invalid header field");
  }
  EXPECT_FALSE(RequestHead("POST", "/a b", "h", {}, 0));
  EXPECT_FALSE(RequestHead("POST", "/", "h\r\nX: y", {}, 0));
}

// Feeds `wire` in pieces of `step` bytes (0: all at once) and then ends the connection if `close`.
struct Fed {
  bool ok = true;
  std::string error;
  ResponseReader reader;
};

Fed FeedAll(std::string_view wire, size_t limit, size_t step, bool close) {
  Fed f{true, "", ResponseReader(limit)};
  if (step == 0) step = wire.size() == 0 ? 1 : wire.size();
  for (size_t i = 0; i < wire.size() && f.ok && !f.reader.done(); i += step) {
    auto r = f.reader.Feed(wire.substr(i, step));
    if (!r) {
      f.ok = false;
      f.error = r.error().message();
    }
  }
  if (f.ok && close) {
    auto r = f.reader.Finish();
    if (!r) {
      f.ok = false;
      f.error = r.error().message();
    }
  }
  return f;
}

TEST(ResponseReader, FramesAnswersInAnyPieces) {
  struct Case {
    const char* name;
    std::string wire;
    bool close;
    int status;
    std::string body;
    bool reusable;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello", true},
      {"no reason, bare LF", "HTTP/1.1 201\nContent-Length: 2\n\nok", false, 201, "ok", true},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, "", true},
      {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", false, 200, "ok", true},
      {"204 ignores length", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false, 204, "", true},
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz",
       false, 200, "z", true},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "5;ext=1\r\nhello\r\n1A \r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: t\r\n\r\n",
       false, 200, "helloabcdefghijklmnopqrstuvwxyz", true},
      {"chunked wins over length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       false, 200, "ok", true},
      {"body to the end", "HTTP/1.1 200 OK\r\n\r\nuntil close", true, 200, "until close", false},
      {"server closes", "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 1\r\n\r\nx",
       false, 200, "x", false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, 200, "x", false},
      {"503 with Retry-After", "HTTP/1.1 503 Busy\r\nRetry-After: 30\r\nContent-Length: 0\r\n\r\n", false,
       503, "", true},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
      Fed f = FeedAll(c.wire, 1 << 20, step, c.close);
      ASSERT_TRUE(f.ok) << c.name << " step " << step << ": " << f.error;
      ASSERT_TRUE(f.reader.done()) << c.name << " step " << step;
      EXPECT_EQ(f.reader.response().status, c.status) << c.name;
      EXPECT_EQ(f.reader.response().body, c.body) << c.name << " step " << step;
      EXPECT_EQ(f.reader.reusable(), c.reusable) << c.name;
    }
  }
  Fed f = FeedAll("HTTP/1.1 503 Busy\r\nRetry-After:  30 \r\nX-A: 1\r\nx-a: 2\r\nContent-Length: 0\r\n\r\n",
                  10, 0, false);
  EXPECT_EQ(f.reader.response().headers.Get("retry-after"), "30");
  EXPECT_EQ(f.reader.response().headers.fields().size(), 4u);
}

TEST(ResponseReader, RefusesMalformedAnswers) {
  const std::pair<const char*, std::string> cases[] = {
      {"not HTTP", "SSH-2.0-x\r\n\r\n"},
      {"HTTP/2 line", "HTTP/2 200\r\n\r\n"},
      {"short status", "HTTP/1.1 20 OK\r\n\r\n"},
      {"status 600", "HTTP/1.1 600 X\r\n\r\n"},
      {"status glued to reason", "HTTP/1.1 200OK\r\n\r\n"},
      {"protocol switch", "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\n"},
      {"folded field", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  2\r\nContent-Length: 0\r\n\r\n"},
      {"space before colon", "HTTP/1.1 200 OK\r\nContent-Length : 0\r\n\r\n"},
      {"field without colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n"},
      {"control byte in value", std::string("HTTP/1.1 200 OK\r\nX-A: a\x01") + "\r\n\r\n"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\na"},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"},
      {"gzip coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"chunk size overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n"},
      {"chunk without CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokX\r\n0\r\n\r\n"},
  };
  for (const auto& [name, wire] : cases) {
    Fed f = FeedAll(wire, 1 << 20, 0, false);
    EXPECT_FALSE(f.ok) << name;
  }
  // Cut short: the end of the connection before the answer is whole.
  for (std::string wire : {"", "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel",
                           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"}) {
    Fed f = FeedAll(wire, 1 << 20, 0, true);
    EXPECT_FALSE(f.ok) << wire;
    EXPECT_EQ(f.error, "connection closed before the response was complete") << wire;
  }
}

TEST(ResponseReader, BoundsWhatItKeeps) {
  // The head: exactly at the bound passes, one byte more fails, also when it never ends.
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Pad: ";
  const size_t pad = kMaxResponseHead - start.size() - 4;
  EXPECT_TRUE(FeedAll(start + std::string(pad, 'p') + "\r\n\r\n", 10, 0, false).ok);
  EXPECT_FALSE(FeedAll(start + std::string(pad + 1, 'p') + "\r\n\r\n", 10, 0, false).ok);
  EXPECT_FALSE(FeedAll(start + std::string(2 * kMaxResponseHead, 'p'), 10, 4096, false).ok);

  // The body is cut at the limit and the connection is not used again, whatever the framing says.
  for (std::string wire : {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
                           "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n0123456789",
                           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n012\r\n7\r\n3456789\r\n",
                           "HTTP/1.1 200 OK\r\n\r\n0123456789"}) {
    for (size_t step : {size_t{0}, size_t{1}}) {
      Fed f = FeedAll(wire, 4, step, false);
      ASSERT_TRUE(f.ok) << wire << ": " << f.error;
      EXPECT_TRUE(f.reader.done()) << wire;
      EXPECT_EQ(f.reader.response().body, "0123") << wire;
      EXPECT_FALSE(f.reader.reusable()) << wire;
    }
  }
  // A body exactly at the limit is whole; trailing bytes after an answer spoil the connection only.
  Fed exact = FeedAll("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n0123", 4, 0, false);
  EXPECT_TRUE(exact.reader.reusable());
  Fed extra = FeedAll("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n0123junk", 100, 0, false);
  ASSERT_TRUE(extra.ok);
  EXPECT_EQ(extra.reader.response().body, "0123");
  EXPECT_FALSE(extra.reader.reusable());
}

}  // namespace
}  // namespace vexa::agentauth
