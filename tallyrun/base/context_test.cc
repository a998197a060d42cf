#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/deadline.h"
#include "base/timer.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  const Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelEndsChildrenButNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(Is(child.Err(), kCanceled));
  EXPECT_TRUE(grandchild.WaitFor(1s));
  EXPECT_FALSE(parent.Done());
  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_EQ(child.Err(), kCanceled);
  cancel_grandchild();
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  ctx.Wait();
  EXPECT_EQ(ctx.Err(), kDeadlineExceeded);
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  EXPECT_EQ(child.Err(), kDeadlineExceeded);  // parent already ended
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  cancel();
  EXPECT_EQ(ctx.Err(), kDeadlineExceeded);  // first end wins
}

TEST(Context, OnDoneRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0}, removed{0};
  ctx.OnDone([&] { ++ran; });
  const uint64_t h = ctx.OnDone([&] { ++removed; });
  EXPECT_TRUE(ctx.RemoveOnDone(h));
  std::thread t([&cancel = cancel] { cancel(); });
  t.join();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  ctx.OnDone([&] { ++ran; });  // already ended: runs at once
  EXPECT_EQ(ran.load(), 2);
}

TEST(Context, CancelCauseReachesChildrenAndKeepsErr) {
  const Error why = New("poller gave up");
  auto [parent, cancel] = WithCancelCause(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_FALSE(Cause(parent));
  cancel(why);
  cancel(New("second cause is ignored"));
  EXPECT_EQ(parent.Err(), kCanceled);
  EXPECT_EQ(Cause(parent), why);
  EXPECT_EQ(child.Err(), kCanceled);
  EXPECT_EQ(Cause(child), why);

  auto [plain, cancel_plain] = WithCancelCause(Context::Background());
  cancel_plain(Error());
  EXPECT_EQ(Cause(plain), kCanceled);
  auto [timed, stop] = WithTimeout(Context::Background(), 1ms);
  timed.Wait();
  EXPECT_EQ(Cause(timed), kDeadlineExceeded);
  EXPECT_FALSE(Cause(Context::Background()));
}

TEST(Timer, StopAndReset) {
  std::atomic<int> fired{0};
  Timer t = Timer::AfterFunc(1h, [&] { ++fired; });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(t.Reset(1ms));
  auto [done, signal] = WithCancel(Context::Background());
  Timer t2 = Timer::AfterFunc(1ms, [&fired, signal = signal] {
    ++fired;
    signal();
  });
  EXPECT_TRUE(done.WaitFor(5s));
  EXPECT_FALSE(t2.Stop());
  EXPECT_GE(fired.load(), 1);
}

// A timeout past what the clock can hold is no deadline: adding it plainly
// overflowed into the past, so every wait ended at once.
TEST(Context, FarTimeoutsMeanNoDeadline) {
  constexpr auto kFar = std::chrono::nanoseconds::max();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(DeadlineAfter<Clock>(now, kFar), Clock::time_point::max());
  EXPECT_EQ(DeadlineAfter<Clock>(now, 1s), now + 1s);
  EXPECT_EQ(DeadlineAfter<Clock>(now, -1s), now - 1s);

  auto [far, cancel] = WithTimeout(Context::Background(), kFar);
  EXPECT_FALSE(far.Deadline().has_value());
  EXPECT_FALSE(far.Err());
  // A far wait ends by the cancel, not at once with a timeout.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  EXPECT_TRUE(far.WaitFor(kFar));
  canceller.join();
  EXPECT_EQ(far.Err(), kCanceled);

  std::atomic<int> fired{0};
  Timer never = Timer::AfterFunc(kFar, [&] { ++fired; });
  auto [done, signal] = WithCancel(Context::Background());
  Timer after = Timer::AfterFunc(20ms, [signal = signal] { signal(); });
  EXPECT_TRUE(done.WaitFor(5s));
  EXPECT_EQ(fired.load(), 0);
  EXPECT_TRUE(never.Stop());
}

}  // namespace
}  // namespace base
