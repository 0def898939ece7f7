// Convert: the producer's raw text fields become typed envelope fields under an event type's
// declarations, or are refused.
//
// This is where the catalogue's privacy gate is applied: a field that is prohibited, badly named,
// undeclared (unless the type accepts additional fields as strings) or not convertible to its declared
// type never reaches the envelope; it is reported as a Rejection instead, which the producer turns into
// a transformation note. Convert never fails.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/ueu/catalogue.h"

namespace vexa::ueu {

inline constexpr size_t MaxString = 1024;      // bytes of one string field
inline constexpr size_t MaxListString = 256;   // bytes of one string-list item
inline constexpr size_t MaxListItems = 64;     // items of one string list
inline constexpr size_t MaxFields = 48;        // converted fields per block

// A refused field: its name and the reason word ("prohibited", "invalid_name", "undeclared",
// "invalid_<type>", "too_many_fields").
struct Rejection {
  std::string Field;
  std::string Reason;

  bool operator==(const Rejection&) const = default;
};

struct Conversion {
  nlohmann::json Fields = nlohmann::json::object();  // field name to converted value
  std::vector<Rejection> Rejections;                  // in byte order of the field names
};

// Convert visits `values` in byte order of their names. An empty text is skipped silently; otherwise a
// prohibited name, a name that is not a valid field name, or an undeclared name (unless `additional` is
// "scalar_string", which declares it a string) is rejected; the text is converted by its type; and a
// converted field is stored unless 48 are stored already ("too_many_fields").
Conversion Convert(const std::map<std::string, FieldSpec>& specs, std::string_view additional,
                   const std::vector<std::string>& prohibited,
                   const std::map<std::string, std::string>& values);

// convertValue converts one text by its type:
//   "string"       valid UTF-8 of at most 1024 bytes, unchanged (white space kept)
//   "boolean"      trimmed and lower-cased, exactly "true" or "false"
//   "integer"      trimmed, optional sign and decimal digits, within ±(2^53 − 1)
//   "timestamp"    an RFC 3339 date-time of at most 64 bytes with valid calendar values, unchanged
//   "string_list"  split at commas, pieces trimmed, empty pieces dropped, at most 64 pieces of valid
//                  UTF-8 and at most 256 bytes each
// Trimming removes Unicode white space. Any other type, or a text that breaks the rule, gives nullopt.
std::optional<nlohmann::json> convertValue(std::string_view type, std::string_view text);


// ValidTimestamp reports whether `text` is an RFC 3339 date-time as "timestamp" fields accept it.
bool ValidTimestamp(std::string_view text);

}  // namespace vexa::ueu
