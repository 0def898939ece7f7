// The identity manager: keeps the agent's identity current without an administrator. It enrols when
// the agent has no identity, keeps the pinned service encryption key fresh, renews the agent key before
// it expires, backs off after failures, blocks for good when only an administrator can help, and saves
// every change of identity before using it, so no step is lost across restarts.
//
// A delivery cycle builds one Manager, asks Ready once and posts every request through Post, which
// refreshes the service key and tries once more when the service says the key is stale. The clock and
// the back-off jitter are injectable so that tests fix time instead of sleeping.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/agentauth/enroll.h"
#include "internal/agentauth/exchange.h"
#include "internal/agentauth/http.h"
#include "internal/agentauth/identity.h"
#include "internal/agentauth/store.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace vexa::agentauth {

inline constexpr base::Duration RefusalBackoff = std::chrono::hours(1);
inline constexpr base::Duration keyRefreshAhead = std::chrono::hours(168);
inline constexpr base::Duration keyAheadSpacing = std::chrono::hours(1);
inline constexpr base::Duration keyFetchSpacing = std::chrono::minutes(1);
inline constexpr int64_t kMaxFailures = 8;

// Open loads the identity for `endpoint` from the store, or makes and saves a new one (with `name`)
// when none exists. A loaded identity must belong to this endpoint (and name, when both are set) and
// pass Validate; one that never enrolled and has no name yet takes `name` (saved).
base::Result<Identity> Open(const Store& store, const std::string& endpoint, const std::string& name);

using CredentialSource = std::function<base::Result<std::string>()>;
// A whole number of milliseconds from 0 to 999.
using JitterSource = std::function<base::Duration()>;

// DefaultJitter draws uniformly from 0 to 999 ms.
base::Duration DefaultJitter();

struct Readiness {
  bool ready = false;
  std::optional<base::Error> error;
};

class Manager {
 public:
  Manager(const Store& store, Identity identity, HttpClient& client, std::string user_agent,
          CredentialSource credential, const base::Clock& clock = base::SystemClock::Instance(),
          JitterSource jitter = DefaultJitter);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A copy of the current identity (always the last one saved).
  Identity identity() const { return state_; }
  // Ready brings the identity forward as far as it can now and says whether requests may be posted;
  // readiness and an error can come together.
  Readiness Ready(const base::Context& ctx, base::Time now);
  // Post: the signed, sealed POST for the current identity, with one retry after a key refresh.
  Outcome Post(const base::Context& ctx, const std::string& url, std::string_view operation,
               std::string_view body);
  // Block saves `reason` as the identity's block and returns an error with that text (or the save
  // error).
  base::Error Block(const std::string& reason);
  // Unblock clears a saved block; failures and back-off stay as they are.
  base::Result<void> Unblock();
  // The text of the last failure of enrolment, renewal or key fetch; empty after a success.
  std::string LastError() const { return last_err_; }

 private:
  base::Result<void> save(const Identity& next);
  Readiness enroll(const base::Context& ctx, base::Time now);
  Readiness renew(const base::Context& ctx, base::Time now);
  Readiness retry(const base::Error& err, base::Time now);
  // The error that replaces a permanent refusal of enrolment or renewal: what was refused and what an
  // administrator can do about it.
  base::Error refusal(int status) const;
  struct Fetched {
    bool fetched = false;
    std::optional<base::Error> error;
  };
  Fetched fetchServerKey(const base::Context& ctx, base::Time now);
  std::optional<base::Error> keepServerKey(const base::Context& ctx, base::Time now);
  GrantOutcome send(const base::Context& ctx, const std::function<GrantOutcome(const Identity&)>& fn);
  GrantOutcome post(const base::Context& ctx, const std::function<GrantOutcome(const Identity&)>& fn);

  const Store& store_;
  HttpClient& client_;
  std::string user_agent_;
  CredentialSource credential_;
  const base::Clock& clock_;
  JitterSource jitter_;
  Identity state_;
  bool refresh_ = false;
  base::Time last_fetch_ = kZeroTime;
  std::optional<base::Error> fetch_err_;
  std::string last_err_;
};

}  // namespace vexa::agentauth
