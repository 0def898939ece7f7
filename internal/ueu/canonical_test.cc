/*
 * Checks the canonical JSON writer in three ways: tables of values with the exact bytes or failure
 * text expected, worked examples from RFC 8785, and random trees. The tables go through one runner
 * that calls Canonical on each row and compares either the output or the wrapped error. Depth
 * tests build a value and its expected text with two helpers that must nest in the same pattern.
 * The random part draws trees from a seeded generator, writes them, parses the bytes and writes
 * them again, so it needs no expected text, only that both passes agree.
 */
#include "internal/ueu/canonical.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace vexa::ueu {
namespace {

using nlohmann::json;

// Encloses `inner` in `levels` containers, alternating lists and single-member objects.
json Enclose(json inner, int levels) {
  // Wrapping runs from the inside out, so the innermost container is a list: three levels around 1
  // give [{"k":[1]}]. The inner value ends up at depth `levels`, because the outermost container
  // lies at depth 0.
  for (int i = 0; i < levels; ++i) {
    if (i % 2 == 0) {
      // json::array is spelled out because a bare braced list may be read as an object or as a
      // plain copy.
      inner = json::array({std::move(inner)});
    } else {
      json o = json::object();
      o["k"] = std::move(inner);
      inner = std::move(o);
    }
  }
  return inner;
}

// The canonical text of Enclose(inner, levels) given the canonical text of inner.
std::string EncloseText(std::string inner, int levels) {
  // The parity test must stay the same as in Enclose, or the expected text will describe another
  // tree.
  for (int i = 0; i < levels; ++i) inner = i % 2 == 0 ? "[" + inner + "]" : "{\"k\":" + inner + "}";
  return inner;
}

// Uses EXPECT because the ASSERT macros need a function returning void. After a failure the empty
// string is returned, so the caller's comparison normally fails as well.
std::string Must(const json& v) {
  auto r = Canonical(v);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::string();
}

// The meaning of `want` depends on `fails`; rows that should succeed leave out the last field.
struct Case {
  const char* name;
  json value;
  std::string want;  // canonical bytes, or the detail after "UEU_CANONICALISATION_FAILED: "
  bool fails = false;
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = Canonical(c.value);
    if (c.fails) {
      // ASSERT ends the table here, because the lines below read r.error(), which exists only on
      // failure. A wrong text is only an EXPECT, so later rows still run.
      ASSERT_FALSE(r) << c.name << " gave " << *r;
      EXPECT_EQ(r.error().message(), "UEU_CANONICALISATION_FAILED: " + c.want) << c.name;
      // Tested apart from the message, since an error could carry the right text without wrapping
      // the sentinel.
      EXPECT_TRUE(base::Is(r.error(), ErrCanonical())) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

TEST(Canonical, StructureAndMemberOrder) {
  // nlohmann reads a braced list of pairs that each begin with a string as an object, so lists
  // here call json::array. Only the "utf16 units" row has name bytes of 0xEE or above and so
  // reaches the second sort.
  RunCases({
      {"null", json(nullptr), "null"},
      {"empty object", json::object(), "{}"},
      {"empty list", json::array(), "[]"},
      {"nested", json{{"b", json::array()}, {"a", {{"d", 1}, {"c", true}}}},
       R"({"a":{"c":true,"d":1},"b":[]})"},
      {"prefix first", json{{"aa", 1}, {"a", 2}}, R"({"a":2,"aa":1})"},
      {"upper before lower", json{{"a", 1}, {"B", 2}}, R"({"B":2,"a":1})"},
      // U+1F600 (first unit 0xD83D) sorts before U+FF61, the reverse of code point order.
      {"utf16 units", json{{"\xef\xbd\xa1", 1}, {"\xf0\x9f\x98\x80", 2}},
       "{\"\xf0\x9f\x98\x80\":2,\"\xef\xbd\xa1\":1}"},
      {"list order kept", json::array({3, 1, 2, false, nullptr}), "[3,1,2,false,null]"},
  });
}

TEST(Canonical, Numbers) {
  // Both 2^53 and 2^53 − 1 are exact as doubles, so the floating rows test the limit itself and
  // not a rounded neighbour.
  const double two53 = 9007199254740992.0;
  // The explicit int64_t and uint64_t choose the node kind, and with it the branch of writeNumber.
  // Infinity reports "only integers" because finiteness is tested before range, while 1e300 is
  // integral and so fails on range.
  RunCases({
      {"float 1.0", json(1.0), "1"},
      {"negative zero", json(-0.0), "0"},
      {"float -42.0", json(-42.0), "-42"},
      {"float max safe", json(9007199254740991.0), "9007199254740991"},
      {"float 1.5", json(1.5), "only integers are allowed", true},
      {"float 2^53", json(two53), "integer outside the exact range", true},
      {"float 1e300", json(1e300), "integer outside the exact range", true},
      {"infinity", json(std::numeric_limits<double>::infinity()), "only integers are allowed", true},
      {"-infinity", json(-std::numeric_limits<double>::infinity()), "only integers are allowed",
       true},
      {"NaN", json(std::nan("")), "only integers are allowed", true},
      {"int max safe", json(int64_t{9007199254740991}), "9007199254740991"},
      {"int min safe", json(int64_t{-9007199254740991}), "-9007199254740991"},
      {"int zero", json(int64_t{0}), "0"},
      {"int 2^53", json(int64_t{9007199254740992}), "integer outside the exact range", true},
      {"int -2^53", json(int64_t{-9007199254740992}), "integer outside the exact range", true},
      {"int64 min", json(std::numeric_limits<int64_t>::min()), "integer outside the exact range",
       true},
      {"unsigned 42", json(uint64_t{42}), "42"},
      {"unsigned max safe", json(uint64_t{9007199254740991}), "9007199254740991"},
      {"unsigned 2^53", json(uint64_t{9007199254740992}), "integer outside the exact range", true},
      {"unsigned max", json(std::numeric_limits<uint64_t>::max()),
       "integer outside the exact range", true},
      // As a reader yields them: 1e3 is the floating value 1000, 4.0 the floating value 4.
      {"parsed 1e3", json::parse("1e3"), "1000"},
      {"parsed 4.5", json::parse("4.5"), "only integers are allowed", true},
      {"parsed 2^63", json::parse("9223372036854775808"), "integer outside the exact range", true},
  });
}

TEST(Canonical, Strings) {
  // U+0000 needs an explicit length, as a plain literal would end at the zero byte. U+001F has no
  // short escape, so its digits come from 0x1f >> 4 = 1 and 0x1f & 15 = f. The bytes C0 AF spell
  // "/" in two bytes, and ED A0 80 would decode to U+D800; neither is valid UTF-8.
  RunCases({
      {"U+001F", json("\x1f"), "\"\\u001f\""},
      {"U+0000", json(std::string("\0", 1)), "\"\\u0000\""},
      {"short escapes", json("\b\t\n\f\r\"\\"), "\"\\b\\t\\n\\f\\r\\\"\\\\\""},
      {"U+000B", json("\x0b"), "\"\\u000b\""},
      {"kept unescaped", json("/\x7f\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9<>&'"),
       "\"/\x7f\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9<>&'\""},
      {"byte 0xFF", json("a\xff"), "invalid UTF-8", true},
      {"overlong", json("\xc0\xaf"), "invalid UTF-8", true},
      {"surrogate half", json("\xed\xa0\x80"), "invalid UTF-8", true},
      {"list element", json::array({"ok", "\xff"}), "invalid UTF-8", true},
  });
}

TEST(Canonical, FailureOrderAndKinds) {
  // The name check covers one object at a time: in "bad name deeper" the outer name x is already
  // written when the inner name is refused.
  RunCases({
      // Member a is written before member b.
      {"first member in order", json{{"b", 1.5}, {"a", "\xff"}}, "invalid UTF-8", true},
      // Names are all tested before any value.
      {"bad name", json{{"a", 1.5}, {"\xff", 1}}, "invalid UTF-8 in a member name", true},
      {"bad name deeper", json{{"x", {{"\xc3", 1}}}}, "invalid UTF-8 in a member name", true},
      {"binary", json::binary({1, 2}), "unsupported value binary", true},
      {"binary in object", json{{"a", json::binary({1})}}, "unsupported value binary", true},
  });
}

TEST(Canonical, NestingLimit) {
  // The limit test is depth > 32, so a scalar inside 32 containers passes. Elements of a list at
  // depth 32 would lie at 33: strings alone skip the test, but one number among them sends every
  // element through it. Object members get no such exemption.
  RunCases({
      {"scalar in 32", Enclose(1, 32), EncloseText("1", 32)},
      {"null in 33", Enclose(nullptr, 33), "nesting exceeds 32 levels", true},
      {"scalar in 33", Enclose(1, 33), "nesting exceeds 32 levels", true},
      {"empty list in 32", Enclose(json::array(), 32), EncloseText("[]", 32)},
      {"empty list in 33", Enclose(json::array(), 33), "nesting exceeds 32 levels", true},
      {"string list in 32", Enclose(json::array({"x", "y"}), 32),
       EncloseText("[\"x\",\"y\"]", 32)},
      {"mixed list in 32", Enclose(json::array({"x", 1}), 32), "nesting exceeds 32 levels", true},
      {"empty object in 32", Enclose(json::object(), 32), EncloseText("{}", 32)},
      {"string object in 32", Enclose(json{{"a", "b"}}, 32), "nesting exceeds 32 levels", true},
  });
}

// Examples of RFC 8785 whose data lie inside the integer-only model.
TEST(Canonical, RFC8785Examples) {
  // Section 3.2.3: member sorting by UTF-16 code units.
  auto sorting = json::parse(R"({
    "\u20ac": "Euro Sign",
    "\r": "Carriage Return",
    "\ufb33": "Hebrew Letter Dalet With Dagesh",
    "1": "One",
    "\ud83d\ude00": "Emoji: Grinning Face",
    "\u0080": "Control",
    "\u00f6": "Latin Small Letter O With Diaeresis"
  })");
  // The first units run 0x0D, 0x31, 0x80, 0xF6, 0x20AC, 0xD83D, 0xFB33. In byte order the last two
  // names would change places.
  EXPECT_EQ(Must(sorting),
            "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xc2\x80\":\"Control\","
            "\"\xc3\xb6\":\"Latin Small Letter O With Diaeresis\",\"\xe2\x82\xac\":\"Euro Sign\","
            "\"\xf0\x9f\x98\x80\":\"Emoji: Grinning Face\","
            "\"\xef\xac\xb3\":\"Hebrew Letter Dalet With Dagesh\"}");

  // Section 3.2.2 without its non-integer numbers: literals and string escapes.
  auto strings = json::parse(R"({
    "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
    "literals": [null, true, false]
  })");
  EXPECT_EQ(Must(strings),
            "{\"literals\":[null,true,false],\"string\":\"\xe2\x82\xac$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");

