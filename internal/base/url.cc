#include "internal/base/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace vexa::base {
namespace {

constexpr char kInvalidURL[] = "invalid URL";
constexpr size_t kMaxName = 253;

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool IsSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

bool IsPchar(char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@'; }
bool InUserinfo(char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':'; }
bool InPath(char c) { return IsPchar(c) || c == '/'; }
bool InQuery(char c) { return IsPchar(c) || c == '/' || c == '?'; }

// ValidPart accepts text made of the characters `allowed` admits and of complete "%" HEXDIG HEXDIG
// escapes.
template <class Allowed>
bool ValidPart(std::string_view s, Allowed allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (s.size() - i < 3 || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return false;
  for (char c : s) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// ValidIPv4 accepts exactly four dot-separated decimal parts of 0..255 without leading zeros.
bool ValidIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    const size_t dot = s.find('.', i);
    const std::string_view part = s.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (!IsDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return parts == 4;
}

// LooksNumeric tells whether a label is one that address parsers would read as a number: decimal digits,
// or "0x" followed by hexadecimal digits.
bool LooksNumeric(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    for (char c : label.substr(2)) {
      if (!IsHex(c)) return false;
    }
    return true;
  }
  if (label.empty()) return false;
  for (char c : label) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// ValidHostName accepts a registered name or, when its last label looks numeric, a dotted IPv4 address.
bool ValidHostName(std::string_view s) {
  if (s.empty() || s.size() > kMaxName) return false;
  size_t label_start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (i == label_start) return false;  // empty label
      label_start = i + 1;
      continue;
    }
    const char c = s[i];
    if (!IsAlpha(c) && !IsDigit(c) && c != '-' && c != '_') return false;
  }
  const size_t last_dot = s.rfind('.');
  const std::string_view last = last_dot == std::string_view::npos ? s : s.substr(last_dot + 1);
  if (LooksNumeric(last)) return ValidIPv4(s);
  return true;
}

bool ValidIPv6(std::string_view s) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
  const std::string text(s);
  in6_addr addr{};
  return ::inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

// ParsePort reads 1 to 5 digits without a leading zero, valued 1..65535.
std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5 || s[0] == '0') return std::nullopt;
  uint32_t value = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::string URL::Authority() const {
  std::string out;
  if (ipv6) {
    out = "[" + host + "]";
  } else {
    out = host;
  }
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

std::string URL::RequestTarget() const {
  std::string out = path.empty() ? "/" : path;
  if (query) {
    out += '?';
    out += *query;
  }
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '\\') return Fail(kInvalidURL);
  }

  URL url;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || !ValidScheme(text.substr(0, colon)) ||
      text.substr(colon + 1, 2) != "//") {
    return Fail(kInvalidURL);
  }
  url.scheme.reserve(colon);
  for (char c : text.substr(0, colon)) {
    url.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }

  std::string_view rest = text.substr(colon + 3);
  const size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  if (const size_t at = authority.find('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (!ValidPart(userinfo, InUserinfo)) return Fail(kInvalidURL);
    url.userinfo = std::string(userinfo);
    authority.remove_prefix(at + 1);
  }

  std::optional<std::string_view> port_text;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || !ValidIPv6(authority.substr(1, close - 1))) {
      return Fail(kInvalidURL);
    }
    url.host = std::string(authority.substr(1, close - 1));
    url.ipv6 = true;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(kInvalidURL);
      port_text = after.substr(1);
    }
  } else {
    const size_t port_colon = authority.find(':');
    const std::string_view host = authority.substr(0, port_colon);
    if (!ValidHostName(host)) return Fail(kInvalidURL);
    url.host = std::string(host);
    if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
  }
  if (port_text && !port_text->empty()) {
    url.port = ParsePort(*port_text);
    if (!url.port) return Fail(kInvalidURL);
  }

  const size_t path_end = rest.find_first_of("?#");
  const std::string_view path = rest.substr(0, path_end);
  if (!ValidPart(path, InPath)) return Fail(kInvalidURL);
  url.path = std::string(path);
  rest = path_end == std::string_view::npos ? std::string_view() : rest.substr(path_end);

  if (!rest.empty() && rest[0] == '?') {
    const size_t hash = rest.find('#');
    const std::string_view query = rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
    if (!ValidPart(query, InQuery)) return Fail(kInvalidURL);
    url.query = std::string(query);
    rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  }
  if (!rest.empty()) {  // rest[0] is "#"
    const std::string_view fragment = rest.substr(1);
    if (!ValidPart(fragment, InQuery)) return Fail(kInvalidURL);
    url.fragment = std::string(fragment);
  }
  return url;
}

}  // namespace vexa::base
