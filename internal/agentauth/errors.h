// The error kinds of the agent's service protocol, and the two readers of what the service sends about
// time: its timestamps (ParseTime) and its "Retry-After" header (RetryAfter).
//
// Callers tell refusals apart by kind, looking through every level of wrapping with base::As:
//
//   if (const auto* h = base::As<HTTPError>(err); h && h->Permanent()) { ... wait an hour ... }
//   if (NeedsKeyRefresh(err)) { ... fetch the service key again ... }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace vexa::agentauth {

// HTTPError: the service refused a request with `Status`, asking to wait `Retry` (0 when it did not ask).
// Text: "VEXA returned HTTP <status>".
struct HTTPError : base::ErrorKind {
  HTTPError(int64_t status, base::Duration retry) : Status(status), Retry(retry) {}
  int64_t Status;
  base::Duration Retry;
  // A refusal that repeating the same request will not change: 4xx other than 408, 421 and 429.
  bool Permanent() const;
};
base::Error MakeHTTPError(int64_t status, base::Duration retry);

// KeyRefreshNeeded: no usable service encryption key is held; the service key must be fetched.
// Text: "VEXA encryption key refresh needed: <reason>".
struct KeyRefreshNeeded : base::ErrorKind {
  explicit KeyRefreshNeeded(std::string reason) : Reason(std::move(reason)) {}
  std::string Reason;
};
base::Error MakeKeyRefreshNeeded(std::string reason);

// NeedsKeyRefresh: `err` is or wraps a KeyRefreshNeeded, or an HTTPError with status 421.
bool NeedsKeyRefresh(const base::Error& err);

// UntrustedResponse: an answer to a sealed request that could not be verified; nothing of it was used.
// Text: "VEXA's response could not be verified (<reason>); nothing was changed".
struct UntrustedResponse : base::ErrorKind {
  explicit UntrustedResponse(std::string reason) : Reason(std::move(reason)) {}
  std::string Reason;
};
base::Error MakeUntrustedResponse(std::string reason);

// PersistenceError: the identity could not be saved; it wraps the store's error as its cause.
// Text: "cannot persist private identity: <cause>".
struct PersistenceError : base::ErrorKind {};
base::Error MakePersistenceError(const base::Error& cause);

// ParseTime reads an instant sent by the service: RFC 3339 with optional fraction and zone; without a
// zone the text is taken as UTC. The error is that of the zone-less reading.
base::Result<base::Time> ParseTime(std::string_view text);

// RetryAfter turns a "Retry-After" value into a wait: a decimal number of seconds (sign and fraction
// allowed) or an HTTP date (IMF-fixdate, RFC 850 or asctime form) measured from `now`. Anything else
// is 0. The result is bounded to 0 .. 1 hour. Dates are read by base::ParseHTTPDate.
base::Duration RetryAfter(std::string_view value, base::Time now);
base::Duration RetryAfter(std::string_view value);

}  // namespace vexa::agentauth