  // Integers inside the exact range print as ECMAScript numbers do.
  EXPECT_EQ(Must(json::parse("[0, -0, 1E2, 9007199254740991, -9007199254740991]")),
            "[0,0,100,9007199254740991,-9007199254740991]");
}

TEST(WriteString, AppendsOrLeavesTheBufferAlone) {
  std::string buf = "x";
  EXPECT_TRUE(writeString(buf, "a\"b"));
  EXPECT_EQ(buf, "x\"a\\\"b\"");
  // The opening quote is already in the buffer when the bad byte is found, so this checks that it
  // is taken off again.
  EXPECT_FALSE(writeString(buf, "ok\xff"));
  EXPECT_EQ(buf, "x\"a\\\"b\"");
}

TEST(Utf16Less, OrdersByCodeUnits) {
  EXPECT_TRUE(utf16Less("a", "aa"));
  EXPECT_FALSE(utf16Less("aa", "a"));
  EXPECT_TRUE(utf16Less("B", "a"));
  // std::sort needs a strict order, so equal names must not compare as less.
  EXPECT_FALSE(utf16Less("a", "a"));
  EXPECT_TRUE(utf16Less("\xf0\x9f\x98\x80", "\xef\xbd\xa1"));  // U+1F600 < U+FF61
  // These are neighbours in the order: their keys are 0xD7FF and 0xD800.
  EXPECT_TRUE(utf16Less("\xed\x9f\xbf", "\xf0\x90\x80\x80"));  // U+D7FF < U+10000
  // Only the last byte differs, so the comparison must step back three bytes before it can decode
  // a character.
  EXPECT_TRUE(utf16Less("\xf0\x9f\x98\x80", "\xf0\x9f\x98\x81"));
  EXPECT_TRUE(utf16Less("x\xc3\xa9", "x\xe2\x82\xac"));  // é < €, same prefix
}

// Random value trees: the canonical bytes, parsed and written again, give the same bytes.
class TreeMaker {
 public:
  explicit TreeMaker(uint32_t seed) : rng_(seed) {}

