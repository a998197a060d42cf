#include "util/block_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/basic_file.h"
#include "util/file_test_util.h"

namespace larch {
namespace {

constexpr uint64_t kBlock = 256;

class BlockCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "table", std::string(64 * kBlock, 'x'));
    file_ = DefaultFileConstructor(dir_ / "table");
    ASSERT_TRUE(file_->Open(OpenMode::ReadOnly).ok());
  }

  // Block `n` of file `fileId`.
  std::shared_ptr<BlockData> Get(BlockCache& cache, uint64_t fileId, uint64_t n,
                                 bool insert = true) {
    BlockCache::BlockCtor ctor{
        file_.get(), fileId, n * kBlock, kBlock, nullptr, nullptr, [](unsigned long, bool) {}};
    auto [s, block] = cache.ShardOf(ctor.GetKey()).AcquireObject(ctor, insert);
    EXPECT_TRUE(s.ok()) << s.String();
    return block;
  }

  TempDir dir_;
  std::unique_ptr<File> file_;
};

TEST_F(BlockCacheTest, ZeroShardsAreRefused) {
  auto [none, s] = BlockCache::Create(0, 1 << 20);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "BlockCacheNumPartitions must be at least 1");

  auto [cache, ok] = BlockCache::Create(64, 100);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(cache->shards().ShardAt(0).Capacity(), 1u) << "100 / 64, the remainder dropped";
  EXPECT_EQ(cache->Capacity(), 100u);
}

// A hit starts loading the first and the last byte of the block: what a
// reader looks at first. An empty block gives nothing to load.
TEST_F(BlockCacheTest, HintsAreTheBlocksFirstAndLastByte) {
  BlockCache cache(1, 1 << 20);
  const std::shared_ptr<BlockData> block = Get(cache, 1, 2);
  ASSERT_NE(block, nullptr);
  const auto [first, last] = BlockCache::BlockCtor::Hints(*block);
  EXPECT_EQ(first, block->buffer.Data());
  EXPECT_EQ(last, block->buffer.Data() + kBlock - 1);
  // The hit hands out the cached block itself.
  EXPECT_EQ(Get(cache, 1, 2), block);
  EXPECT_EQ(cache.Hits(), 1u);

  const BlockData empty;
  EXPECT_EQ(BlockCache::BlockCtor::Hints(empty),
            (std::pair<const void*, const void*>{nullptr, nullptr}));
}

TEST_F(BlockCacheTest, CapacityZeroNeverCaches) {
  BlockCache cache(4, 0);
  for (int i = 0; i < 3; ++i) EXPECT_NE(Get(cache, 1, 0), nullptr);
  EXPECT_EQ(cache.Misses(), 3u);
  EXPECT_EQ(cache.Hits(), 0u);
  EXPECT_EQ(cache.NBlocksCached(), 0u);
  EXPECT_EQ(cache.MemUsed(), 0u);
}

TEST_F(BlockCacheTest, StaysWithinItsCapacity) {
  // One shard, room for about four blocks with their entry overhead.
  const uint64_t capacity = 4 * (kBlock + 80) + 512;
  BlockCache cache(1, capacity);
  for (uint64_t n = 0; n < 64; ++n) Get(cache, 1, n);
  EXPECT_EQ(cache.Misses(), 64u);
  EXPECT_GT(cache.NBlocksCached(), 0u);
  EXPECT_LT(cache.NBlocksCached(), 64u);
  // Room is made before an insertion, so the charge may pass the capacity by
  // the one block that was added last.
  EXPECT_LE(cache.MemUsed(), capacity + kBlock + 80);
  EXPECT_EQ(cache.BlockBytes(), cache.NBlocksCached() * kBlock);

  cache.SetCapacity(0, true);
  EXPECT_EQ(cache.NBlocksCached(), 0u);
  EXPECT_EQ(cache.BlockBytes(), 0u);
}

