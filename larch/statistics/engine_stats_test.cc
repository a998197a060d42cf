#include "statistics/engine_stats.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "util/block_cache.h"
#include "util/default_file_system.h"
#include "util/file_test_util.h"
#include "util/file_with_stats.h"
#include "util/logger.h"
#include "util/managed_file.h"
#include "util/thread_pool.h"
#include "wal/wal.h"
#include "wal/wal_test_util.h"

namespace larch {
namespace {

// A KV store that answers a test-built record.
class FakeStore : public KVStoreStatsSource {
 public:
  explicit FakeStore(KVStoreStats s, TreeBlockSizes b = {}, std::pair<uint64_t, uint64_t> size = {})
      : stats(std::move(s)), blocks(b), sizes(size) {}
  KVStoreStats GetStats() override {
    std::lock_guard<std::mutex> lock(mu);
    return stats;
  }
  std::pair<uint64_t, uint64_t> GetDBSizeInfo() override { return sizes; }
  TreeBlockSizes GetTreeBlockSizes() override { return blocks; }
  void Set(KVStoreStats s) {
    std::lock_guard<std::mutex> lock(mu);
    stats = std::move(s);
  }

 private:
  std::mutex mu;
  KVStoreStats stats;
  TreeBlockSizes blocks;
  std::pair<uint64_t, uint64_t> sizes;
};

// The engine around the statistics: a real WAL, block cache, pool and
// encryption manager, and KV stores as test-built records.
class TestEngine : public StatsSource {
 public:
  EngineFigures GetEngineFigures() override {
    std::lock_guard<std::mutex> lock(mu);
    return figures;
  }
  std::vector<uint16_t> GetKVStoreList() override {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<uint16_t> ids = listed;
    for (const auto& [id, store] : stores) ids.push_back(id);
    return ids;
  }
  std::pair<Status, KVStoreRef> GetKVStore(uint16_t vbid) override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = stores.find(vbid);
    if (it == stores.end()) {
      return {Status(Status::InvalidKVStore, "KVStore ID:" + std::to_string(vbid) + " is invalid"),
              nullptr};
    }
    return {Status(), it->second};
  }
  std::vector<KVStoreRef> GetOpenKVStores() override {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<KVStoreRef> open;
    for (const auto& [id, store] : stores) open.push_back(store);
    return open;
  }
  KVStoreStats GetRetainedStats() override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mu);
      hook = std::exchange(onRetained, nullptr);
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lock(mu);
    return retained;
  }
  std::string GetReplayWALOffset() override { return "3:8192"; }
  uint64_t GetKVStoreSetMemoryUsed() override { return 1000; }
  bool HasWAL() override { return wal != nullptr; }
  void GetWALStats(WALStats& stats) override { wal->GetStats(stats); }
  uint64_t GetWALTotalMemUsed() override { return wal->GetTotalMemUsed(); }
  uint64_t GetWALMemUsed() override { return wal->GetMemUsed(); }
  BlockCache* GetBlockCache() override { return cache; }
  QueuedTasks GetQueuedTasks() override {
    if (pool == nullptr) return {};
    return {pool->GetNumQueuedTasks(ThreadPool::WorkerType::Flusher),
            pool->GetNumQueuedTasks(ThreadPool::WorkerType::Compactor)};
  }
  void AddEncryptionStats(EncryptionStats& stats) override {
    if (encryption != nullptr) encryption->AddStats(stats);
  }

  std::shared_ptr<FakeStore> Add(uint16_t vbid, KVStoreStats s, TreeBlockSizes b = {},
                                 std::pair<uint64_t, uint64_t> size = {}) {
    auto store = std::make_shared<FakeStore>(std::move(s), b, size);
    std::lock_guard<std::mutex> lock(mu);
    stores[vbid] = store;
    return store;
  }
  // As the KV-store set does when a store leaves it.
  void Leave(uint16_t vbid) {
    std::lock_guard<std::mutex> lock(mu);
    retained.AddCounters(stores.at(vbid)->GetStats());
    stores.erase(vbid);
  }
  void SetPeriod(int64_t ms) {
    std::lock_guard<std::mutex> lock(mu);
    figures.StatsPeriodMs = ms;
  }

  std::mutex mu;
  EngineFigures figures;
  std::map<uint16_t, std::shared_ptr<FakeStore>> stores;
  // Listed ids without a usable store, before the real ones.
  std::vector<uint16_t> listed;
  KVStoreStats retained;
  std::function<void()> onRetained;
  WAL* wal = nullptr;
  BlockCache* cache = nullptr;
  ThreadPool* pool = nullptr;
  EncryptionManager* encryption = nullptr;
};

