#include "internal/base/context.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace vexa::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline());
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
}

TEST(Context, CancelReachesChildrenNotParents) {
  Context parent = Context().WithCancel();
  Context child = parent.WithTimeout(1h);
  Context grandchild = child.WithCancel();
  grandchild.Cancel();
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(Is(*child.Err(), Canceled()));
  EXPECT_TRUE(grandchild.Done());
}

TEST(Context, ChildKeepsEarlierDeadline) {
  Context parent = Context().WithTimeout(10ms);
  Context child = parent.WithTimeout(1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto r = child.Sleep(1h);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), DeadlineExceeded()));
}

TEST(Context, TimeLimitEndsWithItsParentButCannotBeCancelledItself) {
  Context parent = Context().WithCancel();
  const auto before = MonoClock::now();
  Context limited = parent.WithTimeLimit(1h);
  ASSERT_TRUE(limited.Deadline());
  EXPECT_GE(*limited.Deadline(), before + 1h);
  EXPECT_LE(*limited.Deadline(), MonoClock::now() + 1h);
  // No wake-up descriptor of its own: a poll on it wakes through its parent's.
  EXPECT_EQ(limited.WakeFds(), parent.WakeFds());
  limited.Cancel();
  EXPECT_FALSE(limited.Done());
  parent.Cancel();
  auto r = limited.Sleep(1h);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), Canceled()));

  // An earlier deadline of the parent stays; a limit already passed ends it at once.
  Context soon = Context().WithTimeout(1min);
  EXPECT_EQ(soon.WithTimeLimit(1h).Deadline(), soon.Deadline());
  auto passed = Context().WithTimeLimit(MonoClock::duration::zero()).Err();
  ASSERT_TRUE(passed);
  EXPECT_TRUE(Is(*passed, DeadlineExceeded()));
}

TEST(Context, CancelFromAnotherThreadWakesPoll) {
  Context ctx = Context().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto r = ctx.Sleep(1h);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), Canceled()));
}

TEST(Context, SigintCancelsInterruptContextAndDoesNotKill) {
  Context ctx = InterruptContext();
  Context child = ctx.WithTimeout(1h);
  EXPECT_FALSE(child.Done());
  ::raise(SIGINT);
  ::raise(SIGINT);
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(child.Sleep(1h));
}

}  // namespace
}  // namespace vexa::base
