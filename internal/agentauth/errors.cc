#include "internal/agentauth/errors.h"

#include <array>
#include <chrono>
#include <cmath>
#include <memory>

namespace vexa::agentauth {

using base::Duration;
using base::Error;
using base::Time;

bool HTTPError::Permanent() const {
  return Status >= 400 && Status <= 499 && Status != 408 && Status != 421 && Status != 429;
}

Error MakeHTTPError(int64_t status, Duration retry) {
  return Error::WithKind("VEXA returned HTTP " + std::to_string(status),
                         std::make_shared<HTTPError>(status, retry));
}

Error MakeKeyRefreshNeeded(std::string reason) {
  std::string text = "VEXA encryption key refresh needed: " + reason;
  return Error::WithKind(std::move(text), std::make_shared<KeyRefreshNeeded>(std::move(reason)));
}

bool NeedsKeyRefresh(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (dynamic_cast<const KeyRefreshNeeded*>(e->kind()) != nullptr) return true;
    if (const auto* h = dynamic_cast<const HTTPError*>(e->kind()); h && h->Status == 421) return true;
  }
  return false;
}

Error MakeUntrustedResponse(std::string reason) {
  std::string text = "VEXA's response could not be verified (" + reason + "); nothing was changed";
  return Error::WithKind(std::move(text), std::make_shared<UntrustedResponse>(std::move(reason)));
}

Error MakePersistenceError(const Error& cause) {
  return Error::WithKind("cannot persist private identity: " + cause.message(),
                         std::make_shared<PersistenceError>(), &cause);
}

base::Result<Time> ParseTime(std::string_view text) {
  if (auto t = base::ParseRFC3339(text)) return t;
  std::string utc(text);
  utc += "Z";
  // A text that already carried a zone fails here as well, so only zone-less texts are read this way.
  return base::ParseRFC3339(utc);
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

base::Result<Time> Build(int year, int month, int day, int h, int m, int s) {
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return base::Fail("invalid HTTP date");
  int64_t days = sys_days{ymd}.time_since_epoch().count();
  int64_t secs = days * 86400 + h * 3600 + m * 60 + s;
  constexpr int64_t kMaxSecs = INT64_MAX / 1000000000 - 1;
  if (secs < -kMaxSecs || secs > kMaxSecs) return base::Fail("invalid HTTP date");
  return Time(Duration(secs * 1000000000));
}

}  // namespace

base::Result<Time> ParseHTTPDate(std::string_view value) {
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
  return base::Fail("invalid HTTP date");
}

namespace {

// A decimal number of seconds: optional sign, digits with an optional fraction (at least one digit).
bool ParseSeconds(std::string_view v, double* out) {
  size_t i = 0;
  bool neg = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
  double whole = 0;
  size_t digits = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
    whole = whole * 10 + (v[i++] - '0');
    ++digits;
  }
  if (i < v.size() && v[i] == '.') {
    ++i;
    double scale = 0.1;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      whole += (v[i++] - '0') * scale;
      scale /= 10;
      ++digits;
    }
  }
  if (digits == 0 || i != v.size()) return false;
  *out = neg ? -whole : whole;
  return true;
}

}  // namespace

Duration RetryAfter(std::string_view value, Time now) {
  constexpr Duration kMax = std::chrono::hours(1);
  double secs = 0;
  Duration wait{0};
  if (ParseSeconds(value, &secs)) {
    if (!(secs > 0)) return Duration(0);
    if (secs >= 3600) return kMax;
    wait = Duration(static_cast<int64_t>(std::llround(secs * 1e9)));
  } else if (auto t = ParseHTTPDate(value)) {
    if (*t <= now) return Duration(0);
    if (*t >= now + kMax) return kMax;
    wait = *t - now;
  }
  if (wait <= Duration(0)) return Duration(0);
  if (wait > kMax) return kMax;
  return wait;
}

Duration RetryAfter(std::string_view value) {
  return RetryAfter(value, base::SystemClock::Instance().Now());
}

}  // namespace vexa::agentauth
