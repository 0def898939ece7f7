// Wall-clock instants, the injectable clock, RFC 3339 text and HTTP dates.
//
// Instants are UTC with nanosecond resolution. Code that needs "now" either takes it as a parameter or
// asks a Clock, so that tests can fix time instead of sleeping. Formatting always writes UTC with "Z".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vexa::base {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The system's wall clock.
class SystemClock : public Clock {
 public:
  Time Now() const override;
  static const SystemClock& Instance();
};

// Nanoseconds since the Unix epoch (negative before it).
inline int64_t UnixNano(Time t) { return t.time_since_epoch().count(); }
inline Time FromUnixNano(int64_t ns) { return Time(Duration(ns)); }

// "2006-01-02T15:04:05.999999999Z": the fraction has up to nine digits without trailing zeros and is
// left out (with its point) when zero.
std::string FormatRFC3339Nano(Time t);
// "2006-01-02T15:04:05.000Z": exactly three fractional digits (truncated, not rounded).
std::string FormatRFC3339Millis(Time t);

// Parses RFC 3339 ("T" separator, optional fraction of 1 to 9 digits, "Z" or a ±hh:mm offset) into
// an instant. Calendar ranges are checked (month, day of month with leap years, hour < 24, minute and
// second < 60, offset hours < 24). Years 0000..9999.
Result<Time> ParseRFC3339(std::string_view s);

// Parses an HTTP date in any of the three forms HTTP/1.1 recipients accept: IMF-fixdate ("Sun, 06 Nov
// 1994 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years 69..99 are 19xx, the
// rest 20xx) and asctime ("Sun Nov  6 08:49:37 1994"). Calendar ranges are checked; the day's name is
// not compared with the date. Error: "invalid HTTP date".
Result<Time> ParseHTTPDate(std::string_view s);

// Duration text in hours, minutes and seconds with a decimal fraction: "1h0m0s", "30s", "1.5s", "250ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace vexa::base
