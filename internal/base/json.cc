#include "internal/base/json.h"

#include <cstdio>
#include <set>
#include <vector>

namespace vexa::base {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

bool ScalarChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// ScanValueEnd finds where the first JSON value of `s` ends, by structure alone: strings with their
// escapes, brackets that must pair up, and scalar tokens. It returns npos when the text ends before
// the value does or the brackets do not pair; the real parser then reports the fault.
size_t ScanValueEnd(std::string_view s) {
  size_t i = SkipSpace(s, 0);
  std::vector<char> closers;
  do {
    if (i >= s.size()) return std::string_view::npos;
    char c = s[i];
    if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
      if (i >= s.size()) return std::string_view::npos;
      ++i;
    } else if (c == '{' || c == '[') {
      closers.push_back(c == '{' ? '}' : ']');
      ++i;
    } else if (c == '}' || c == ']') {
      if (closers.empty() || closers.back() != c) return std::string_view::npos;
      closers.pop_back();
      ++i;
    } else if (!closers.empty() && (IsSpace(c) || c == ',' || c == ':')) {
      ++i;
    } else if (ScalarChar(c)) {
      while (i < s.size() && ScalarChar(s[i])) ++i;
    } else {
      return std::string_view::npos;
    }
  } while (!closers.empty());
  return i;
}

std::string ReaderMessage(const std::exception& e) {
  std::string m = e.what();
  // nlohmann prefixes "[json.exception.parse_error.101] "; the rest is the useful part.
  if (!m.empty() && m[0] == '[') {
    size_t close = m.find("] ");
    if (close != std::string::npos) m.erase(0, close + 2);
  }
  return "invalid JSON: " + m;
}

std::string FoldASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<nlohmann::json> ParseWhole(std::string_view text, const JsonOptions& opts) {
  try {
    if (opts.duplicates == DuplicateMembers::kLastWins) {
      return nlohmann::json::parse(text.begin(), text.end());
    }
    // The parser reports each object's start, member names and end; one set of names per open object.
    std::vector<std::set<std::string>> open;
    std::string duplicate;
    bool found = false;
    bool fold = opts.duplicates == DuplicateMembers::kRefuseFolded;
    auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
      using E = nlohmann::json::parse_event_t;
      if (ev == E::object_start) {
        open.emplace_back();
      } else if (ev == E::object_end) {
        if (!open.empty()) open.pop_back();
      } else if (ev == E::key && !open.empty() && parsed.is_string()) {
        const std::string& name = parsed.get_ref<const std::string&>();
        if (!open.back().insert(fold ? FoldASCII(name) : name).second && !found) {
          found = true;
          duplicate = name;
        }
      }
      return true;
    };
    nlohmann::json v = nlohmann::json::parse(text.begin(), text.end(), cb);
    if (found) return Fail("json: duplicate field " + Quote(duplicate));
    return v;
  } catch (const std::exception& e) {
    return Fail(ReaderMessage(e));
  }
}

}  // namespace

Result<JsonPrefix> ParseJsonPrefix(std::string_view text, JsonOptions opts) {
  size_t end = ScanValueEnd(text);
  if (end == std::string_view::npos) {
    // Structurally incomplete: the parser over the whole text names the fault.
    auto v = ParseWhole(text, opts);
    if (!v) return Fail(v.error());
    return JsonPrefix{std::move(*v), text.substr(text.size())};
  }
  auto v = ParseWhole(text.substr(0, end), opts);
  if (!v) return Fail(v.error());
  return JsonPrefix{std::move(*v), text.substr(end)};
}

Result<nlohmann::json> ParseJson(std::string_view text, JsonOptions opts) {
  auto p = ParseJsonPrefix(text, opts);
  if (!p) return Fail(p.error());
  if (!OnlyJsonSpace(p->rest)) return Fail("invalid JSON: text after the value");
  return std::move(p->value);
}

bool OnlyJsonSpace(std::string_view text) { return SkipSpace(text, 0) == text.size(); }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<void> CheckMembers(const nlohmann::json& value, std::initializer_list<std::string_view> known,
                          std::string_view where, bool fold_case) {
  if (!value.is_object()) return Fail("json: " + std::string(where) + " must be an object");
  for (const auto& [name, member] : value.items()) {
    bool ok = false;
    for (std::string_view k : known) {
      if (fold_case ? EqualFoldASCII(name, k) : name == k) {
        ok = true;
        break;
      }
    }
    if (!ok) return Fail("json: unknown field " + Quote(name));
  }
  return {};
}

const nlohmann::json* FindMember(const nlohmann::json& value, std::string_view name, bool fold_case) {
  if (!value.is_object()) return nullptr;
  const auto& obj = value.get_ref<const nlohmann::json::object_t&>();
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &it->second;
  if (!fold_case) return nullptr;
  for (const auto& [k, v] : obj) {
    if (EqualFoldASCII(k, name)) return &v;
  }
  return nullptr;
}

std::string JsonTypeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    default:
      return value.type_name();
  }
}

int32_t DecodeRune(std::string_view s, size_t* pos) {
  size_t i = *pos;
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    *pos = i + 1;
    return b0;
  }
  int n;
  int32_t cp;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogate halves
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return -1;
  }
  if (s.size() - i <= static_cast<size_t>(n)) return -1;
  for (int k = 1; k <= n; ++k) {
    auto b = static_cast<uint8_t>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  *pos = i + n + 1;
  return cp;
}

bool ValidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (DecodeRune(text, &i) < 0) return false;
  }
  return true;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  char buf[8];
  while (i < text.size()) {
    auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x80) {
      size_t start = i;
      if (DecodeRune(text, &i) < 0) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
        ++i;
      } else {
        out.append(text.substr(start, i - start));
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vexa::base
