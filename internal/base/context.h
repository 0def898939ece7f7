// Context: cancellation and deadlines for every operation that waits.
//
// A Context is a cheap handle on a chain of cancellation states. A child inherits its parent's
// cancellation and the earlier of the two deadlines. An operation that waits (a child process, a network
// exchange, the service loop's pause) polls the context's wake descriptors together with its own, so a
// Cancel() or a SIGINT wakes it at once, and it bounds its poll by Remaining().
//
// InterruptContext() returns the process's SIGINT context: after the first call SIGINT no longer ends the
// process; every SIGINT cancels that context through a self-pipe.
#pragma once

#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace vexa::base {

using MonoClock = std::chrono::steady_clock;

// The sentinels a finished context reports; test with Is(err, Canceled()).
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context();

  // A child that ends when this one ends or when Cancel() is called on it (or on a copy of it).
  Context WithCancel() const;
  // A child with the given deadline (the earlier of it and this context's deadline applies); it can
  // also be cancelled.
  Context WithDeadline(MonoClock::time_point deadline) const;
  Context WithTimeout(MonoClock::duration timeout) const;
  // A child that ends when this one ends or `limit` has passed, and that cannot be cancelled by itself
  // (Cancel() on it does nothing). It needs no wake-up descriptor of its own, which makes it the cheap
  // form for a time limit on one piece of work that nobody else ends early.
  Context WithTimeLimit(MonoClock::duration limit) const;

  // Cancels this context and its descendants; does nothing to a background context.
  void Cancel() const;

  bool Done() const;
  // nullopt while the context is live; otherwise Canceled() or DeadlineExceeded().
  std::optional<Error> Err() const;
  std::optional<MonoClock::time_point> Deadline() const;
  // Time left until the deadline (zero when passed), or nullopt without a deadline.
  std::optional<MonoClock::duration> Remaining() const;

  // Descriptors that become readable when a context in the chain is cancelled.
  std::vector<int> WakeFds() const;

  // Sleep for `d` or until the context ends; returns the context's error if it ended first.
  Result<void> Sleep(MonoClock::duration d) const;

  // Polls `fds` until one is ready, `limit` passes (when given) or the context ends. Returns the number of
  // ready descriptors (0 when `limit` passed) or the context's error. EINTR is retried.
  Result<int> Poll(std::vector<pollfd>& fds,
                   std::optional<MonoClock::duration> limit = std::nullopt) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  friend Context InterruptContext();
};

// The process-wide context that SIGINT cancels. Installs the handler on first use.
Context InterruptContext();

}  // namespace vexa::base
