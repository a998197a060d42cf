#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "hdcore/async_mutex.h"
#include "hdcore/async_wait_group.h"
#include "hdcore/logging.h"
#include "hdcore/pending_op.h"
#include "hdcore/timer_pool.h"

namespace hdcore {
namespace {

class LineLogger : public CoreLogger {
 public:
  base::Error Log(LogLevel, int, std::string_view format, fmt::format_args args) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(fmt::vformat(format, args));
    return base::Error();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(AsyncMutexTest, HandsOverInsideRelease) {
  AsyncMutex m;
  AsyncMutex::Unlock first_unlock;
  bool first = false, second = false;
  m.Lock([&](AsyncMutex::Unlock u) {
    first = true;
    first_unlock = u;
  });
  EXPECT_TRUE(first) << "a free mutex runs the callback before Lock returns";
  AsyncMutex::Unlock second_unlock;
  m.Lock([&](AsyncMutex::Unlock u) {
    second = true;
    second_unlock = u;
  });
  EXPECT_FALSE(second);
  first_unlock();
  EXPECT_TRUE(second);
  second_unlock();
}

TEST(AsyncMutexTest, StaleReleaseOnlyLogs) {
  LineLogger logger;
  SetLogger(&logger);
  AsyncMutex m;
  AsyncMutex::Unlock a, b;
  m.Lock([&](AsyncMutex::Unlock u) { a = u; });
  m.Lock([&](AsyncMutex::Unlock u) { b = u; });
  a();
  a();  // the lock has passed to the waiter: nothing changes
  bool third = false;
  AsyncMutex::Unlock c;
  m.Lock([&](AsyncMutex::Unlock u) {
    third = true;
    c = u;
  });
  EXPECT_FALSE(third) << "the second holder still has it";
  b();
  EXPECT_TRUE(third);
  c();
  c();  // free: the stale code logs again
  SetLogger(nullptr);
  ASSERT_EQ(logger.lines.size(), 2u);
  EXPECT_EQ(logger.lines[0], "unexpected unlock code for asyncMutex unlock");
}

TEST(AsyncMutexTest, LockSyncAcrossThreads) {
  AsyncMutex m;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        m.LockSync();
        ++counter;
        m.UnlockSync();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 800);
}

TEST(AsyncWaitGroupTest, WaitAndDone) {
  AsyncWaitGroup wg;
  int ran = 0;
  wg.Wait([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  wg.Add(1);
  wg.Wait([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(wg.IsEmpty());
  wg.Done();
  EXPECT_EQ(ran, 2);
  EXPECT_TRUE(wg.IsEmpty());
}

TEST(AsyncWaitGroupTest, NegativeCount) {
  AsyncWaitGroup wg;
  wg.Add(-1);
  bool ran = false;
  wg.Wait([&] { ran = true; });
  EXPECT_FALSE(ran);
  wg.Add(1);
  EXPECT_TRUE(ran);
}

class CountingOp : public PendingOp {
 public:
  void Cancel() override { ++cancels; }
  int cancels = 0;
};

TEST(MultiPendingOpTest, CancelAndLateAdd) {
  MultiPendingOp op;
  auto a = std::make_shared<CountingOp>();
  op.AddOp(a);
  op.Cancel();
  EXPECT_EQ(a->cancels, 1);
  auto late = std::make_shared<CountingOp>();
  op.AddOp(late);
  EXPECT_EQ(late->cancels, 1);
  EXPECT_EQ(op.Len(), 1u);
  op.Cancel();
  EXPECT_EQ(a->cancels, 2);
}

TEST(MultiPendingOpTest, CompletionCountsAreUnique) {
  MultiPendingOp op;
  std::mutex mu;
  std::set<uint32_t> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      const uint32_t n = op.IncrementCompletedOps();
      std::lock_guard<std::mutex> lock(mu);
      seen.insert(n);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(*seen.begin(), 1u);
  EXPECT_EQ(*seen.rbegin(), 8u);
  EXPECT_EQ(op.CompletedOps(), 8u);
}

TEST(TimerPoolTest, ExpiredUnconsumedTimerIsDrainedBeforeReuse) {
  auto t = AcquireTimer(std::chrono::milliseconds(1));
  // Wait until it has fired, without consuming the expiry.
  for (int i = 0; i < 2000 && t->C().size() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(t->C().size(), 1u);
  PoolTimer* raw = t.get();
  ReleaseTimer(std::move(t), false);
  auto again = AcquireTimer(std::chrono::hours(1));
  EXPECT_EQ(again.get(), raw) << "the pool hands the timer out again";
  EXPECT_FALSE(again->C().TryRecv()) << "no stale expiry";
  EXPECT_TRUE(again->Stop());
  ReleaseTimer(std::move(again), false);
}

TEST(TimerPoolTest, ConsumedExpiry) {
  auto t = AcquireTimer(std::chrono::milliseconds(1));
  ASSERT_TRUE(t->C().RecvFor(std::chrono::seconds(5)));
  ReleaseTimer(std::move(t), true);
  auto again = AcquireTimer(std::chrono::milliseconds(1));
  EXPECT_TRUE(again->C().RecvFor(std::chrono::seconds(5)));
  ReleaseTimer(std::move(again), true);
}

}  // namespace
}  // namespace hdcore
