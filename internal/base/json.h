// Strict JSON decoding helpers over nlohmann::json.
//
// Documents the system reads from outside (configuration, identity, requests, catalogues) are decoded
// strictly: exactly one value is read, the caller learns what text follows it, members that a record
// does not name are refused, and duplicate members can be refused instead of silently overwriting
// each other. The value tree itself is plain nlohmann::json. Nothing here throws: library exceptions
// become Errors whose text starts with "invalid JSON: " (syntax) or "json: " (shape).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/result.h"

namespace vexa::base {

// How the reader treats an object that names the same member twice.
enum class DuplicateMembers {
  kLastWins,     // the later value replaces the earlier one (the usual JSON reader behaviour)
  kRefuse,       // byte-identical names are an error
  kRefuseFolded  // names equal without regard to ASCII letter case are an error
};

struct JsonOptions {
  DuplicateMembers duplicates = DuplicateMembers::kLastWins;
};

// The first JSON value of a text and the text that follows it, unread.
struct JsonPrefix {
  nlohmann::json value;
  std::string_view rest;  // points into the text given to ParseJsonPrefix
};

// ParseJsonPrefix reads the first JSON value of `text` (JSON white space may precede it) and returns it
// with the remaining text. Whatever follows the value is not examined, so a caller whose rule is
// "only the first value is read" ignores `rest`, and one that refuses trailing text tests it with
// OnlyJsonSpace. Strings must be valid UTF-8.
Result<JsonPrefix> ParseJsonPrefix(std::string_view text, JsonOptions opts = {});

// ParseJson reads exactly one JSON value: only JSON white space may follow it, anything else fails with
// "invalid JSON: text after the value".
Result<nlohmann::json> ParseJson(std::string_view text, JsonOptions opts = {});

// OnlyJsonSpace reports whether `text` holds nothing but JSON white space (space, tab, CR, LF).
bool OnlyJsonSpace(std::string_view text);

// EqualFoldASCII compares two names without regard to ASCII letter case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// CheckMembers fails unless `value` is an object whose every member name is one of `known` (compared
// exactly, or without regard to ASCII letter case when `fold_case`). Errors: `json: <where> must be an
// object`, `json: unknown field "name"` (the name quoted with JSON escapes). `where` names the value in
// the error, e.g. "catalogue" or "event_types.x".
Result<void> CheckMembers(const nlohmann::json& value, std::initializer_list<std::string_view> known,
                          std::string_view where = "value", bool fold_case = false);

// FindMember returns the member `name` of the object `value`, or nullptr when `value` is not an object
// or has no such member. With `fold_case`, an exact match wins; otherwise the first member whose name
// equals `name` without regard to ASCII letter case (in byte order of names) is returned.
const nlohmann::json* FindMember(const nlohmann::json& value, std::string_view name,
                                 bool fold_case = false);

// JsonTypeName names the kind of a value for error texts: "null", "boolean", "string", "number",
// "object", "array", "binary" or "discarded".
std::string JsonTypeName(const nlohmann::json& value);

// ValidUTF8 reports whether `text` is well-formed UTF-8 (no overlong forms, no encoded surrogate halves,
// nothing above U+10FFFF).
bool ValidUTF8(std::string_view text);

// DecodeRune decodes the UTF-8 sequence that starts at text[*pos] and advances *pos past it. An
// ill-formed sequence yields -1 and leaves *pos unchanged. *pos must be below text.size().
int32_t DecodeRune(std::string_view text, size_t* pos);

// Quote writes `text` as a double-quoted string with backslash escapes, the %q of error texts:
// `"` and `\` are escaped, control characters become \a \b \f \n \r \t \v or \xNN, bytes that are
// not valid UTF-8 become \xNN, and every other character is kept.
std::string Quote(std::string_view text);

}  // namespace vexa::base
