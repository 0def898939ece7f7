#include "internal/ueu/canonical.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "internal/base/json.h"

namespace vexa::ueu {

namespace {

using nlohmann::json;

constexpr int kMaxDepth = 32;

// The writer reports a failure by its detail text only; the Error is built once, at the top, so that
// the hot path allocates nothing but the output.
struct Writer {
  std::string out;
  std::string detail;

  bool Fail(std::string d) {
    detail = std::move(d);
    return false;
  }

  void writeInt(int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }

  bool writeString(std::string_view s) {
    if (!ueu::writeString(out, s)) return Fail("invalid UTF-8");
    return true;
  }

  bool writeNumber(const json& v) {
    switch (v.type()) {
      case json::value_t::number_integer: {
        int64_t i = v.get<int64_t>();
        if (i > MaxSafeInteger || i < -MaxSafeInteger) return Fail("integer outside the exact range");
        writeInt(i);
        return true;
      }
      case json::value_t::number_unsigned: {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(MaxSafeInteger)) return Fail("integer outside the exact range");
        writeInt(static_cast<int64_t>(u));
        return true;
      }
      default: {
        double d = v.get<double>();
        if (std::isnan(d) || std::isinf(d) || d != std::trunc(d)) {
          return Fail("only integers are allowed");
        }
        if (std::fabs(d) > static_cast<double>(MaxSafeInteger)) {
          return Fail("integer outside the exact range");
        }
        writeInt(static_cast<int64_t>(d));  // -0.0 becomes 0
        return true;
      }
    }
  }

  bool writeObject(const json& v, int depth) {
    const auto& obj = v.get_ref<const json::object_t&>();
    // Every name is checked before any member is written. The map keeps names in byte order, which is
    // code point order; UTF-16 order differs only when names hold characters from U+E000 upwards
    // (lead bytes 0xEE and above), and only then is a second sort needed.
    bool reorder = false;
    for (const auto& [name, member] : obj) {
      bool ascii = true;
      for (char ch : name) {
        auto c = static_cast<uint8_t>(ch);
        if (c >= 0x80) ascii = false;
        if (c >= 0xEE) reorder = true;
      }
      if (!ascii && !base::ValidUTF8(name)) return Fail("invalid UTF-8 in a member name");
    }
    out.push_back('{');
    bool first = true;
    auto member = [&](const std::string& name, const json& value) {
      if (!first) out.push_back(',');
      first = false;
      writeString(name);  // valid: checked above
      out.push_back(':');
      return writeCanonical(value, depth + 1);
    };
    if (!reorder) {
      for (const auto& [name, value] : obj) {
        if (!member(name, value)) return false;
      }
    } else {
      std::vector<const json::object_t::value_type*> sorted;
      sorted.reserve(obj.size());
      for (const auto& m : obj) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(),
                [](const auto* a, const auto* b) { return utf16Less(a->first, b->first); });
      for (const auto* m : sorted) {
        if (!member(m->first, m->second)) return false;
      }
    }
    out.push_back('}');
    return true;
  }

  bool writeArray(const json& v, int depth) {
    const auto& arr = v.get_ref<const json::array_t&>();
    // A list made only of strings is the list-of-strings kind: its elements are written directly.
    bool strings = !arr.empty() && std::all_of(arr.begin(), arr.end(),
                                               [](const json& e) { return e.is_string(); });
    out.push_back('[');
    for (size_t i = 0; i < arr.size(); ++i) {
      if (i > 0) out.push_back(',');
      bool ok = strings ? writeString(arr[i].get_ref<const std::string&>())
                        : writeCanonical(arr[i], depth + 1);
      if (!ok) return false;
    }
    out.push_back(']');
    return true;
  }

  bool writeCanonical(const json& v, int depth) {
    if (depth > kMaxDepth) return Fail("nesting exceeds 32 levels");
    switch (v.type()) {
      case json::value_t::null:
        out += "null";
        return true;
      case json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return true;
      case json::value_t::string:
        return writeString(v.get_ref<const std::string&>());
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
      case json::value_t::number_float:
        return writeNumber(v);
      case json::value_t::object:
        return writeObject(v, depth);
      case json::value_t::array:
        return writeArray(v, depth);
      default:
        return Fail("unsupported value " + base::JsonTypeName(v));
    }
  }
};

// The position of a code point in UTF-16 code unit order: code points below U+D800 keep their place,
// supplementary ones (whose first unit is a high surrogate, 0xD800..0xDBFF) follow, and U+E000..U+FFFF
// come last.
uint32_t utf16Key(int32_t cp) {
  auto u = static_cast<uint32_t>(cp);
  if (u < 0xD800) return u;
  if (u >= 0x10000) return 0xD800 + (u - 0x10000);
  return u + 0x200000;
}

}  // namespace

bool writeString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  const size_t mark = out.size();
  out.push_back('"');
  size_t start = 0, i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      if (base::DecodeRune(s, &i) < 0) {
        out.resize(mark);
        return false;
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, sizeof esc);
      }
    }
    start = ++i;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
  return true;
}

const base::Error& ErrCanonical() {
  static const base::Error err("UEU_CANONICALISATION_FAILED");
  return err;
}

bool utf16Less(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() < b.size();
  // Back up to the start of the character that differs; both names share the bytes before it.
  while (i > 0 && (static_cast<uint8_t>(a[i]) & 0xC0) == 0x80) --i;
  size_t ia = i, ib = i;
  int32_t ca = base::DecodeRune(a, &ia);
  int32_t cb = base::DecodeRune(b, &ib);
  if (ca < 0 || cb < 0) return a < b;  // not for invalid names; keeps the order strict anyway
  return utf16Key(ca) < utf16Key(cb);
}

base::Result<std::string> Canonical(const nlohmann::json& value) {
  Writer w;
  if (!w.writeCanonical(value, 0)) {
    return base::Fail(base::Error::Wrap(ErrCanonical().message() + ": " + w.detail, ErrCanonical()));
  }
  return std::move(w.out);
}

}  // namespace vexa::ueu