// A store record with counters and sizes in its trees.
KVStoreStats StoreRecord(uint64_t scale) {
  KVStoreStats kv;
  kv.NGets = 10 * scale;
  kv.NSets = 20 * scale;
  kv.BytesIncoming = 1000 * scale;
  kv.BytesOutgoing = 400 * scale;
  kv.SetReader.NReadBytes = 100 * scale;
  kv.SetReader.NReadIOs = 4 * scale;
  kv.keyStats.Reader.NReadBytes = 300 * scale;
  kv.keyStats.Reader.NReadIOs = 12 * scale;
  kv.keyStats.ActiveIndexBlocksSize = 100;
  kv.seqStats.Writer.NWriteBytes = 2000 * scale;
  kv.seqStats.Writer.NWriteIOs = 5 * scale;
  kv.seqStats.NTableFiles = 3;
  kv.seqStats.MemtablesMemUsed = 64;
  kv.seqStats.TotalDiskUsage = 4096;
  kv.seqStats.ActiveDiskUsage = 4000;
  kv.seqStats.LogicalDiskSize = 3000;
  kv.seqStats.LogicalDataSize = 2000;
  kv.seqStats.NonHistoryLogicalDiskSize = 3000;
  kv.seqStats.NonHistoryLogicalDataSize = 2000;
  kv.seqStats.LevelStats.resize(2);
  kv.seqStats.LevelStats[1].DataBlocksSize = 900;
  kv.seqStats.LevelStats[1].DataBlocksCompressSize = 300;
  kv.localStats.BytesIncoming = 100 * scale;
  for (LSMTreeStats* t : {&kv.keyStats, &kv.seqStats, &kv.localStats}) t->Finalize();
  kv.FillFromTrees(0, 0);
  return kv;
}

class EngineStatsTest : public ::testing::Test {
 protected:
  std::unique_ptr<EngineStats> Make(bool fileHistograms = false, uint64_t shards = 4) {
    return std::make_unique<EngineStats>(&engine_, logger_.get(), fileHistograms, shards);
  }
  nlohmann::json Doc(LarchStats s) { return s.JSON(); }

  std::unique_ptr<Logger> logger_ = MakeLogger(nullptr, "stats-test", "critical");
  TestEngine engine_;
};

