#include "internal/base/encoding.h"

#include <array>

namespace vexa::base {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(const uint8_t* p, size_t n, const char* alpha, bool pad) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rest = n - i;
  if (rest == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<Bytes> Decode(std::string_view t, const char* alpha, bool pad) {
  std::array<int, 256> rev;
  rev.fill(-1);
  for (int i = 0; i < 64; ++i) rev[static_cast<uint8_t>(alpha[i])] = i;
  if (pad) {
    if (t.size() % 4 != 0) return std::nullopt;
    size_t np = 0;
    while (np < 2 && np < t.size() && t[t.size() - 1 - np] == '=') ++np;
    t.remove_suffix(np);
    if (np > 0 && t.size() % 4 != 4 - np) return std::nullopt;
  }
  if (t.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(t.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : t) {
    int v = rev[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // non-zero unused trailing bits
  return out;
}

}  // namespace

std::string Base64(std::string_view d) {
  return Encode(reinterpret_cast<const uint8_t*>(d.data()), d.size(), kStd, true);
}
std::string Base64(const Bytes& d) { return Encode(d.data(), d.size(), kStd, true); }
std::optional<Bytes> DecodeBase64(std::string_view t) { return Decode(t, kStd, true); }

std::string Base64URL(std::string_view d) {
  return Encode(reinterpret_cast<const uint8_t*>(d.data()), d.size(), kURL, false);
}
std::string Base64URL(const Bytes& d) { return Encode(d.data(), d.size(), kURL, false); }
std::optional<Bytes> DecodeBase64URL(std::string_view t) { return Decode(t, kURL, false); }

std::string Hex(std::string_view d) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (unsigned char c : d) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}
std::string Hex(const Bytes& d) { return Hex(AsText(d)); }

std::optional<Bytes> DecodeHex(std::string_view t) {
  if (t.size() % 2 != 0) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(t.size() / 2);
  for (size_t i = 0; i < t.size(); i += 2) {
    int h = nib(t[i]), l = nib(t[i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(h << 4 | l));
  }
  return out;
}

}  // namespace vexa::base
