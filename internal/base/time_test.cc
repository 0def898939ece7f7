#include "internal/base/time.h"

#include <gtest/gtest.h>

namespace vexa::base {
namespace {

TEST(Time, FormatTrimsFractionAndRoundTrips) {
  struct Case {
    int64_t ns;
    const char* nano;
    const char* millis;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {1'700'000'000'120'000'000, "2023-11-14T22:13:20.12Z", "2023-11-14T22:13:20.120Z"},
      {1'700'000'000'000'000'001, "2023-11-14T22:13:20.000000001Z", "2023-11-14T22:13:20.000Z"},
      {-1, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    Time t = FromUnixNano(c.ns);
    EXPECT_EQ(FormatRFC3339Nano(t), c.nano);
    EXPECT_EQ(FormatRFC3339Millis(t), c.millis);
    auto back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back) << c.nano;
    EXPECT_EQ(UnixNano(*back), c.ns);
  }
}

TEST(Time, ParseChecksCalendarAndForm) {
  EXPECT_TRUE(ParseRFC3339("2024-02-29T23:59:59Z"));
  EXPECT_EQ(UnixNano(*ParseRFC3339("2024-01-01T01:00:00+01:00")),
            UnixNano(*ParseRFC3339("2024-01-01T00:00:00Z")));
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z",
                          "2024-01-01T00:60:00Z", "2024-01-01T00:00:60Z", "2024-01-01 00:00:00Z",
                          "2024-01-01T00:00:00", "2024-01-01T00:00:00.Z",
                          "2024-01-01T00:00:00.1234567891Z", "2024-01-01T00:00:00Zx",
                          "2024-01-01T00:00:00+24:00", "2024-1-01T00:00:00Z", "",
                          "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(Time, HTTPDateInItsThreeForms) {
  const int64_t want = UnixNano(*ParseRFC3339("1994-11-06T08:49:37Z"));
  for (const char* good : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "Sun Nov 06 08:49:37 1994"}) {
    auto t = ParseHTTPDate(good);
    ASSERT_TRUE(t) << good;
    EXPECT_EQ(UnixNano(*t), want) << good;
  }
  // Two-digit years of the old form: 69..99 are 19xx, the rest 20xx.
  EXPECT_EQ(FormatRFC3339Nano(*ParseHTTPDate("Thursday, 01-Jan-68 00:00:00 GMT")), "2068-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(*ParseHTTPDate("Wednesday, 01-Jan-69 00:00:00 GMT")), "1969-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(*ParseHTTPDate("Thu, 29 Feb 2024 23:59:59 GMT")), "2024-02-29T23:59:59Z");
  for (const char* bad : {"", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                          "Sun, 06 Nov 1994 08:60:37 GMT", "Sun, 06 Nov 1994 08:49:60 GMT",
                          "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37 GMT ",
                          "Sun, 6 Nov 1994 08:49:37 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Noe 1994 08:49:37 GMT", "Sun, 06 Nov 94 08:49:37 GMT",
                          "Sun, 00 Nov 1994 08:49:37 GMT", "Sun Nov  6 08:49:37 94", "1994-11-06T08:49:37Z"}) {
    auto t = ParseHTTPDate(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().message(), "invalid HTTP date") << bad;
  }
}

TEST(Time, DurationText) {
  using namespace std::chrono;
  EXPECT_EQ(FormatDuration(hours(1)), "1h0m0s");
  EXPECT_EQ(FormatDuration(seconds(30)), "30s");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(minutes(5) + seconds(3)), "5m3s");
  EXPECT_EQ(FormatDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(Duration(0)), "0s");
}

}  // namespace
}  // namespace vexa::base
