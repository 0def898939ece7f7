#include "internal/base/context.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "internal/base/pipe.h"

namespace vexa::base {

struct Context::State {
  std::shared_ptr<State> parent;
  std::atomic<bool> cancelled{false};
  bool cancellable = false;
  int rfd = -1;
  int wfd = -1;
  std::optional<MonoClock::time_point> deadline;  // effective: min over the chain

  ~State() {
    if (rfd >= 0) ::close(rfd);
    if (wfd >= 0) ::close(wfd);
  }

  void Signal() {
    cancelled.store(true);
    if (wfd >= 0) {
      char b = 1;
      ssize_t r;
      do {
        r = ::write(wfd, &b, 1);
      } while (r < 0 && errno == EINTR);
    }
  }
};

const Error& Canceled() {
  static const Error e("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

namespace {

std::shared_ptr<Context::State> NewCancellable(std::shared_ptr<Context::State> parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = std::move(parent);
  s->cancellable = true;
  int p[2];
  if (OpenPipe(p, /*nonblocking=*/true)) {
    s->rfd = p[0];
    s->wfd = p[1];
  }
  if (s->parent) s->deadline = s->parent->deadline;
  return s;
}

}  // namespace

Context::Context() = default;

Context Context::WithCancel() const { return Context(NewCancellable(state_)); }

Context Context::WithDeadline(MonoClock::time_point deadline) const {
  auto s = NewCancellable(state_);
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  return Context(std::move(s));
}

Context Context::WithTimeout(MonoClock::duration timeout) const {
  return WithDeadline(MonoClock::now() + timeout);
}

Context Context::WithTimeLimit(MonoClock::duration limit) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  const auto deadline = MonoClock::now() + limit;
  s->deadline = state_ && state_->deadline && *state_->deadline < deadline ? *state_->deadline : deadline;
  return Context(std::move(s));
}

void Context::Cancel() const {
  if (state_ && state_->cancellable) state_->Signal();
}

std::optional<Error> Context::Err() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->cancelled.load()) return Canceled();
  }
  if (state_ && state_->deadline && MonoClock::now() >= *state_->deadline) return DeadlineExceeded();
  return std::nullopt;
}

bool Context::Done() const { return Err().has_value(); }

std::optional<MonoClock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<MonoClock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto now = MonoClock::now();
  return *d > now ? *d - now : MonoClock::duration::zero();
}

std::vector<int> Context::WakeFds() const {
  std::vector<int> fds;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->rfd >= 0) fds.push_back(s->rfd);
  }
  return fds;
}

Result<int> Context::Poll(std::vector<pollfd>& fds, std::optional<MonoClock::duration> limit) const {
  const auto start = MonoClock::now();
  std::vector<int> wake = WakeFds();
  std::vector<pollfd> all;
  for (;;) {
    if (auto e = Err()) return Fail(*e);
    std::optional<MonoClock::duration> wait = Remaining();
    if (limit) {
      auto left = *limit - (MonoClock::now() - start);
      if (left <= MonoClock::duration::zero()) return 0;
      if (!wait || left < *wait) wait = left;
    }
    int timeout_ms = -1;
    if (wait) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
      timeout_ms = static_cast<int>(std::min<long long>(ms, 1 << 30));
    }
    all.assign(fds.begin(), fds.end());
    for (int w : wake) all.push_back(pollfd{w, POLLIN, 0});
    int r = ::poll(all.data(), all.size(), timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("poll", errno));
    }
    int ready = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = all[i].revents;
      if (all[i].revents != 0) ++ready;
    }
    if (ready > 0) return ready;
    // Otherwise a wake descriptor fired or a time limit passed: loop to re-check both.
  }
}

Result<void> Context::Sleep(MonoClock::duration d) const {
  std::vector<pollfd> none;
  auto r = Poll(none, d);
  if (!r) return Fail(r.error());
  return {};
}

namespace {

std::shared_ptr<Context::State>& InterruptState() {
  static std::shared_ptr<Context::State> s = NewCancellable(nullptr);
  return s;
}

Context::State* g_interrupt = nullptr;

extern "C" void OnSigint(int) {
  int saved = errno;
  if (g_interrupt != nullptr) g_interrupt->Signal();
  errno = saved;
}

}  // namespace

Context InterruptContext() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_interrupt = InterruptState().get();
    struct sigaction sa {};
    sa.sa_handler = OnSigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
  });
  return Context(InterruptState());
}

}  // namespace vexa::base
