// Absolute URLs with an authority ("https://host:port/path?query#fragment"), read strictly.
//
// ParseURL splits a URL into its parts without normalising any of them: what it returns is exactly what
// was written, so that a rule about the parts sees the same bytes that a request will carry, and
// re-assembling the parts gives back the text (with the scheme in lower case, and without the ":" of an
// empty port). It accepts a narrowed form of RFC 3986 and refuses everything else with "invalid URL":
//
//   URL       = scheme "://" [ userinfo "@" ] host [ ":" port ] path [ "?" query ] [ "#" fragment ]
//   scheme    = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
//   userinfo  = *( unreserved / pct-encoded / sub-delims / ":" )
//   host      = "[" IPv6address "]" / IPv4address / name
//   port      = "" / 1 to 5 digits without a leading zero, 1..65535
//   path      = *( "/" *pchar )
//   query     = *( pchar / "/" / "?" )
//   fragment  = *( pchar / "/" / "?" )
//   pchar     = unreserved / pct-encoded / sub-delims / ":" / "@"
//   pct-encoded = "%" HEXDIG HEXDIG
//
// Hosts are narrowed further. An IPv6 literal must be accepted by inet_pton (no zone identifiers, no
// IPvFuture). A name is at most 253 bytes of letters, digits, "-", "." and "_", without empty labels
// (no leading, trailing or doubled "."), and without percent-encoding. A host whose last label looks
// like a number (all digits, or "0x" and hexadecimal digits) is taken as an IPv4 address and must be
// four decimal parts of 0..255 without leading zeros: "1.2.3.999", "127.1", "0x7f.0.0.1" and
// "010.0.0.1" are refused rather than handed to a resolver that might read them as some other address.
// Anywhere in the text, bytes at or below 0x20, 0x7f, bytes above 0x7f and "\" are refused.
//
//   auto url = base::ParseURL("https://vexa.example:8443/v1/otlp/logs");
//   if (!url) return Fail(url.error());
//   url->host;             // "vexa.example"
//   url->Authority();      // "vexa.example:8443"
//   url->RequestTarget();  // "/v1/otlp/logs"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vexa::base {

// An absolute URL with an authority: scheme "://" [userinfo "@"] host [":" port] path ["?" query]
// ["#" fragment].
struct URL {
  std::string scheme;                   // lower-cased
  std::optional<std::string> userinfo;  // present when "@" appears in the authority (even if empty)
  std::string host;                     // as written; an IPv6 literal without its brackets
  bool ipv6 = false;                    // host was a bracketed IPv6 literal
  std::optional<uint16_t> port;         // absent when no ":" or an empty port ("host:")
  std::string path;                     // as written, "" or starting with "/"
  std::optional<std::string> query;     // without "?", present even when empty
  std::optional<std::string> fragment;  // without "#", present even when empty

  // host (bracketed when ipv6) followed by ":" and the port when one was given.
  std::string Authority() const;
  // path (or "/" when empty) followed by "?" and the query when present: the HTTP request target.
  std::string RequestTarget() const;
};

// ParseURL reads an absolute URL strictly by the grammar above; any other text fails with "invalid URL".
// Percent-escapes are checked but not decoded.
Result<URL> ParseURL(std::string_view text);

}  // namespace vexa::base
