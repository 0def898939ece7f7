// Byte encodings used on the wire and on disk: standard base64 with padding, unpadded base64url
// (RFC 4648 section 5) and lower-case hexadecimal.
//
// Decoders are strict: they refuse characters outside the alphabet, white space, wrong padding and
// encodings whose unused trailing bits are not zero, so that every byte string has exactly one text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::base {

using Bytes = std::vector<uint8_t>;

inline std::string_view AsText(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes AsBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string Base64(std::string_view data);
std::string Base64(const Bytes& data);
std::optional<Bytes> DecodeBase64(std::string_view text);

std::string Base64URL(std::string_view data);
std::string Base64URL(const Bytes& data);
std::optional<Bytes> DecodeBase64URL(std::string_view text);

std::string Hex(std::string_view data);
std::string Hex(const Bytes& data);
// Accepts lower- and upper-case digits; refuses odd lengths.
std::optional<Bytes> DecodeHex(std::string_view text);

}  // namespace vexa::base
