#include "internal/ueu/convert.h"

#include <gtest/gtest.h>

namespace vexa::ueu {
namespace {

using nlohmann::json;

struct ValueCase {
  std::string type;
  std::string text;
  std::optional<json> want;  // nullopt: refused
};

TEST(ConvertValue, ByType) {
  const std::string s1024(1024, 's');
  const std::string item256(256, 'i');
  std::string items64, items65;
  for (int i = 0; i < 64; ++i) items64 += "x,";
  items65 = items64 + "y";
  const ValueCase cases[] = {
      // string: unchanged, white space kept, at most 1024 bytes of valid UTF-8
      {"string", " padded ", json(" padded ")},
      {"string", s1024, json(s1024)},
      {"string", s1024 + "s", std::nullopt},
      {"string", "bad\xff", std::nullopt},
      // boolean: trimmed (Unicode white space) and lower-cased
      {"boolean", " TRUE ", json(true)},
      {"boolean", "\xc2\xa0" "False\xe3\x80\x80", json(false)},  // NBSP, ideographic space
      {"boolean", "1", std::nullopt},
      {"boolean", "yes", std::nullopt},
      {"boolean", "tru e", std::nullopt},
      // integer
      {"integer", " 42 ", json(42)},
      {"integer", "+7", json(7)},
      {"integer", "-0042", json(-42)},
      {"integer", "\t9007199254740991\n", json(int64_t{9007199254740991})},
      {"integer", "-9007199254740991", json(int64_t{-9007199254740991})},
      {"integer", "9007199254740992", std::nullopt},
      {"integer", "99999999999999999999999", std::nullopt},
      {"integer", "4.2", std::nullopt},
      {"integer", "1e3", std::nullopt},
      {"integer", "", std::nullopt},
      {"integer", "-", std::nullopt},
      {"integer", "0x10", std::nullopt},
      {"integer", "1 2", std::nullopt},
      // timestamp: RFC 3339, stored as written
      {"timestamp", "2026-10-01T12:00:00Z", json("2026-10-01T12:00:00Z")},
      {"timestamp", "2026-10-01T14:00:00.123456789+02:00", json("2026-10-01T14:00:00.123456789+02:00")},
      {"timestamp", "2024-02-29T23:59:59-23:59", json("2024-02-29T23:59:59-23:59")},
      {"timestamp", "2026-10-01 12:00:00Z", std::nullopt},
      {"timestamp", "2026-10-01t12:00:00Z", std::nullopt},
      {"timestamp", "2026-10-01T12:00:00", std::nullopt},
      {"timestamp", "2026-10-01T12:00:00z", std::nullopt},
      {"timestamp", "2025-02-29T00:00:00Z", std::nullopt},
      {"timestamp", "2026-13-01T00:00:00Z", std::nullopt},
      {"timestamp", "2026-04-31T00:00:00Z", std::nullopt},
      {"timestamp", "2026-10-01T24:00:00Z", std::nullopt},
      {"timestamp", "2026-10-01T12:60:00Z", std::nullopt},
      {"timestamp", "2026-10-01T12:00:60Z", std::nullopt},
      {"timestamp", "2026-10-01T12:00:00.Z", std::nullopt},
      {"timestamp", "2026-10-01T12:00:00+24:00", std::nullopt},
      {"timestamp", "2026-10-01T12:00:00+0200", std::nullopt},
      {"timestamp", " 2026-10-01T12:00:00Z", std::nullopt},
      {"timestamp", "2026-10-01T12:00:00." + std::string(44, '1') + "Z", std::nullopt},  // 65 bytes
      {"timestamp", "2026-10-01T12:00:00." + std::string(43, '1') + "Z",
       json("2026-10-01T12:00:00." + std::string(43, '1') + "Z")},  // 64 bytes
      // string_list
      {"string_list", "a, b,, c ", json::array({"a", "b", "c"})},
      {"string_list", " , ,, ", json::array()},
      {"string_list", "", json::array()},
      {"string_list", items64, json(std::vector<std::string>(64, "x"))},
      {"string_list", items65, std::nullopt},
      {"string_list", item256 + ",b", json::array({item256, "b"})},
      {"string_list", item256 + "i,b", std::nullopt},
      {"string_list", "a,\xff", std::nullopt},
      // unknown type
      {"float", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = convertValue(c.type, c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.type << " " << c.text;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.type << " " << c.text;
    }
  }
}

const EventType& Disk() {
  static const Catalogue cat = VEXA();
  return *cat.Find("endpoint.disk_encryption.observed");
}

TEST(Convert, DiskEncryptionFacts) {
  const EventType& et = Disk();
  auto c = Convert(et.Facts, et.AdditionalFacts, et.Prohibited,
                   {{"enabled", " TRUE "}, {"encrypted", "1"}, {"encryption_percentage", " 42 "},
                    {"coverage", " full "}, {"vendor_note", "x"}});
  EXPECT_EQ(c.Fields, json({{"enabled", true},
                            {"encryption_percentage", 42},
                            {"coverage", " full "},
                            {"vendor_note", "x"}}));
  EXPECT_EQ(c.Rejections, (std::vector<Rejection>{{"encrypted", "invalid_boolean"}}));
}

TEST(Convert, RejectionReasonsInByteOrder) {
  const EventType& et = Disk();
  auto c = Convert(et.Facts, et.AdditionalFacts, {"passphrase", "enabled"},
                   {{"passphrase", "secret"},
                    {"enabled", "true"},             // prohibited although declared
                    {"Enabled", "true"},             // capital letter
                    {"protection_status", "4.2"},
                    {"conversion_status", "9007199254740992"},
                    {"extra note", "x"},             // blank in the name
                    {"recovery_key", ""},            // empty: dropped silently
                    {"Bad Name", ""},                // empty: dropped even when malformed
                    {"undeclared_but_bad", "\xff"}});
  EXPECT_TRUE(c.Fields.empty());
  EXPECT_EQ(c.Rejections, (std::vector<Rejection>{{"Enabled", "invalid_name"},
                                                  {"conversion_status", "invalid_integer"},
                                                  {"enabled", "prohibited"},
                                                  {"extra note", "invalid_name"},
                                                  {"passphrase", "prohibited"},
                                                  {"protection_status", "invalid_integer"},
                                                  {"undeclared_but_bad", "invalid_string"}}));
}

TEST(Convert, UndeclaredUnderReject) {
  const Catalogue cat = VEXA();
  const EventType& et = *cat.Find("endpoint.session_inventory.observed");
  auto c = Convert(et.Facts, et.AdditionalFacts, et.Prohibited,
                   {{"graphical_session_count", "2"}, {"graphical_sessions", "alice"}, {"seat", "0"}});
  EXPECT_EQ(c.Fields, json({{"graphical_session_count", 2}}));
  EXPECT_EQ(c.Rejections, (std::vector<Rejection>{{"graphical_sessions", "prohibited"},
                                                  {"seat", "undeclared"}}));
  // An absent policy refuses like "reject".
  auto absent = Convert({}, "", {}, {{"x", "1"}});
  EXPECT_EQ(absent.Rejections, (std::vector<Rejection>{{"x", "undeclared"}}));
}

TEST(Convert, KeepsTheFortyEightSmallestNames) {
  std::map<std::string, std::string> values;
  for (int i = 0; i < 49; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "f%02d", i);
    values[name] = std::string("v");
  }
  values["f50"] = std::string(1, '\xff');  // a bad value is reported as such even when the map is full
  auto c = Convert({}, "scalar_string", {}, values);
  EXPECT_EQ(c.Fields.size(), 48u);
  EXPECT_TRUE(c.Fields.contains("f47"));
  EXPECT_FALSE(c.Fields.contains("f48"));
  EXPECT_EQ(c.Rejections, (std::vector<Rejection>{{"f48", "too_many_fields"},
                                                  {"f50", "invalid_string"}}));
}

}  // namespace
}  // namespace vexa::ueu
