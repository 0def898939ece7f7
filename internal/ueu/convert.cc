#include "internal/ueu/convert.h"

#include <set>

#include "internal/base/json.h"
#include "internal/ueu/canonical.h"
#include "internal/base/text.h"

namespace vexa::ueu {

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

int DaysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::optional<nlohmann::json> ConvertInteger(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Anything beyond the exact range is refused, so stop before 64 bits could overflow.
    if (v > static_cast<uint64_t>(MaxSafeInteger)) return std::nullopt;
  }
  auto i = static_cast<int64_t>(v);
  return nlohmann::json(neg ? -i : i);
}

std::optional<nlohmann::json> ConvertList(std::string_view text) {
  nlohmann::json list = nlohmann::json::array();
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view piece =
        base::TrimSpace(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (!piece.empty()) {
      if (piece.size() > MaxListString || !base::ValidUTF8(piece)) return std::nullopt;
      if (list.size() == MaxListItems) return std::nullopt;
      list.push_back(std::string(piece));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return list;
}

}  // namespace

bool ValidTimestamp(std::string_view s) {
  if (s.size() > 64) return false;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) ||
      s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  size_t pos = 19;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  if (pos < s.size() && s[pos] == 'Z') return pos + 1 == s.size();
  int oh = 0, om = 0;
  if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || !Digits(s, pos + 1, 2, &oh) ||
      s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om)) {
    return false;
  }
  return oh <= 23 && om <= 59;
}

std::optional<nlohmann::json> convertValue(std::string_view type, std::string_view text) {
  if (type == "string") {
    if (text.size() > MaxString || !base::ValidUTF8(text)) return std::nullopt;
    return nlohmann::json(std::string(text));
  }
  if (type == "boolean") {
    std::string t(base::TrimSpace(text));
    for (char& c : t) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (t == "true") return nlohmann::json(true);
    if (t == "false") return nlohmann::json(false);
    return std::nullopt;
  }
  if (type == "integer") return ConvertInteger(text);
  if (type == "timestamp") {
    if (!ValidTimestamp(text)) return std::nullopt;
    return nlohmann::json(std::string(text));
  }
  if (type == "string_list") return ConvertList(text);
  return std::nullopt;
}

Conversion Convert(const std::map<std::string, FieldSpec>& specs, std::string_view additional,
                   const std::vector<std::string>& prohibited,
                   const std::map<std::string, std::string>& values) {
  Conversion out;
  const std::set<std::string_view> banned(prohibited.begin(), prohibited.end());
  auto reject = [&](const std::string& name, std::string reason) {
    out.Rejections.push_back(Rejection{name, std::move(reason)});
  };
  for (const auto& [name, text] : values) {  // std::map: ascending byte order
    if (text.empty()) continue;
    if (banned.count(name) != 0) {
      reject(name, "prohibited");
      continue;
    }
    if (!ValidFieldName(name)) {
      reject(name, "invalid_name");
      continue;
    }
    std::string type;
    if (auto it = specs.find(name); it != specs.end()) {
      type = it->second.Type;
    } else if (additional == "scalar_string") {
      type = "string";
    } else {
      reject(name, "undeclared");
      continue;
    }
    auto value = convertValue(type, text);
    if (!value) {
      reject(name, "invalid_" + type);
      continue;
    }
    if (out.Fields.size() >= MaxFields) {
      reject(name, "too_many_fields");
      continue;
    }
    out.Fields[name] = std::move(*value);
  }
  return out;
}

}  // namespace vexa::ueu
