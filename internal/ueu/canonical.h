// Canonical: the one byte form of a JSON value that the system hashes and signs.
//
// The form is RFC 8785 (JSON Canonicalization Scheme) on a narrow value model: numbers must be integers
// within ±(2^53 − 1), so every accepted value has exactly one byte form and it equals what RFC 8785
// yields for the same data. Members are ordered by their UTF-16 code units, strings use the ECMAScript
// escapes, and there is no white space. The writer is stricter than RFC 8785: fractions, NaN,
// infinities, integers outside the exact range, text that is not valid UTF-8 and nesting deeper than
// 32 levels are refused. Every failure wraps ErrCanonical().
//
// The value tree is nlohmann::json. Its node kinds map onto the model like this:
//   null, boolean, string            as themselves
//   number_integer, number_unsigned  by the integer rule
//   number_float                     by the integer rule when finite and integral (-0.0 is written 0)
//   object                           members sorted by UTF-16 units, values one level deeper
//   array of strings only            a list of strings: its elements are written without a depth test,
//                                    so such a list may itself sit at the deepest level
//   any other array                  a list of values, each element one level deeper
//   binary, discarded                refused as unsupported
// The top-level value lies at depth 0 and a value deeper than 32 is refused, whatever its kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/result.h"

namespace vexa::ueu {

// 2^53 − 1: the largest magnitude an integer may have.
inline constexpr int64_t MaxSafeInteger = 9007199254740991;

// The shared sentinel that every failure of Canonical wraps; its text is "UEU_CANONICALISATION_FAILED".
// Test with base::Is(err, ErrCanonical()).
const base::Error& ErrCanonical();

// Canonical returns the canonical bytes of `value`, or an error wrapping ErrCanonical() that reads
// "UEU_CANONICALISATION_FAILED: <detail>". Nothing partial is returned. Safe to call from any thread.
base::Result<std::string> Canonical(const nlohmann::json& value);

// writeString appends `text` to `buffer` as a JSON string by the canonical string rule (the escapes \b
// \t \n \f \r \" \\, \u00xx for other control characters, everything else as its own UTF-8 bytes).
// Text that is not valid UTF-8 leaves `buffer` unchanged and yields false.
bool writeString(std::string& buffer, std::string_view text);

// utf16Less orders member names by their UTF-16 code units (a code point above U+FFFF counts as its
// surrogate pair). Both names must be valid UTF-8.
bool utf16Less(std::string_view a, std::string_view b);

}  // namespace vexa::ueu