TEST_F(BlockCacheTest, BlocksOfAClosedFileAreDroppedFirst) {
  BlockCache cache(1, 1 << 20);
  for (uint64_t n = 0; n < 3; ++n) Get(cache, 7, n);
  for (uint64_t n = 0; n < 2; ++n) Get(cache, 8, n);
  cache.OrphanFile(7);
  EXPECT_EQ(cache.NBlocksDropped(), 3u);
  EXPECT_EQ(cache.NBlocksCached(), 5u);

  // A hit takes a block back into its file's group.
  Get(cache, 7, 0);
  EXPECT_EQ(cache.NBlocksDropped(), 2u);

  // The cache is far below its capacity; the heartbeat still evicts the
  // dropped blocks, and only those.
  cache.HeartbeatTrim();
  EXPECT_EQ(cache.NBlocksDropped(), 0u);
  EXPECT_EQ(cache.NBlocksCached(), 3u);
  EXPECT_EQ(cache.Hits(), 1u);
}

// A written block handed in to fill free room displaces no block a read
// brought in; a dropped file's blocks make room for it; one handed in
// without that condition evicts as a read's insert does.
TEST_F(BlockCacheTest, AdmissionIntoRoomDisplacesNoLiveBlock) {
  const uint64_t capacity = 4 * (kBlock + 80) + 512;
  BlockCache cache(1, capacity);
  uint64_t n = 0;
  for (; cache.shards().ShardAt(0).HasRoomFor(kBlock + 80); ++n) Get(cache, 1, n);
  const uint64_t read = cache.NBlocksCached();
  ASSERT_GT(read, 0u);
  const auto admit = [&](uint64_t fileId, uint64_t block, bool intoRoom) {
    cache.Admit(
        fileId, block * kBlock, FixedBuffer(kBlock), [](unsigned long, bool) {}, intoRoom);
  };

  for (uint64_t b = 0; b < 8; ++b) admit(2, b, true);
  EXPECT_EQ(cache.NBlocksCached(), read) << "no room: nothing admitted, nothing evicted";
  EXPECT_FALSE(cache.HasRoomFor(2, 0, kBlock + 80));
  for (uint64_t b = 0; b < n; ++b) Get(cache, 1, b);
  EXPECT_EQ(cache.Hits(), read);

  // The blocks of a dropped file are evicted to make room.
  cache.OrphanFile(1);
  EXPECT_TRUE(cache.HasRoomFor(2, 0, kBlock + 80));
  admit(2, 0, true);
  EXPECT_EQ(cache.NBlocksCached(), read);
  EXPECT_EQ(cache.NBlocksDropped(), read - 1);

  // Without the condition a written block evicts like a read's insert.
  for (uint64_t b = 0; b < n; ++b) Get(cache, 3, b);
  const uint64_t misses = cache.Misses();
  admit(4, 0, false);
  EXPECT_EQ(cache.Misses(), misses) << "admission counts no miss";
  Get(cache, 4, 0);
  EXPECT_EQ(cache.Misses(), misses) << "the admitted block is cached";
}

TEST_F(BlockCacheTest, HeartbeatEvictsAtMostAHundredDroppedBlocks) {
  BlockCache cache(1, 1 << 20);
  // Every miss evicts a dropped block first, so the files go only after all
  // blocks are in.
  for (uint64_t file = 0; file < 3; ++file) {
    for (uint64_t n = 0; n < 50; ++n) Get(cache, file, n);
  }
  for (uint64_t file = 0; file < 3; ++file) cache.OrphanFile(file);
  EXPECT_EQ(cache.NBlocksDropped(), 150u);
  // The first dropped block always goes, then a hundred more.
  cache.HeartbeatTrim();
  EXPECT_EQ(cache.NBlocksDropped(), 49u);
  cache.HeartbeatTrim();
  EXPECT_EQ(cache.NBlocksDropped(), 0u);
}

TEST_F(BlockCacheTest, FiguresAddUpUnderConcurrentReaders) {
  BlockCache cache(8, 16 * (kBlock + 80));
  constexpr int kThreads = 8;
  constexpr int kReads = 2000;
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < kReads; ++i) {
        auto block =
            Get(cache, static_cast<uint64_t>(i % 3), static_cast<uint64_t>((i * 7 + t) % 64));
        if (block == nullptr || block->buffer.Size() != kBlock) wrong.fetch_add(1);
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(cache.Hits() + cache.Misses(), uint64_t{kThreads} * kReads);
  EXPECT_EQ(cache.BlockBytes(), cache.NBlocksCached() * kBlock) << "no reader holds a block now";
  EXPECT_LE(cache.MemUsed(), cache.Capacity() + 8 * (kBlock + 80) + 8 * 4096);
}

}  // namespace
}  // namespace larch
