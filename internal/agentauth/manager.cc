#include "internal/agentauth/manager.h"

#include <random>

#include "internal/agentauth/credential.h"
#include "internal/agentauth/errors.h"
#include "internal/base/file.h"
#include "internal/base/json.h"

namespace vexa::agentauth {

using base::Duration;
using base::Error;
using base::Fail;
using base::Result;
using base::Time;

Result<Identity> Open(const Store& store, const std::string& endpoint, const std::string& name) {
  auto loaded = store.Load();
  if (!loaded) {
    if (!base::IsNotExist(loaded.error())) return Fail(loaded.error());
    auto fresh = New(endpoint);
    if (!fresh) return Fail(fresh.error());
    fresh->Name = name;
    if (auto s = store.Save(*fresh); !s) return Fail(MakePersistenceError(s.error()));
    return fresh;
  }
  if (loaded->Endpoint != endpoint) return Fail("identity belongs to a different VEXA endpoint");
  if (!name.empty() && !loaded->Name.empty() && loaded->Name != name) {
    return Fail("identity belongs to a different agent name");
  }
  if (auto v = loaded->Validate(); !v) return Fail(v.error());
  // An identity that never enrolled and carries no name yet takes the name it is opened with, so that a
  // profile enrolment started without one (or begun by an earlier run that had none) can go ahead. A name
  // once saved is never changed here: its nonce may already be known to the service under that name.
  if (!name.empty() && loaded->Name.empty() && !loaded->Enrolled()) {
    Identity named = *loaded;
    named.Name = name;
    if (auto s = store.Save(named); !s) return Fail(MakePersistenceError(s.error()));
    return named;
  }
  return loaded;
}

Duration DefaultJitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> ms(0, 999);
  return std::chrono::milliseconds(ms(rng));
}

Manager::Manager(const Store& store, Identity identity, HttpClient& client, std::string user_agent,
                 CredentialSource credential, const base::Clock& clock, JitterSource jitter)
    : store_(store),
      client_(client),
      user_agent_(std::move(user_agent)),
      credential_(std::move(credential)),
      clock_(clock),
      jitter_(std::move(jitter)),
      state_(std::move(identity)) {}

Result<void> Manager::save(const Identity& next) {
  if (auto s = store_.Save(next); !s) return Fail(MakePersistenceError(s.error()));
  state_ = next;
  return {};
}

Error Manager::Block(const std::string& reason) {
  Identity next = state_;
  next.Blocked = reason;
  if (auto s = save(next); !s) return s.error();
  return Error(reason);
}

Result<void> Manager::Unblock() {
  if (state_.Blocked.empty()) return {};
  Identity next = state_;
  next.Blocked.clear();
  return save(next);
}

Readiness Manager::Ready(const base::Context& ctx, Time now) {
  const Identity& s = state_;
  bool enrolled = s.Enrolled();
  bool pending = !s.RenewalNonce.empty();
  if (!s.Blocked.empty()) return {false, std::nullopt};
  if (enrolled && !pending && !(now < s.ExpiresAt)) {
    return {false, Block("agent key expired; re-enrol with a new code")};
  }
  if (enrolled && !pending && now < s.RenewAt) {
    auto err = keepServerKey(ctx, now);
    if (!err) return {true, std::nullopt};
    return {state_.Server.Usable(now), err};
  }
  if (now < s.NextAttempt) return {enrolled && !pending, std::nullopt};
  if (enrolled) return renew(ctx, now);
  return enroll(ctx, now);
}

Readiness Manager::enroll(const base::Context& ctx, Time now) {
  auto credential = credential_ ? credential_() : Result<std::string>(Fail("no credential source"));
  if (!credential) {
    return retry(Error::Prefix("enrolment credential unavailable: ", credential.error()), now);
  }
  std::string profile = BootstrapProfile(*credential);
  if (!profile.empty()) {
    if (!state_.ProfileID.empty() && state_.ProfileID != profile) {
      return {false, Block("bootstrap key does not match the saved enrolment profile")};
    }
    if (state_.EnrollmentNonce.empty()) {
      Identity next = state_;
      next.ProfileID = profile;
      auto nonce = NewSecret();
      if (!nonce) return {false, nonce.error()};
      next.EnrollmentNonce = *nonce;
      if (auto s = save(next); !s) return {false, s.error()};
    }
  }
  auto enrolment = Enroll(ctx, client_, state_, *credential, user_agent_, now);
  if (!enrolment) return retry(enrolment.error(), now);
  Identity next = state_;
  if (auto a = next.Accept(enrolment->grant, state_.PrivateKey, now); !a) return retry(a.error(), now);
  next.Pin(enrolment->server_key);
  last_err_.clear();
  auto s = save(next);
  if (!s) return {true, s.error()};
  return {true, std::nullopt};
}

Readiness Manager::renew(const base::Context& ctx, Time now) {
  if (state_.RenewalNonce.empty()) {
    Identity next = state_;
    auto nonce = NewSecret();
    if (!nonce) return {false, nonce.error()};
    auto key = NewSecret();
    if (!key) return {false, key.error()};
    next.RenewalNonce = *nonce;
    next.RenewalKey = *key;
    if (auto s = save(next); !s) return {false, s.error()};
  }
  if (auto err = keepServerKey(ctx, now)) return retry(*err, now);
  GrantOutcome got = post(ctx, [&](const Identity& id) {
    return Renew(ctx, client_, id, user_agent_, clock_.Now());
  });
  if (!got.ok()) return retry(*got.error, now);
  Identity next = state_;
  if (auto a = next.Accept(got.grant, state_.RenewalKey, now); !a) return retry(a.error(), now);
  last_err_.clear();
  auto s = save(next);
  if (!s) return {true, s.error()};
  return {true, std::nullopt};
}

