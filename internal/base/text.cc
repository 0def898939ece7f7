#include "internal/base/text.h"

#include "internal/base/json.h"

namespace vexa::base {

bool IsUnicodeSpace(int32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    const int32_t r = DecodeRune(s, &next);
    if (r < 0 || !IsUnicodeSpace(r)) break;
    i = next;
  }
  s.remove_prefix(i);
  while (!s.empty()) {
    // The last character starts at most three continuation bytes before the end.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    size_t next = start;
    const int32_t r = DecodeRune(s, &next);
    if (r < 0 || next != s.size() || !IsUnicodeSpace(r)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace vexa::base