TEST_F(EngineStatsTest, MaxAgeZeroAlwaysGathersAndTheCacheReplacesOnlyNGetStats) {
  auto stats = Make();
  engine_.Add(1, StoreRecord(1));
  LarchStats a, b, c;
  stats->GetStats(a, 0);
  stats->GetStats(b, 0);
  EXPECT_EQ(a.NGetStatsComputed, 1u);
  EXPECT_EQ(b.NGetStatsComputed, 2u);
  EXPECT_EQ(b.NGetStats, 2u);

  engine_.Add(2, StoreRecord(5));  // not seen through the cache
  stats->GetStats(c, 60'000);
  EXPECT_EQ(c.NGetStats, 3u);
  EXPECT_EQ(c.NGetStatsComputed, 2u);
  nlohmann::json cached = Doc(c), gathered = Doc(b);
  cached.erase("NGetStats");
  gathered.erase("NGetStats");
  EXPECT_EQ(cached, gathered);

  LarchStats d;
  stats->GetStats(d, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(d.NGetStatsComputed, 2u) << "a huge maxAge saturates and still serves the cache";
  stats->GetStats(d, -1);
  EXPECT_EQ(d.NGetStatsComputed, 3u);
  EXPECT_EQ(d.NGets, 60u);
}

// The cache starts as the constructed record, timed at the clock's origin.
TEST_F(EngineStatsTest, ALargeMaxAgeBeforeAnyGatheringServesTheConstructedRecord) {
  auto stats = Make();
  engine_.Add(1, StoreRecord(1));
  LarchStats s;
  stats->GetStats(s, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(s.NGetStats, 1u);
  EXPECT_EQ(s.NGetStatsComputed, 0u);
  EXPECT_EQ(s.NGets, 0u);
  nlohmann::json served = Doc(s), constructed = Doc(LarchStats());
  served.erase("NGetStats");
  constructed.erase("NGetStats");
  EXPECT_EQ(served, constructed);
  LarchHistogramStats h;
  stats->GetHistogramStats(h);
  EXPECT_EQ(h.GetStatsTime.getValueCount(), 0u);

  // A maxAge shorter than the time since the clock's origin gathers.
  stats->GetStats(s, 1);
  EXPECT_EQ(s.NGetStatsComputed, 1u);
  EXPECT_EQ(s.NGets, 10u);
  stats->GetHistogramStats(h);
  EXPECT_EQ(h.GetStatsTime.getValueCount(), 1u);
}

TEST_F(EngineStatsTest, GatheringSumsStoresAndRetainedCounters) {
  auto stats = Make();
  engine_.Add(1, StoreRecord(1));
  engine_.Add(2, StoreRecord(2));
  engine_.retained = StoreRecord(10);
  engine_.figures.MemoryQuota = 1 << 20;
  engine_.figures.BloomFilterMemoryQuota = 100;
  engine_.figures.LSMNumMemtables = 2;
  engine_.figures.WriteCacheLimitPerMemtable = 4096;
  engine_.figures.ConfigFileSize = 123;
  engine_.figures.FlushWaitGroupCounter = -1;
  engine_.figures.NumActiveSnapshots = 4;
  engine_.figures.NDropEncryptionKeysCompacts = 6;
  LarchStats s;
  stats->GetStats(s, 0);
  EXPECT_EQ(s.NumKVStores, 2u);
  EXPECT_EQ(s.NGets, 130u);
  EXPECT_EQ(s.NReadBytesGet, 300u * 13);
  EXPECT_EQ(s.NReadBytesSet, 100u * 13);
  EXPECT_EQ(s.NReadIOsGet, 12u * 13);
  EXPECT_EQ(s.NWriteBytes, 2000u * 13);
  EXPECT_EQ(s.NWriteIOs, 5u * 13);
  EXPECT_EQ(s.NTableFiles, 3u * 3) << "the retained record's sizes are counted as they are";
  EXPECT_EQ(s.WriteCacheMemUsed, 64u * 3);
  EXPECT_EQ(s.WriteCacheQuota, 8192u);
  EXPECT_EQ(s.MemoryQuota, 1u << 20);
  EXPECT_EQ(s.FlushWaitGroupCounter, -1);
  EXPECT_EQ(s.NumActiveSnapshots, 4u);
  EXPECT_EQ(s.NDropEncryptionKeysCompacts, 6u);
  EXPECT_EQ(s.DataBlocksSize, 900u * 3);
  EXPECT_DOUBLE_EQ(s.DataBlocksCompressionRatio, 3.0);
  EXPECT_DOUBLE_EQ(s.DataBlocksSpaceReductionEstimate, 100.0 * 600 / 900);
  EXPECT_EQ(s.TotalDiskUsage, 4096u * 3 + 123);
  EXPECT_EQ(s.ReplayWALOffset, "3:8192");
  EXPECT_EQ(s.FSBlockSize, 4096u);
  // Whole-life amplification: write-path reads and local documents excluded.
  EXPECT_FLOAT_EQ(s.WriteAmp, 2000.0f * 13 / (900 * 13));
  EXPECT_FLOAT_EQ(s.ReadAmp, 200.0f * 13 / (400 * 13));
  EXPECT_FLOAT_EQ(s.ReadIOAmp, 8.0f / 10);
  EXPECT_FLOAT_EQ(s.BytesPerRead, 200.0f / 10);
  EXPECT_FLOAT_EQ(s.ReadIOAmpSet, 4.0f / 20);
  EXPECT_FLOAT_EQ(s.FragmentationWithHistory, 1.0f / 3);
  EXPECT_FLOAT_EQ(s.Fragmentation, 1.0f / 3);
  EXPECT_FLOAT_EQ(s.IndexResidentRatio, 0.0f);
  EXPECT_EQ(s.TotalMemUsed, 8u + 64 * 3 + s.HistogramMemUsed + 1000);
  EXPECT_GT(s.HistogramMemUsed, 0u);
}

TEST_F(EngineStatsTest, AmplificationDifferencesNeverWrap) {
  auto stats = Make();
  KVStoreStats kv;
  kv.NGets = 1;
  kv.NSets = 1;
  kv.BytesOutgoing = 10;
  kv.BytesIncoming = 5;
  kv.localStats.BytesIncoming = 9;  // more than all incoming bytes
  kv.keyStats.Reader.NReadBytes = 10;
  kv.keyStats.Reader.NReadIOs = 1;
  kv.keyStats.Writer.NWriteBytes = 7;
  kv.keyStats.Finalize();
  kv.SetReader.NReadBytes = 50;
  kv.SetReader.NReadIOs = 5;
  engine_.Add(1, kv);
  LarchStats s;
  stats->GetStats(s, 0);
  EXPECT_EQ(s.ReadAmp, 0.0f);
  EXPECT_EQ(s.ReadAmpGet, 0.0f);
  EXPECT_EQ(s.ReadIOAmp, 0.0f);
  EXPECT_EQ(s.BytesPerRead, 0.0f);
  EXPECT_EQ(s.WriteAmp, 0.0f);
  EXPECT_FLOAT_EQ(s.ReadIOAmpSet, 5.0f);
}

TEST_F(EngineStatsTest, AllLocalWritesAndAllHistoryLeaveTheirRatiosZero) {
  auto stats = Make();
  KVStoreStats kv;
  kv.BytesIncoming = 100;
  kv.localStats.BytesIncoming = 100;
  kv.localStats.Writer.NWriteBytes = 300;
  kv.seqStats.TotalDiskUsage = 500;
  kv.seqStats.HistoryDiskUsage = 500;
  kv.localStats.Finalize();
  kv.FillFromTrees(0, 0);
  engine_.Add(1, kv);
  LarchStats s;
  stats->GetStats(s, 0);
  EXPECT_EQ(s.WriteAmp, 0.0f);
  EXPECT_EQ(s.FragmentationWithOverhead, 0.0f);
}

TEST_F(EngineStatsTest, AStoreLeavingMidGatheringCountsOnce) {
  auto stats = Make();
  engine_.Add(1, StoreRecord(1));
  engine_.Add(2, StoreRecord(2));
  engine_.onRetained = [this] { engine_.Leave(2); };
  LarchStats s;
  stats->GetStats(s, 0);
  EXPECT_EQ(s.NGets, 30u);
  EXPECT_EQ(s.NumKVStores, 1u);
  EXPECT_EQ(s.TotalDiskUsage, 4096u) << "only the counters of a departed store stay";
}

TEST_F(EngineStatsTest, NoStoresGivesTheEngineFiguresAlone) {
  auto stats = Make();
  TestKeys keys;
  TempDir dir;
  WAL wal(TestWALConfig(dir.path(), keys.mgr.get()));
  ASSERT_TRUE(wal.Open().ok());
  engine_.wal = &wal;
  BlockCache cache(2, 1 << 20);
  engine_.cache = &cache;
  engine_.figures.EnableBlockCache = true;
  engine_.figures.ConfigFileSize = 50;
  LarchStats s;
  stats->GetStats(s, 0);
  EXPECT_EQ(s.NumKVStores, 0u);
  EXPECT_EQ(s.keyStats.NItemsPut, 0u);
  EXPECT_EQ(s.BlockCacheQuota, 1u << 20);
  EXPECT_EQ(s.TotalMemUsed, 8 + s.WALMemUsed + s.HistogramMemUsed + s.BlockCacheMemUsed + 1000);
  const DBSizeInfo info = stats->GetDBSizeInfo();
  EXPECT_EQ(info.DiskSize, 50 + s.walStats.DiskUsed);
  EXPECT_EQ(info.DataSize, 0u);
  EXPECT_EQ(s.TotalDiskUsage, info.DiskSize);
}

TEST_F(EngineStatsTest, RealWALPoolCacheAndEncryption) {
  auto stats = Make();
  TestKeys keys;
  keys.Rotate();
  TempDir dir;
  WAL wal(TestWALConfig(dir.path(), keys.mgr.get()));
  ASSERT_TRUE(wal.Open().ok());
  ASSERT_TRUE(CommitInserts(wal, 1, 3, 100).ok());
  ASSERT_TRUE(CommitInserts(wal, 2, 2, 100).ok());
  BlockCache cache(2, 1 << 20);
  WriteFile(dir / "table", std::string(8192, 't'));
  ManagedFile file(
      DefaultFileConstructor, [&] { return dir / "table"; }, &cache);
  ASSERT_TRUE(file.Open(OpenMode::ReadOnly).ok());
  for (int i = 0; i < 3; ++i) {
    std::shared_ptr<BlockData> block;
    uint64_t n = 0;
    ASSERT_TRUE(file.Read(0, 4096, block, n, CacheReadMode::Insert, nullptr, nullptr).ok());
  }
  auto pool = ThreadPool::GetOrCreate(1, 1, 1, 1);
  engine_.wal = &wal;
  engine_.cache = &cache;
  engine_.pool = pool.get();
  engine_.encryption = keys.mgr.get();
  engine_.figures.EnableBlockCache = true;
  engine_.Add(1, StoreRecord(1));

  LarchStats s;
  stats->GetStats(s, 0);
  WALStats direct;
  wal.GetStats(direct);
  nlohmann::json got, want;
  WALStatsToJSON(got, s.walStats);
  WALStatsToJSON(want, direct);
  EXPECT_EQ(got, want);
  EXPECT_EQ(s.walStats.NTxns, 2u);
  EXPECT_GT(s.walStats.NWriteBytes, 0u);
  EXPECT_EQ(s.NWriteBytes, s.walStats.NWriteBytes + 2000);
  EXPECT_EQ(s.NWriteIOs, s.walStats.NWrites + 5);
  EXPECT_EQ(s.TotalDiskUsage, 4096 + s.walStats.DiskUsed);
  EXPECT_EQ(s.WALMemUsed, wal.GetTotalMemUsed());
  EXPECT_EQ(s.WALBufferMemUsed, wal.GetMemUsed());
  EXPECT_EQ(s.BlockCacheHits, 2u);
  EXPECT_EQ(s.BlockCacheMisses, 1u);
  EXPECT_FLOAT_EQ(s.BlockCacheHitRatio, 200.0f / 3);
  EXPECT_EQ(s.NBlocksCached, 1u);
  EXPECT_EQ(s.BlockCacheBlockSize, 4096u);
  EXPECT_GT(s.BlockCacheMemUsed, 4096u);
  EXPECT_FLOAT_EQ(s.IndexResidentRatio, static_cast<float>(s.BlockCacheMemUsed) / 100);
  EXPECT_EQ(s.ResidentRatio, 1.0f);
  EXPECT_GT(s.encryptionStats.NEncrypt, 0u);
  EXPECT_EQ(s.FlushQueueSize, 0u);

  engine_.figures.EnableBlockCache = false;
  stats->GetStats(s, 0);
  EXPECT_EQ(s.BlockCacheHits, 2u) << "the cache's own counters are read anyway";
  EXPECT_EQ(s.BlockCacheQuota, 0u);
  EXPECT_EQ(s.BlockCacheMemUsed, 0u);
}

// The log adds its running counts into the caller's record and overwrites
// its present figures; a false preallocation flag stays false.
TEST_F(EngineStatsTest, WALFillsAddTheirCountersAndOverwriteTheirPresentFigures) {
  TestKeys keys;
  TempDir dir;
  WALConfig config = TestWALConfig(dir.path(), keys.mgr.get());
  config.EnableAdaptiveBufferSize = true;
  WAL wal(config);
  ASSERT_TRUE(wal.Open().ok());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(CommitInserts(wal, 1, 3, 4096).ok());
  WALStats once;
  wal.GetStats(once);
  ASSERT_GT(once.NTxns, 0u);
  ASSERT_GT(once.DiskUsed, 0u);
  ASSERT_GT(once.TxnSizeEstimate, 0u);
  WALStats twice;
  twice.PreallocateSupported = false;
  wal.GetStats(twice);
  wal.GetStats(twice);
  EXPECT_EQ(twice.NTxns, 2 * once.NTxns);
  EXPECT_EQ(twice.NInserts, 2 * once.NInserts);
  EXPECT_EQ(twice.NWrites, 2 * once.NWrites);
  EXPECT_EQ(twice.NWriteBytes, 2 * once.NWriteBytes);
  EXPECT_EQ(twice.NLoggedBytes, 2 * once.NLoggedBytes);
  EXPECT_EQ(twice.NSegments, 2 * once.NSegments);
  EXPECT_EQ(twice.NSyncs, 2 * once.NSyncs);
  EXPECT_EQ(twice.NActiveSegments, once.NActiveSegments);
  EXPECT_EQ(twice.DiskUsed, once.DiskUsed);
  EXPECT_EQ(twice.TxnSizeEstimate, once.TxnSizeEstimate);
  EXPECT_FALSE(twice.PreallocateSupported);
}

TEST_F(EngineStatsTest, TreeBlockSizesComeFromTheFirstUsableStore) {
  auto stats = Make();
  engine_.listed = {77};
  engine_.Add(3, {}, TreeBlockSizes{1, 2, 3, 4, 5});
  engine_.Add(4, {}, TreeBlockSizes{9, 9, 9, 9, 9});
  LarchStats s;
  stats->GetStats(s, 0);
  EXPECT_EQ(s.SeqTreeDataBlockSize, 1u);
  EXPECT_EQ(s.SeqTreeIndexBlockSize, 2u);
  EXPECT_EQ(s.SeqTreeValueBlockSize, 3u);
  EXPECT_EQ(s.KeyTreeDataBlockSize, 4u);
  EXPECT_EQ(s.KeyTreeIndexBlockSize, 5u);
}

TEST_F(EngineStatsTest, KVStoreStatsOfAMissingStore) {
  auto stats = Make();
  engine_.Add(1, StoreRecord(1));
  auto [missing, status] = stats->GetKVStoreStats(77);
  EXPECT_EQ(status.code(), Status::InvalidKVStore);
  EXPECT_EQ(status.String(), "InvalidKVStore: KVStore ID:77 is invalid");
  nlohmann::json got, zero;
  KVStoreStatsToJSON(got, missing);
  KVStoreStatsToJSON(zero, KVStoreStats());
  EXPECT_EQ(got, zero);
  auto [found, ok] = stats->GetKVStoreStats(1);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(found.NGets, 10u);
}

TEST_F(EngineStatsTest, PeriodicRatesAndRecentRatios) {
  auto stats = Make();
  auto store = engine_.Add(1, StoreRecord(1));
  engine_.SetPeriod(0);
  stats->RefreshPeriodic();
  store->Set(StoreRecord(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stats->RefreshPeriodic();

  LarchStats s;
  stats->GetStats(s, 0);
  EXPECT_EQ(s.NGetsPerSec, 0.0f) << "period 0: no rates";
  EXPECT_EQ(s.NWriteBytesPerSec, 0.0f);
  EXPECT_FLOAT_EQ(s.RecentWriteAmp, 4000.0f / 2000);
  EXPECT_FLOAT_EQ(s.RecentReadAmp, 600.0f / 800);
  EXPECT_FLOAT_EQ(s.RecentReadAmpGet, 600.0f / 800);
  EXPECT_FLOAT_EQ(s.ReadAmp, (900.0f - 300) / 1200) << "only the whole-life figure subtracts";
  EXPECT_FLOAT_EQ(s.RecentReadIOAmp, 24.0f / 20);
  EXPECT_FLOAT_EQ(s.RecentReadIOAmpSet, 8.0f / 40);
  EXPECT_FLOAT_EQ(s.RecentBytesPerRead, 600.0f / 20);
  EXPECT_EQ(s.RecentBlockCacheHitRatio, 0.0f);
  EXPECT_EQ(s.RecentBloomFilterFPR, 0.0f);

  engine_.SetPeriod(2000);
  stats->GetStats(s, 0);
  EXPECT_FLOAT_EQ(s.NGetsPerSec, 10.0f);
  EXPECT_FLOAT_EQ(s.NSetsPerSec, 20.0f);
  EXPECT_FLOAT_EQ(s.BytesIncomingPerSec, 1000.0f);
  EXPECT_FLOAT_EQ(s.NGetStatsPerSec, 0.5f);
  stats->RefreshPeriodic();  // not yet due: the snapshots stay
  stats->GetStats(s, 0);
  EXPECT_FLOAT_EQ(s.NGetsPerSec, 10.0f);
}

TEST_F(EngineStatsTest, ConcurrentCallersDuringRefreshes) {
  auto stats = Make();
  auto store = engine_.Add(1, StoreRecord(1));
  engine_.SetPeriod(0);
  std::atomic<bool> stop{false};
  std::thread heartbeat([&] {
    for (uint64_t i = 2; !stop.load(); ++i) {
      store->Set(StoreRecord(i));
      stats->RefreshPeriodic();
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        LarchStats s;
        stats->GetStats(s, (i + t) % 3);
        EXPECT_GE(s.NGets, 10u);
        std::ostringstream os;
        os << s;
      }
    });
  }
  for (auto& c : callers) c.join();
  stop = true;
  heartbeat.join();
  LarchStats s;
  stats->GetStats(s, 0);
  EXPECT_GE(s.NGetStats, 8u * 200 + 1) << "the heartbeat's calls count too";
}

TEST_F(EngineStatsTest, FileFiguresFollowTheFileLayer) {
  struct Case {
    bool on;
    uint64_t bytes, physical;
  };
  for (const Case& c : {Case{true, 2, 8192}, Case{false, 0, 0}}) {
    auto stats = Make(c.on, 3);
    EXPECT_EQ(stats->GetFileShards().size(), c.on ? 3u : 0u);
    TempDir dir;
    FileSystem fs = c.on ? FileSystemWithHistogram(DefaultFileSystem(), &stats->GetFileShards())
                         : DefaultFileSystem();
    auto f = fs.fileConstructor(dir / "f");
    ASSERT_TRUE(f->Open(OpenMode::ReadWrite | OpenMode::Create).ok());
    ASSERT_TRUE(f->Write(4095, "ab", 2).ok());
    char buf[2];
    ASSERT_TRUE(f->Read(4095, 2, buf, nullptr).ok());
    LarchStats s;
    stats->GetStats(s, 0);
    EXPECT_EQ(s.FSWriteBytes, c.bytes);
    EXPECT_EQ(s.FSPhysicalWriteBytes, c.physical);
    EXPECT_EQ(s.FSReadBytes, c.bytes);
    EXPECT_EQ(s.FSPhysicalReadBytes, c.physical);
    LarchFileStats merged;
    stats->GetFileStats(merged);
    EXPECT_EQ(merged.WriteSize.getValueCount(), c.on ? 1u : 0u);
    EXPECT_EQ(merged.PhysicalWriteBytes.load(), c.physical);
    EXPECT_TRUE(merged.SyncTime.isEmpty());
  }
}

TEST_F(EngineStatsTest, HistogramCopiesAddUp) {
  auto stats = Make();
  stats->Histograms().FlushWaitTime.addValue(10);
  stats->Histograms().SeqIndexWriteBlockingCompactTime.addValueAndCount(5, 3);
  LarchHistogramStats h;
  stats->GetHistogramStats(h);
  stats->GetHistogramStats(h);
  EXPECT_EQ(h.FlushWaitTime.getValueCount(), 2u);
  EXPECT_EQ(h.SeqIndexWriteBlockingCompactTime.getValueCount(), 6u);
  EXPECT_TRUE(h.GetStatsTime.isEmpty());
}

TEST_F(EngineStatsTest, DBSizeInfoSkipsStoresThatCannotBeLookedUp) {
  auto stats = Make();
  engine_.listed = {9};
  engine_.Add(1, {}, {}, {1000, 600});
  engine_.Add(2, {}, {}, {500, 500});
  engine_.figures.ConfigFileSize = 7;
  const DBSizeInfo info = stats->GetDBSizeInfo();
  EXPECT_EQ(info.DiskSize, 1507u);
  EXPECT_EQ(info.DataSize, 1100u);
}

// Captures the engine logger's lines.
struct CapturedLog {
  CapturedLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    auto host = std::make_shared<spdlog::logger>("host", sink);
    host->set_pattern("%v");
    host->set_level(spdlog::level::info);
    logger = MakeLogger(host, "", "info");
  }
  std::ostringstream out;
  std::unique_ptr<Logger> logger;
};

TEST_F(EngineStatsTest, DebugLine) {
  CapturedLog log;
  EngineStats stats(&engine_, log.logger.get(), false, 0);
  KVStoreStats kv;
  kv.NGets = 4;
  kv.keyStats.Reader.NReadBytes = 400;
  kv.keyStats.Reader.NReadIOs = 2;
  kv.keyStats.Writer.NWriteBytes = 50;  // nothing incoming: keyOwn is 50 / 0
  kv.seqStats.Writer.NWriteBytes = 300;
  kv.seqStats.BytesIncoming = 100;
  kv.seqStats.MemtablesMemUsed = 64;
  kv.seqStats.TotalBloomFilterMemUsed = 16;
  kv.seqStats.TotalIndexBlocksSize = 32;
  kv.BytesIncoming = 100;
  kv.keyStats.Finalize();
  kv.seqStats.Finalize();
  kv.FillFromTrees(0, 0);
  engine_.Add(1, kv);
  stats.DumpDebugStats();
  EXPECT_EQ(log.out.str(),
            "DebugStats: writeamp:3.5 (wal:0, keyIndex:0.49995000499950004(inf), "
            "seqAmp:2.9997000299970003(3)), bytesperread:100, readioamp:0.5, writecachesize:64, "
            "bfsize:16, indexsize:32\n");
  LarchStats s;
  stats.GetStats(s, 60'000);
  EXPECT_EQ(s.NGetStats, 2u);
  EXPECT_EQ(s.NGetStatsComputed, 1u);

  log.out.str("");
  engine_.stores.clear();
  stats.DumpDebugStats();
  const std::string line = log.out.str();
  EXPECT_TRUE(line.find("keyIndex:0(nan)") != std::string::npos ||
              line.find("keyIndex:0(-nan)") != std::string::npos)
      << line;
}

}  // namespace
}  // namespace larch