Error Manager::refusal(int status) const {
  const std::string wait = base::FormatDuration(RefusalBackoff);
  // A profile enrolment (the profile is saved before the first attempt) is refused for its name or for
  // its bootstrap key; an administrator acts differently on each, so each says what to do.
  const bool profile = !state_.Enrolled() && !state_.ProfileID.empty();
  if (profile && status == 409) {
    return Error("VEXA refused the agent name " + base::Quote(state_.Name) +
                 " (HTTP 409): an agent of that name is already enrolled in this enrolment profile; "
                 "revoke that agent at VEXA or enrol this Mac under another name; retrying in " + wait);
  }
  std::string advice =
      state_.Enrolled() ? "If this agent was revoked or its key expired, purge its state directory and enrol "
                          "again with a new code"
      : profile         ? "If the bootstrap key was revoked or expired, deploy a new one"
                        : "If the code was used, expired or revoked, save a new one";
  return Error("VEXA refused the credential request (HTTP " + std::to_string(status) + "); retrying in " + wait +
               ". " + advice);
}

Readiness Manager::retry(const Error& err_in, Time now) {
  Error err = err_in;
  int64_t exponent = std::min<int64_t>(state_.Failures + 1, kMaxFailures);
  if (exponent < 1) exponent = 1;
  Duration delay = std::chrono::seconds(int64_t{1} << exponent) + jitter_();
  if (const auto* h = base::As<HTTPError>(err)) {
    Duration retry_after = h->Retry;
    if (h->Permanent()) {
      delay = std::max(delay, RefusalBackoff);
      err = refusal(h->Status);
    }
    delay = std::max(delay, retry_after);
  }
  last_err_ = err.message();
  Identity next = state_;
  next.Failures = std::min<int64_t>(state_.Failures + 1, kMaxFailures);
  next.NextAttempt = now + delay;
  if (auto s = save(next); !s) return {false, s.error()};
  return {false, err};
}

Manager::Fetched Manager::fetchServerKey(const base::Context& ctx, Time now) {
  const ServerKey k = state_.Server;
  bool due = refresh_ || !k.Usable(now);
  if (!due && now < k.NotAfter - keyRefreshAhead) return {false, std::nullopt};
  Duration spacing = due ? keyFetchSpacing : keyAheadSpacing;
  if (!IsZero(last_fetch_) && now < last_fetch_ + spacing) {
    if (k.Usable(now)) return {false, std::nullopt};
    if (fetch_err_) return {false, fetch_err_};
    return {false, MakeKeyRefreshNeeded("waiting to fetch VEXA's key again")};
  }
  last_fetch_ = now;
  auto got = FetchServerKey(ctx, client_, state_.Endpoint, k.Identity, user_agent_, now);
  if (!got) {
    fetch_err_ = Error::Prefix("VEXA encryption key: ", got.error());
    last_err_ = fetch_err_->message();
    return {true, fetch_err_};
  }
  if (fetch_err_ && last_err_ == fetch_err_->message()) last_err_.clear();
  fetch_err_.reset();
  refresh_ = false;
  if (*got == k) return {true, std::nullopt};
  Identity next = state_;
  next.Pin(*got);
  if (auto s = save(next); !s) return {true, s.error()};
  return {true, std::nullopt};
}

std::optional<Error> Manager::keepServerKey(const base::Context& ctx, Time now) {
  return fetchServerKey(ctx, now).error;
}

GrantOutcome Manager::send(const base::Context& ctx,
                           const std::function<GrantOutcome(const Identity&)>& fn) {
  GrantOutcome first;
  for (int attempt = 0;; ++attempt) {
    GrantOutcome r = fn(state_);
    if (!(r.error && NeedsKeyRefresh(*r.error)) || attempt == 1) {
      if (!r.error && !r.response.ServerKey.empty() &&
          r.response.ServerKey != state_.Server.EncryptionKey) {
        refresh_ = true;
      }
      return r;
    }
    first = r;
    refresh_ = true;
    Fetched f = fetchServerKey(ctx, clock_.Now());
    if (f.error) {
      first.error = f.error;
      return first;
    }
    if (!f.fetched) return first;
  }
}

GrantOutcome Manager::post(const base::Context& ctx,
                           const std::function<GrantOutcome(const Identity&)>& fn) {
  return send(ctx, fn);
}

Outcome Manager::Post(const base::Context& ctx, const std::string& url, std::string_view operation,
                      std::string_view body) {
  GrantOutcome got = send(ctx, [&](const Identity& id) {
    Outcome o = agentauth::Post(ctx, client_, url, operation, body, id, user_agent_, clock_.Now());
    GrantOutcome g;
    g.response = std::move(o.response);
    g.error = std::move(o.error);
    return g;
  });
  Outcome out;
  out.response = std::move(got.response);
  out.error = std::move(got.error);
  return out;
}

}  // namespace vexa::agentauth
