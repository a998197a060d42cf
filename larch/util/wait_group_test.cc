#include "util/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace larch {
namespace {

TEST(WaitGroup, InactiveGroupRefusesNewWorkButStillDrains) {
  WaitGroup wg("flushWg");
  ASSERT_TRUE(wg.Add(1));
  EXPECT_TRUE(wg.Deactivate());
  EXPECT_FALSE(wg.Deactivate());
  EXPECT_FALSE(wg.IsActive());
  EXPECT_FALSE(wg.Add(1));
  EXPECT_EQ(wg.Count(), 1);
  std::thread waiter([&] { wg.Wait(); });
  EXPECT_TRUE(wg.Add(-1));
  waiter.join();
  EXPECT_EQ(wg.Count(), 0);
  wg.Activate();
  EXPECT_TRUE(wg.IsActive());
  EXPECT_TRUE(wg.Add(1));
}

TEST(WaitGroup, WaitForAnswersWhetherTheCounterReachedZero) {
  WaitGroup wg("kvstoreShutdownWg");
  EXPECT_TRUE(wg.WaitFor(std::chrono::milliseconds(0)));
  ASSERT_TRUE(wg.Add(1));
  EXPECT_FALSE(wg.WaitFor(std::chrono::milliseconds(1)));
  std::thread done([&] { EXPECT_TRUE(wg.Add(-1)); });
  while (!wg.WaitFor(std::chrono::milliseconds(10))) {
  }
  done.join();
  EXPECT_EQ(wg.Count(), 0);
}

TEST(WaitGroup, NegativeCounterIsALogicErrorNamingTheGroup) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"flushWg", "flushWg: Wait group counter became -ve. (-1 + -1)"},
      {"", "Wait group counter became -ve. (-1 + -1)"},
  };
  for (const auto& c : cases) {
    WaitGroup wg(c.name);
    try {
      wg.Add(-1);
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
    EXPECT_EQ(wg.Count(), -1);
  }
}

TEST(WaitGroup, WaitOnZeroReturnsAtOnceActiveOrNot) {
  WaitGroup wg("heartBeatWg");
  wg.Wait();
  wg.WaitForChange();
  wg.Deactivate();
  wg.Wait();
}

TEST(WaitGroup, DecrementWakesAThreadWaitingForChange) {
  WaitGroup wg;
  ASSERT_TRUE(wg.Add(2));
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    wg.WaitForChange();
    returned = true;
  });
  // The counter stays above zero, so only the negative delta itself can wake
  // the waiter; repeat until it has entered WaitForChange and left it.
  while (!returned) {
    wg.Add(-1);
    wg.Add(1);
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(wg.Count(), 2);
  wg.Add(-2);
}

TEST(WaitGroup, ActivateReopensTheGroup) {
  WaitGroup wg("lsmCompactorWg");
  wg.Deactivate();
  EXPECT_FALSE(wg.Add(3));
  wg.Activate();
  EXPECT_TRUE(wg.Add(3));
  EXPECT_EQ(wg.Count(), 3);
  wg.Add(-3);
}

}  // namespace
}  // namespace larch
