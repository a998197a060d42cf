#include "lsm/memtable/arena.h"

#include "lsm/memtable/block_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>

namespace larch {
namespace {

// Tracks the storage an arena holds.
struct Tracker {
  Arena::MemTrackingCb Callback() {
    return [this](uint64_t bytes, bool allocated) {
      if (allocated) {
        held += bytes;
        blocks[bytes]++;
      } else {
        held -= bytes;
      }
    };
  }
  int64_t held = 0;
  std::map<uint64_t, int> blocks;
};

TEST(ArenaTest, AllocatesFromBlocksOfThePreferredSize) {
  Tracker t;
  {
    Arena arena(t.Callback(), [] { return uint64_t{1024}; });
    char* a = arena.Allocate(100);
    char* b = arena.Allocate(28);
    EXPECT_EQ(b, a + 100) << "bump allocation";
    EXPECT_EQ(arena.MemoryUsed(), 128u);
    EXPECT_EQ(t.held, 1024);

    char* node = arena.AllocateAligned(16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(node) % 8, 0u);
    // 128 is already aligned; one byte more needs padding.
    arena.Allocate(1);
    char* padded = arena.AllocateAligned(8);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(padded) % 8, 0u);
    EXPECT_EQ(arena.MemoryUsed(), 128u + 16 + 1 + 7 + 8);
    EXPECT_EQ(arena.BlockCount(), 1u);
  }
  EXPECT_EQ(t.held, 0) << "every block is released";
}

TEST(ArenaTest, LargeRecordGetsItsOwnBlock) {
  Tracker t;
  Arena arena(t.Callback(), [] { return uint64_t{1024}; });
  arena.Allocate(1000);
  EXPECT_EQ(arena.MemoryUsed(), 1000u);
  arena.Allocate(5000);
  EXPECT_EQ(arena.BlockCount(), 2u);
  EXPECT_EQ(t.blocks[5008], 1) << "record size + 8";
  // The 24 bytes the first block could not give count as used.
  EXPECT_EQ(arena.MemoryUsed(), 1000u + 24 + 5000);
}

TEST(ArenaTest, NoPreferredSizeMeansExactBlocks) {
  for (bool withFn : {false, true}) {
    Tracker t;
    Arena arena(t.Callback(), withFn ? Arena::BlockSizeFn([] { return uint64_t{0}; }) : nullptr);
    arena.Allocate(10);
    arena.Allocate(5);  // fits in the 8 spare bytes
    arena.Allocate(20);
    EXPECT_EQ(arena.BlockCount(), 2u);
    EXPECT_EQ(t.blocks[18], 1);
    EXPECT_EQ(t.blocks[28], 1);
    EXPECT_EQ(t.held, 18 + 28);
    EXPECT_EQ(arena.MemoryUsed(), 10u + 5 + 3 + 20);
  }
}

// A dropped arena leaves its blocks of the pool's size in the pool, up to
// the capacity, and the next arena fills those before it asks for fresh
// storage; the tracking callback sees every block come and go as before.
TEST(ArenaTest, BlocksComeBackFromThePool) {
  auto pool = std::make_shared<ArenaBlockPool>(1024, 2048);
  Tracker t;
  const auto sized = [] { return uint64_t{1024}; };
  char* first = nullptr;
  char* second = nullptr;
  {
    Arena arena(t.Callback(), sized, pool);
    first = arena.Allocate(1000);
    second = arena.Allocate(1000);
    arena.Allocate(1000);  // a third block: beyond the capacity
    arena.Allocate(5000);  // its own size: never kept
    EXPECT_EQ(pool->BytesHeld(), 0u);
  }
  EXPECT_EQ(t.held, 0);
  EXPECT_EQ(pool->BytesHeld(), 2048u) << "two blocks fit the capacity";

  Arena next(t.Callback(), sized, pool);
  char* reused = next.Allocate(1000);
  next.Allocate(1000);
  EXPECT_EQ(pool->BytesHeld(), 0u);
  EXPECT_EQ(t.held, 2048) << "pooled blocks are the memtable's memory again";
  EXPECT_EQ(t.blocks[1024], 5);
  EXPECT_TRUE(reused == first || reused == second) << "storage already touched";
  next.Allocate(1000);
  EXPECT_EQ(next.BlockCount(), 3u) << "an empty pool gives fresh blocks";
}

TEST(ArenaTest, PoolCapacityCanShrink) {
  ArenaBlockPool pool(1024, 4096);
  for (int i = 0; i < 4; ++i) pool.Give(pool.Take(1024), 1024);
  EXPECT_EQ(pool.BytesHeld(), 1024u) << "one block goes round";
  std::vector<std::unique_ptr<char[]>> taken;
  for (int i = 0; i < 4; ++i) taken.push_back(pool.Take(1024));
  for (auto& b : taken) pool.Give(std::move(b), 1024);
  EXPECT_EQ(pool.BytesHeld(), 4096u);
  pool.SetCapacity(1500);
  EXPECT_EQ(pool.BytesHeld(), 1024u);
  pool.SetCapacity(0);
  EXPECT_EQ(pool.BytesHeld(), 0u);
  pool.Give(pool.Take(1024), 1024);
  EXPECT_EQ(pool.BytesHeld(), 0u) << "no room, no block kept";
}

}  // namespace
}  // namespace larch
