#include "internal/base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vexa::base {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

TEST(ParseURL, SplitsAcceptedURLsIntoTheirPartsAsWritten) {
  struct Case {
    std::string text;
    std::string scheme;
    Opt userinfo;
    std::string host;
    bool ipv6;
    std::optional<uint16_t> port;
    std::string path;
    Opt query;
    Opt fragment;
    std::string authority;
    std::string target;
  } cases[] = {
      {"https://vexa.example/v1/otlp/logs", "https", nullopt, "vexa.example", false, nullopt, "/v1/otlp/logs",
       nullopt, nullopt, "vexa.example", "/v1/otlp/logs"},
      {"HTTPS://Vexa.Example:8443", "https", nullopt, "Vexa.Example", false, 8443, "", nullopt, nullopt,
       "Vexa.Example:8443", "/"},
      {"git+ssh.v2-x://h", "git+ssh.v2-x", nullopt, "h", false, nullopt, "", nullopt, nullopt, "h", "/"},
      // Port bounds; an empty port is no port.
      {"https://h:1/", "https", nullopt, "h", false, 1, "/", nullopt, nullopt, "h:1", "/"},
      {"https://h:65535/", "https", nullopt, "h", false, 65535, "/", nullopt, nullopt, "h:65535", "/"},
      {"https://h:/x", "https", nullopt, "h", false, nullopt, "/x", nullopt, nullopt, "h", "/x"},
      // IPv6 and IPv4 literals.
      {"https://[::1]:9/a", "https", nullopt, "::1", true, 9, "/a", nullopt, nullopt, "[::1]:9", "/a"},
      {"https://[2001:DB8::ffff:1.2.3.4]", "https", nullopt, "2001:DB8::ffff:1.2.3.4", true, nullopt, "",
       nullopt, nullopt, "[2001:DB8::ffff:1.2.3.4]", "/"},
      {"https://[::1]:/", "https", nullopt, "::1", true, nullopt, "/", nullopt, nullopt, "[::1]", "/"},
      {"https://0.0.0.0/", "https", nullopt, "0.0.0.0", false, nullopt, "/", nullopt, nullopt, "0.0.0.0", "/"},
      {"https://255.255.255.255:443", "https", nullopt, "255.255.255.255", false, 443, "", nullopt, nullopt,
       "255.255.255.255:443", "/"},
      // Names: digits and hyphens inside labels, underscores, a numeric label that is not the last.
      {"https://_srv.a-1.9b.example/", "https", nullopt, "_srv.a-1.9b.example", false, nullopt, "/", nullopt,
       nullopt, "_srv.a-1.9b.example", "/"},
      {"https://1.2.3.4x/", "https", nullopt, "1.2.3.4x", false, nullopt, "/", nullopt, nullopt, "1.2.3.4x",
       "/"},
      // User information, empty or with an escape and a colon.
      {"https://@h/", "https", "", "h", false, nullopt, "/", nullopt, nullopt, "h", "/"},
      {"https://u%40x:p;w=1@h:8/", "https", "u%40x:p;w=1", "h", false, 8, "/", nullopt, nullopt, "h:8", "/"},
      // An "@" after the authority belongs to the path.
      {"https://u/@h", "https", nullopt, "u", false, nullopt, "/@h", nullopt, nullopt, "u", "/@h"},
      // Queries and fragments, present even when empty; "?" and "/" may appear inside them.
      {"https://h?", "https", nullopt, "h", false, nullopt, "", "", nullopt, "h", "/?"},
      {"https://h/p?#", "https", nullopt, "h", false, nullopt, "/p", "", "", "h", "/p?"},
      {"https://h#", "https", nullopt, "h", false, nullopt, "", nullopt, "", "h", "/"},
      {"https://h/p/?a=1&b=%2F/?x#f/?g", "https", nullopt, "h", false, nullopt, "/p/", "a=1&b=%2F/?x", "f/?g",
       "h", "/p/?a=1&b=%2F/?x"},
      // Every character class a path admits, kept as written (no dot-segment removal, no decoding).
      {"https://h//a/../b/./%7e~!$&'()*+,;=:@-._", "https", nullopt, "h", false, nullopt,
       "//a/../b/./%7e~!$&'()*+,;=:@-._", nullopt, nullopt, "h", "//a/../b/./%7e~!$&'()*+,;=:@-._"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseURL(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->userinfo, c.userinfo);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->ipv6, c.ipv6);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->query, c.query);
    EXPECT_EQ(got->fragment, c.fragment);
    EXPECT_EQ(got->Authority(), c.authority);
    EXPECT_EQ(got->RequestTarget(), c.target);
  }
}

