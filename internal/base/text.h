// White space, as every reader of text in the system trims it: tools' output, configuration values,
// credentials and evidence facts alike.
#pragma once

#include <cstdint>
#include <string_view>

namespace vexa::base {

// IsUnicodeSpace: the code point has the Unicode White_Space property (ASCII \t \n \v \f \r and space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeSpace(int32_t rune);

// TrimSpace removes the white space above from both ends of `text`. Trimming stops at a byte that is not
// well-formed UTF-8, which stays.
std::string_view TrimSpace(std::string_view text);

}  // namespace vexa::base
