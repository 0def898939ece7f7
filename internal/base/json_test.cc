#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace vexa::base {
namespace {

TEST(ParseJsonPrefix, ReturnsFirstValueAndUnreadRest) {
  struct Case {
    std::string text;
    std::string value;  // compact dump of the first value
    std::string rest;
  };
  const Case cases[] = {
      {"{\"a\":1} {\"b\":2}", "{\"a\":1}", " {\"b\":2}"},
      {"  [1,[2,{\"x\":\"]}\"}]]garbage", "[1,[2,{\"x\":\"]}\"}]]", "garbage"},
      {"\"q\\\"uote\"tail", "\"q\\\"uote\"", "tail"},
      {"123 456", "123", " 456"},
      {"true\n", "true", "\n"},
      {"{}", "{}", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseJsonPrefix(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->value.dump(), c.value) << c.text;
    EXPECT_EQ(r->rest, c.rest) << c.text;
  }
}

TEST(ParseJsonPrefix, MalformedFirstValueFails) {
  for (std::string text : {"", "   ", "{", "{\"a\":}", "[1,2}", "\"open", "tru", "{\"a\":1,}",
                           "\"\xff\"", "nul l"}) {
    auto r = ParseJsonPrefix(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message().rfind("invalid JSON: ", 0), 0u) << r.error().message();
  }
}

TEST(ParseJson, RefusesAnythingButWhiteSpaceAfterTheValue) {
  EXPECT_TRUE(ParseJson("{\"a\":1}\n\t \r\n"));
  for (std::string text : {"{} {}", "{}x", "1 2", "{}\f"}) {
    auto r = ParseJson(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "invalid JSON: text after the value");
  }
}

TEST(ParseJson, DuplicateMembers) {
  const std::string dup = R"({"a":{"x":1,"x":2},"b":[{"y":1},{"y":2}]})";
  auto last = ParseJson(dup);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["a"]["x"], 2);

  auto refused = ParseJson(dup, {DuplicateMembers::kRefuse});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "json: duplicate field \"x\"");

  // Same names in sibling objects are not duplicates.
  EXPECT_TRUE(ParseJson(R"([{"y":1},{"y":2}])", {DuplicateMembers::kRefuse}));

  const std::string folded = R"({"url":"a","URL":"b"})";
  EXPECT_TRUE(ParseJson(folded, {DuplicateMembers::kRefuse}));
  auto f = ParseJson(folded, {DuplicateMembers::kRefuseFolded});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "json: duplicate field \"URL\"");
}

TEST(CheckMembers, KnownNamesOnly) {
  auto obj = nlohmann::json::parse(R"({"id":"x","Version":"y"})");
  EXPECT_TRUE(CheckMembers(obj, {"id", "version"}, "catalogue", true));
  auto strict = CheckMembers(obj, {"id", "version"}, "catalogue");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "json: unknown field \"Version\"");
  auto notobj = CheckMembers(nlohmann::json::array(), {"id"}, "catalogue");
  ASSERT_FALSE(notobj);
  EXPECT_EQ(notobj.error().message(), "json: catalogue must be an object");
}

TEST(FindMember, ExactMatchWinsOverFolded) {
  auto obj = nlohmann::json::parse(R"({"URL":"upper","url":"lower","Code":"c"})");
  EXPECT_EQ(*FindMember(obj, "url"), "lower");
  EXPECT_EQ(*FindMember(obj, "code", true), "c");
  EXPECT_EQ(FindMember(obj, "code"), nullptr);
  EXPECT_EQ(FindMember(nlohmann::json(1), "x"), nullptr);
}

TEST(ValidUTF8, Table) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},                // é
      {"\xe2\x80\xa8", true},            // U+2028
      {"\xf0\x9f\x98\x80", true},        // U+1F600
      {"\xf4\x8f\xbf\xbf", true},        // U+10FFFF
      {"\xff", false},
      {"\xc0\xaf", false},               // overlong '/'
      {"\xe0\x80\xaf", false},           // overlong
      {"\xed\xa0\x80", false},           // surrogate half
      {"\xf4\x90\x80\x80", false},       // above U+10FFFF
      {"\xc3", false},                   // truncated
      {"\xe2\x80", false},               // truncated
      {"a\x80", false},                  // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.text), c.valid) << Quote(c.text);
}

TEST(Quote, EscapesLikeErrorTextsNeed) {
  EXPECT_EQ(Quote("A.b"), "\"A.b\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(Quote("\xc3\xa9\xff"), "\"\xc3\xa9\\xff\"");
}

}  // namespace
}  // namespace vexa::base
