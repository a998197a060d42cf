#include "base/shared_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(SharedSlot, ExchangeAndCompareExchange) {
  SharedSlot<const int> slot(std::make_shared<const int>(1));
  auto one = slot.load();
  EXPECT_EQ(*one, 1);

  auto two = std::make_shared<const int>(2);
  EXPECT_EQ(slot.exchange(two), one);
  EXPECT_EQ(slot.load(), two);

  // A stale expectation fails and is brought up to date.
  std::shared_ptr<const int> expected = one;
  EXPECT_FALSE(slot.compare_exchange(expected, std::make_shared<const int>(3)));
  EXPECT_EQ(expected, two);
  EXPECT_TRUE(slot.compare_exchange(expected, nullptr));
  EXPECT_EQ(expected, two);
  EXPECT_EQ(slot.load(), nullptr);
}

// A value whose destructor reads the slot: it deadlocks if released under
// the slot's guard.
struct ReadsSlotOnDestruction {
  SharedSlot<const ReadsSlotOnDestruction>* slot;
  ~ReadsSlotOnDestruction() { (void)slot->load(); }
};

TEST(SharedSlot, ReplacedValueIsReleasedOutsideTheGuard) {
  SharedSlot<const ReadsSlotOnDestruction> slot;
  slot.store(std::make_shared<const ReadsSlotOnDestruction>(ReadsSlotOnDestruction{&slot}));
  slot.store(std::make_shared<const ReadsSlotOnDestruction>(ReadsSlotOnDestruction{&slot}));
  auto cur = slot.load();
  EXPECT_TRUE(slot.compare_exchange(cur, nullptr));
  cur.reset();
  slot.store(std::make_shared<const ReadsSlotOnDestruction>(ReadsSlotOnDestruction{&slot}));
  (void)slot.exchange(nullptr);
}

// Writers advance a counter by compare-and-swap while readers watch it: no
// update is lost and no reader sees it go back.
TEST(SharedSlot, ConcurrentUpdatesAreNeitherLostNorSeenOutOfOrder) {
  constexpr int kWriters = 4, kReaders = 2, kSteps = 2000;
  SharedSlot<const int> slot(std::make_shared<const int>(0));
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kSteps; ++i) {
        auto cur = slot.load();
        while (!slot.compare_exchange(cur, std::make_shared<const int>(*cur + 1))) {
        }
      }
    });
  }
  std::atomic<int> regressions{0};
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      int last = 0;
      while (!done.load()) {
        const int now = *slot.load();
        if (now < last) regressions.fetch_add(1);
        last = now;
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done.store(true);
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(*slot.load(), kWriters * kSteps);
  EXPECT_EQ(regressions.load(), 0);
}

}  // namespace
}  // namespace base
