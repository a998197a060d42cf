#include "util/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

namespace larch {
namespace {

struct Thing {
  uint64_t key;
  uint64_t size;
};

// Keys below 1000 form group (key / 10) + 1; keys from 1000 on have none.
struct ThingCtor {
  using KeyHash = std::hash<uint64_t>;

  uint64_t key;
  uint64_t size = 10;
  int* creations = nullptr;
  Status fail;
  std::vector<std::pair<unsigned long, bool>>* tracked = nullptr;
  std::function<void()> duringCreate;

  uint64_t GetKey() const { return key; }
  std::pair<Status, std::unique_ptr<Thing>> operator()() {
    if (duringCreate) duringCreate();
    if (!fail.ok()) return {fail, nullptr};
    if (creations) ++*creations;
    return {Status(), std::make_unique<Thing>(Thing{key, size})};
  }
  TrackingCallback getObjectTrackingCallback() const {
    auto* t = tracked;
    return [t](unsigned long size, bool removed) {
      if (t) t->push_back({size, removed});
    };
  }
  static uint64_t GroupId(uint64_t key) { return key < 1000 ? key / 10 + 1 : 0; }
  static uint64_t Size(const Thing& t) { return t.size; }
  static uint64_t AllocatedSize(const Thing& t) { return t.size; }
};

using ThingCache = Cache<uint64_t, Thing, ThingCtor>;

std::shared_ptr<Thing> Get(ThingCache& c, uint64_t key, bool insert = true,
                           int* creations = nullptr,
                           std::vector<std::pair<unsigned long, bool>>* tracked = nullptr) {
  ThingCtor ctor{key, 10, creations, Status(), tracked, nullptr};
  auto [s, obj] = c.AcquireObject(ctor, insert);
  EXPECT_TRUE(s.ok());
  return obj;
}

TEST(CacheTest, CapacityZeroCachesNothing) {
  ThingCache c(0, ThingCache::Mode::Count);
  int creations = 0;
  for (int i = 0; i < 3; ++i) Get(c, 1000, true, &creations);
  EXPECT_EQ(creations, 3);
  EXPECT_EQ(c.Misses(), 3u);
  EXPECT_EQ(c.CachedCount(), 0u);
  EXPECT_EQ(c.Live(), 0u);
  EXPECT_EQ(c.Inserted(), 0u);
}

TEST(CacheTest, HitsAndLruOrder) {
  ThingCache c(3, ThingCache::Mode::Count);
  int creations = 0;
  for (uint64_t k : {1001, 1002, 1003}) Get(c, k, true, &creations);
  EXPECT_EQ(c.LruKeys(), (std::vector<uint64_t>{1001, 1002, 1003}));
  Get(c, 1001, false);
  EXPECT_EQ(c.LruKeys(), (std::vector<uint64_t>{1001, 1002, 1003})) << "no refresh without insert";
  Get(c, 1001, true);
  EXPECT_EQ(c.LruKeys(), (std::vector<uint64_t>{1002, 1003, 1001}));
  EXPECT_EQ(c.Hits(), 2u);
  Get(c, 1004, true, &creations);  // evicts the least recently used
  EXPECT_EQ(c.LruKeys(), (std::vector<uint64_t>{1003, 1001, 1004}));
  EXPECT_EQ(creations, 4);
  EXPECT_EQ(c.Inserted(), 4u);
  EXPECT_EQ(c.Evicted(), 1u);
}

TEST(CacheTest, ConstructorFailureLeavesNoTrace) {
  ThingCache c(10, ThingCache::Mode::Count);
  ThingCtor ctor{1000, 10, nullptr, Status(Status::IOError, "boom"), nullptr, nullptr};
  auto [s, obj] = c.AcquireObject(ctor, true);
  EXPECT_EQ(s.code(), Status::IOError);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(c.Misses(), 0u);
  EXPECT_EQ(c.Live(), 0u);
  EXPECT_EQ(c.CachedCount(), 0u);
}

TEST(CacheTest, HeldObjectOutlivesItsEntry) {
  ThingCache c(1, ThingCache::Mode::Count);
  auto held = Get(c, 1001);
  {
    std::lock_guard<std::mutex> lock(c.mutex());
    c.Evict(1001);
  }
  EXPECT_EQ(held->key, 1001u);
  EXPECT_EQ(c.Live(), 1u);
  EXPECT_EQ(c.Weight(), 10u);
  EXPECT_EQ(c.Allocated(), 10u);
  // In count mode the held object still counts: the next miss empties the
  // LRU list and stops there although live stays at the capacity.
  auto other = Get(c, 1002);
  EXPECT_EQ(c.Live(), 2u);
  held.reset();
  other.reset();
  EXPECT_EQ(c.Live(), 1u);  // 1002 is cached
  EXPECT_EQ(c.Weight(), 10u);
}

TEST(CacheTest, ConcurrentMissesOnOneKeyCacheOneObject) {
  ThingCache c(10, ThingCache::Mode::Count);
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  auto rendezvous = [&] {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= 2; });
  };
  std::shared_ptr<Thing> a, b;
  std::thread t1([&] {
    ThingCtor ctor{1000, 10, nullptr, Status(), nullptr, rendezvous};
    a = c.AcquireObject(ctor, true).second;
  });
  std::thread t2([&] {
    ThingCtor ctor{1000, 10, nullptr, Status(), nullptr, rendezvous};
    b = c.AcquireObject(ctor, true).second;
  });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(c.Misses(), 2u);
  EXPECT_EQ(c.CachedCount(), 1u);
  auto cached = Get(c, 1000);
  EXPECT_TRUE(cached.get() == a.get() || cached.get() == b.get());
}

