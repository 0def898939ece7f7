#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace vexa::base {
namespace {

TEST(TrimSpace, AsciiAndUnicodeWhiteSpace) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {" \t\n\v\f\rx y\r\n", "x y"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA9\xC2\x85", "x"},
      {"\xE2\x80\x80x\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80", "x"},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero-width space is not white space
      {"x\xA0", "x\xA0"},                        // a lone continuation byte stays
      {"x\xff ", "x\xff"},                       // trimming stops at a byte that is not UTF-8
      {"\xE2\x80 x", "\xE2\x80 x"},              // a cut sequence at the start stays
      {" \n ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vexa::base
