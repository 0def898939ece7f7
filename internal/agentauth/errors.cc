#include "internal/agentauth/errors.h"

#include <chrono>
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
    // Rounded to the nearest nanosecond (secs is positive and below an hour, so adding a half is exact).
    wait = Duration(static_cast<int64_t>(secs * 1e9 + 0.5));
  } else if (auto t = base::ParseHTTPDate(value)) {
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