TEST(ParseURL, RefusesMalformedURLs) {
  const std::string long_label(63, 'a');
  const std::string name253 = long_label + "." + long_label + "." + long_label + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  EXPECT_TRUE(ParseURL("https://" + name253 + "/"));

  const std::string cases[] = {
      // Scheme and the "//" after it.
      "",
      "vexa.example",
      "//vexa.example/",
      "://vexa.example/",
      "https:vexa.example",
      "https:/vexa.example",
      "1https://h/",
      "ht_tp://h/",
      "ht%74p://h/",
      // Forbidden bytes anywhere.
      "https://h/a b",
      "https://h/a\tb",
      " https://h/",
      "https://h/\n",
      std::string("https://h/a\0b", 13),
      "https://h/\x7f",
      "https://h/caf\xc3\xa9",
      "https://h\xc3\xa9/",
      "https://h\\x/",
      "https://h/a\\b",
      // Empty or malformed hosts.
      "https://",
      "https:///p",
      "https://:443/",
      "https://u@/",
      "https://a..b/",
      "https://.a/",
      "https://a./",
      "https://./",
      "https://a%2eb/",
      "https://a+b/",
      "https://a~b/",
      "https://h@i@j/",
      "https://" + name253 + "c/",
      // IPv6 literals: unbracketed, broken brackets, zones, IPvFuture, anything inet_pton refuses.
      "https://::1/",
      "https://[::1/",
      "https://::1]/",
      "https://[]/",
      "https://[::1]x/",
      "https://[::1]:0/",
      "https://[fe80::1%25eth0]/",
      "https://[fe80::1%eth0]/",
      "https://[v1.x]/",
      "https://[1:2:3:4:5:6:7:8:9]/",
      "https://[::g]/",
      "https://[1.2.3.4]/",
      // Names that look like IPv4 addresses but are not exactly four decimal parts of 0..255.
      "https://1.2.3.999/",
      "https://256.0.0.1/",
      "https://1.2.3/",
      "https://1.2.3.4.5/",
      "https://127/",
      "https://2130706433/",
      "https://010.0.0.1/",
      "https://1.2.3.04/",
      "https://0x7f.0.0.1/",
      "https://a.0x7f/",
      "https://example.123/",
      // Ports: 0, too large, too long, leading zeros, signs, non-digits, a second colon.
      "https://h:0/",
      "https://h:65536/",
      "https://h:99999/",
      "https://h:123456/",
      "https://h:0443/",
      "https://h:+443/",
      "https://h:-1/",
      "https://h:44a/",
      "https://h:1:2/",
      // Escapes and characters outside each part's set.
      "https://h/%",
      "https://h/%4",
      "https://h/%zz",
      "https://h/%4g",
      "https://h?%",
      "https://h#%a",
      "https://u%2@h/",
      "https://u%@h/",
      "https://h/<p>",
      "https://h/a\"b",
      "https://h/{x}",
      "https://h/a|b",
      "https://h/a^b",
      "https://h/a`b",
      "https://h/a[b]",
      "https://h?[x]",
      "https://h#a#b",
      "https://u[x]@h/",
  };
  for (const std::string& text : cases) {
    auto got = ParseURL(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), "invalid URL") << text;
  }
}

}  // namespace
}  // namespace vexa::base