TEST(CacheTest, ByteModeCountsIndexMemory) {
  ThingCache c(1 << 20, ThingCache::Mode::Bytes);
  Get(c, 1001);
  EXPECT_GT(c.Usage(), c.Allocated()) << "the index's own memory counts";
  {
    std::lock_guard<std::mutex> lock(c.mutex());
    c.EvictUntilBelow(0);
  }
  EXPECT_EQ(c.Allocated(), 0u);
  EXPECT_EQ(c.Live(), 0u);
}

TEST(CacheTest, GroupsTrackEntriesAndOrphansLeaveFirst) {
  std::vector<std::pair<unsigned long, bool>> tracked;  // outlives the cache
  ThingCache c(1 << 20, ThingCache::Mode::Bytes);
  Get(c, 1, true, nullptr, &tracked);   // group 1
  Get(c, 2, true, nullptr, &tracked);   // group 1
  Get(c, 21, true, nullptr, &tracked);  // group 3
  EXPECT_EQ(tracked.size(), 3u);
  c.OrphanGroup(1);
  EXPECT_EQ(c.OrphanCount(), 2u);
  // Still readable; a hit with insert moves it back without a tracking call.
  Get(c, 2, true, nullptr, &tracked);
  EXPECT_EQ(c.OrphanCount(), 1u);
  EXPECT_EQ(tracked.size(), 3u);
  // A miss evicts an orphan even though the shard is far under capacity.
  Get(c, 1005, true);
  EXPECT_EQ(c.OrphanCount(), 0u);
  EXPECT_EQ(c.LruKeys(), (std::vector<uint64_t>{21, 2, 1005}));
  ASSERT_EQ(tracked.size(), 4u);
  EXPECT_EQ(tracked.back(), (std::pair<unsigned long, bool>{10, true}));
  {
    std::lock_guard<std::mutex> lock(c.mutex());
    c.Evict(2);
  }
  ASSERT_EQ(tracked.size(), 5u);
  EXPECT_EQ(tracked.back(), (std::pair<unsigned long, bool>{10, true}));
}

