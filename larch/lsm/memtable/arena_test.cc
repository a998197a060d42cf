#include "lsm/memtable/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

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

}  // namespace
}  // namespace larch
