#include "internal/base/time.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace vexa::base {

using namespace std::chrono;

Time SystemClock::Now() const { return time_point_cast<nanoseconds>(system_clock::now()); }

const SystemClock& SystemClock::Instance() {
  static const SystemClock c;
  return c;
}

namespace {

struct Parts {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

Parts Split(Time t) {
  auto ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  Parts p;
  p.year = static_cast<int>(ymd.year());
  p.month = static_cast<unsigned>(ymd.month());
  p.day = static_cast<unsigned>(ymd.day());
  p.hour = static_cast<unsigned>(rem / 3600);
  p.minute = static_cast<unsigned>(rem / 60 % 60);
  p.second = static_cast<unsigned>(rem % 60);
  p.nanos = frac;
  return p;
}

std::string Base(const Parts& p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(p.year),
                p.month, p.day, p.hour, p.minute, p.second);
  return buf;
}

bool Digits(std::string_view s, size_t pos, size_t n, int64_t* out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(Time t) {
  Parts p = Split(t);
  std::string s = Base(p);
  if (p.nanos != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(p.nanos));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    s += frac;
  }
  s += 'Z';
  return s;
}

std::string FormatRFC3339Millis(Time t) {
  Parts p = Split(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(p.nanos / 1000000));
  return Base(p) + buf + "Z";
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("invalid RFC 3339 time"); };
  int64_t y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || s[10] != 'T' || !Digits(s, 11, 2, &h) || s[13] != ':' ||
      !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &se)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    int64_t v = 0;
    Digits(s, start, n, &v);
    for (size_t i = n; i < 9; ++i) v *= 10;
    nanos = v;
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '+' ? 1 : -1;
    int64_t oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 59) return bad();
  year_month_day ymd{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)},
                     day{static_cast<unsigned>(d)}};
  if (d < 1 || !ymd.ok()) return bad();
  int64_t days = sys_days{ymd}.time_since_epoch().count();
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  // Instants are held as int64 nanoseconds since 1970 (years 1677 to 2262); refuse what does not fit
  // instead of overflowing.
  constexpr int64_t kMaxSecs = INT64_MAX / 1000000000 - 1;
  if (secs < -kMaxSecs || secs > kMaxSecs) return bad();
  return Time(Duration(secs * 1000000000 + nanos));
}

std::string FormatDuration(Duration d) {
  // Follows the familiar "72h3m0.5s" form: hours, minutes and seconds with a decimal fraction; durations
  // under a second use ms/µs/ns units.
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rem = v % unit;
    if (rem != 0) {
      std::string f;
      for (uint64_t p = unit / 10; p > 0; p /= 10) f += static_cast<char>('0' + rem / p % 10);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = frac(u, 1000) + "\xc2\xb5s";
  } else if (u < 1000000000) {
    out = frac(u, 1000000) + "ms";
  } else {
    uint64_t secs = u / 1000000000;
    uint64_t sub = u % 1000000000;
    uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
    std::string sec = frac(s * 1000000000 + sub, 1000000000) + "s";
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

// A small cursor over the date text; every reader consumes exactly what it matched.
struct Cursor {
  std::string_view s;
  bool ok = true;

  void Lit(std::string_view lit) {
    if (ok && s.substr(0, lit.size()) == lit) {
      s.remove_prefix(lit.size());
    } else {
      ok = false;
    }
  }
  int Num(size_t n) {
    if (!ok || s.size() < n) {
      ok = false;
      return 0;
    }
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  template <size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
      if (ok && s.substr(0, names[i].size()) == names[i]) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
  void Clock(int* h, int* m, int* sec) {
    *h = Num(2);
    Lit(":");
    *m = Num(2);
    Lit(":");
    *sec = Num(2);
  }
};

Result<Time> Build(int year, int month, int day, int h, int m, int s) {
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return Fail("invalid HTTP date");
  int64_t days = sys_days{ymd}.time_since_epoch().count();
  int64_t secs = days * 86400 + h * 3600 + m * 60 + s;
  constexpr int64_t kMaxSecs = INT64_MAX / 1000000000 - 1;
  if (secs < -kMaxSecs || secs > kMaxSecs) return Fail("invalid HTTP date");
  return Time(Duration(secs * 1000000000));
}

}  // namespace

Result<Time> ParseHTTPDate(std::string_view value) {
  int h = 0, mi = 0, s = 0;
  {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    Cursor c{value};
    c.Name(kDays);
    c.Lit(", ");
    int d = c.Num(2);
    c.Lit(" ");
    int mo = c.Name(kMonths);
    c.Lit(" ");
    int y = c.Num(4);
    c.Lit(" ");
    c.Clock(&h, &mi, &s);
    c.Lit(" GMT");
    if (c.ok && c.s.empty()) return Build(y, mo + 1, d, h, mi, s);
  }
  {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years 69..99 are 19xx, the rest 20xx.
    Cursor c{value};
    c.Name(kLongDays);
    c.Lit(", ");
    int d = c.Num(2);
    c.Lit("-");
    int mo = c.Name(kMonths);
    c.Lit("-");
    int y = c.Num(2);
    c.Lit(" ");
    c.Clock(&h, &mi, &s);
    c.Lit(" GMT");
    if (c.ok && c.s.empty()) return Build(y >= 69 ? 1900 + y : 2000 + y, mo + 1, d, h, mi, s);
  }
  {  // asctime: "Sun Nov  6 08:49:37 1994" (day padded with a space, or two digits)
    Cursor c{value};
    c.Name(kDays);
    c.Lit(" ");
    int mo = c.Name(kMonths);
    c.Lit(" ");
    int d = 0;
    if (c.ok && !c.s.empty() && c.s[0] == ' ') {
      c.Lit(" ");
      d = c.Num(1);
    } else {
      d = c.Num(2);
    }
    c.Lit(" ");
    c.Clock(&h, &mi, &s);
    c.Lit(" ");
    int y = c.Num(4);
    if (c.ok && c.s.empty()) return Build(y, mo + 1, d, h, mi, s);
  }
  return Fail("invalid HTTP date");
}

}  // namespace vexa::base