TEST(CacheTest, EveryKeyStaysFoundAcrossIndexGrowthAndRemovals) {
  // Keys that share their low bits, as aligned block offsets do.
  ThingCache c(1 << 20, ThingCache::Mode::Count);
  std::vector<uint64_t> keys;
  for (uint64_t i = 0; i < 600; ++i) keys.push_back(1000 + (i << 12));
  int creations = 0;
  for (uint64_t k : keys) Get(c, k, true, &creations);
  EXPECT_EQ(creations, 600);
  {
    std::lock_guard<std::mutex> lock(c.mutex());
    for (size_t i = 0; i < keys.size(); i += 2) c.Evict(keys[i]);
    c.Evict(7);  // never cached
  }
  EXPECT_EQ(c.CachedCount(), 300u);
  creations = 0;
  for (size_t i = 1; i < keys.size(); i += 2) Get(c, keys[i], true, &creations);
  EXPECT_EQ(creations, 0) << "every remaining key is a hit";
  for (size_t i = 0; i < keys.size(); i += 2) Get(c, keys[i], true, &creations);
  EXPECT_EQ(creations, 300) << "every evicted key is a miss";
  std::vector<uint64_t> expected;
  for (size_t i = 1; i < keys.size(); i += 2) expected.push_back(keys[i]);
  for (size_t i = 0; i < keys.size(); i += 2) expected.push_back(keys[i]);
  EXPECT_EQ(c.LruKeys(), expected);
}

TEST(CacheTest, OrphansLeaveInTheOrderTheirGroupsWereOrphaned) {
  ThingCache c(1 << 20, ThingCache::Mode::Count);
  for (uint64_t k : {1, 21, 2, 22, 41}) Get(c, k);  // groups 1, 3, 1, 3, 5
  c.OrphanGroup(3);
  c.OrphanGroup(1);
  EXPECT_EQ(c.OrphanCount(), 4u);
  std::vector<uint64_t> order;
  for (int i = 0; i < 4; ++i) {
    const std::vector<uint64_t> before = c.LruKeys();
    {
      std::lock_guard<std::mutex> lock(c.mutex());
      c.EvictUntilBelow(1000);  // under capacity: one orphan only
    }
    const std::vector<uint64_t> after = c.LruKeys();
    for (uint64_t k : before) {
      if (std::find(after.begin(), after.end(), k) == after.end()) order.push_back(k);
    }
  }
  EXPECT_EQ(order, (std::vector<uint64_t>{21, 22, 1, 2}));
  EXPECT_EQ(c.OrphanCount(), 0u);
  EXPECT_EQ(c.LruKeys(), (std::vector<uint64_t>{41}));
}

TEST(CacheTest, OrphaningWithoutEntriesChangesNothingVisible) {
  ThingCache c(100, ThingCache::Mode::Count);
  c.OrphanGroup(42);  // no record
  EXPECT_EQ(c.OrphanCount(), 0u);
  Get(c, 1);
  c.OrphanGroup(1);
  c.OrphanGroup(1);  // list already empty: only generations move
  EXPECT_EQ(c.OrphanCount(), 1u);
  Get(c, 1);
  EXPECT_EQ(c.OrphanCount(), 0u);
  Get(c, 3);  // same group, joins the record's current generation
  c.OrphanGroup(1);
  EXPECT_EQ(c.OrphanCount(), 2u);
}

TEST(ShardedCacheTest, CapacityIsSplitAndTrimmed) {
  ShardedCache<ThingCache> sc(4, 40, ThingCache::Mode::Count);
  for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(sc.ShardAt(i).Capacity(), 10u);
  for (uint64_t k = 1000; k < 1040; ++k) Get(sc.ShardAt(k), k);
  EXPECT_EQ(sc.Sum([](const ThingCache& s) { return s.Live(); }), 40u);
  sc.SetCapacity(8, true);
  EXPECT_EQ(sc.Sum([](const ThingCache& s) { return s.Live(); }), 4u);
  sc.SetCapacity(2, false);  // below the shard count: nothing is cached
  EXPECT_EQ(sc.ShardAt(0).Capacity(), 0u);
  EXPECT_EQ(sc.TotalCapacity(), 2u);
}

}  // namespace
}  // namespace larch