  json Value(int depth) {
    // From depth 6 on only the five scalar kinds are drawn, which ends the recursion and keeps
    // trees far below the nesting limit.
    int kind = Pick(depth >= 6 ? 5 : 8);
    switch (kind) {
      case 0: return nullptr;
      case 1: return Pick(2) == 1;
      case 2: return Int();
      // A whole number held as a double, to reach the floating branch without being refused.
      case 3: return static_cast<double>(Int() % 1000000);
      case 4: return Text();
      case 5: {
        json a = json::array();
        for (int i = Pick(5); i > 0; --i) a.push_back(Text());
        return a;
      }
      case 6: {
        json a = json::array();
        for (int i = Pick(5); i > 0; --i) a.push_back(Value(depth + 1));
        return a;
      }
      default: {
        json o = json::object();
        // A repeated name overwrites the earlier member, so the object may hold fewer members than
        // were drawn.
        for (int i = Pick(6); i > 0; --i) o[Text()] = Value(depth + 1);
        return o;
      }
    }
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  int64_t Int() {
    std::uniform_int_distribution<int64_t> d(-MaxSafeInteger, MaxSafeInteger);
    // About one draw in three is small, from -50 to 49; the rest span the whole accepted range.
    return Pick(3) == 0 ? Pick(100) - 50 : d(rng_);
  }

  std::string Text() {
    // Holds the code points on either side of the surrogate gap and the first supplementary one,
    // where byte order and UTF-16 order part. No surrogates are listed, so the text is always
    // valid UTF-8.
    static const char32_t kPool[] = {U'a', U'B', U'z', U'0', U' ', U'"', U'\\', U'/', 0x00, 0x08,
                                     0x1f, 0x7f, 0x80, 0xe9, 0x2028, 0xd7ff, 0xe000, 0xff61,
                                     0xfffd, 0x10000, 0x1f600, 0x10ffff};
    std::string s;
    for (int i = Pick(6); i > 0; --i) Append(&s, kPool[Pick(sizeof kPool / sizeof kPool[0])]);
    return s;
  }

  // Picks the byte count by range, then packs six bits into each trailing byte: 0xE9 becomes C3
  // A9. Surrogates are not rejected, so callers must not pass them.
  static void Append(std::string* s, char32_t c) {
    if (c < 0x80) {
      s->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      s->push_back(static_cast<char>(0xC0 | (c >> 6)));
      s->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      s->push_back(static_cast<char>(0xE0 | (c >> 12)));
      s->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      s->push_back(static_cast<char>(0xF0 | (c >> 18)));
      s->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      s->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  // Each draw advances this one generator, so adding or reordering draws changes every later tree.
  std::mt19937 rng_;
};

TEST(Canonical, RandomTreesRoundTrip) {
  TreeMaker maker(20261001);
  for (int i = 0; i < 2000; ++i) {
    json tree = maker.Value(0);
    auto first = Canonical(tree);
    ASSERT_TRUE(first) << first.error().message();
    json reparsed = json::parse(*first);
    // Holds although whole doubles come back as integers, because nlohmann compares numbers of
    // different kinds by value.
    EXPECT_EQ(reparsed, tree);
    auto second = Canonical(reparsed);
    ASSERT_TRUE(second);
    ASSERT_EQ(*second, *first);
    // Members appear in UTF-16 order: their canonical order is stable under re-sorting.
    if (reparsed.is_object()) {
      std::vector<std::string> names;
      for (const auto& [k, v] : reparsed.items()) names.push_back(k);
      std::sort(names.begin(), names.end(), utf16Less);
      size_t pos = 0;
      for (const auto& n : names) {
        auto quoted = Must(json(n)) + ":";
        // The search resumes after the previous hit, so a name that occurs only before its
        // predecessor is not found. Names are quoted by Canonical itself to match their escaped
        // form.
        size_t at = first->find(quoted, pos);
        ASSERT_NE(at, std::string::npos);
        pos = at + quoted.size();
      }
    }
  }
}

}  // namespace
}  // namespace vexa::ueu
