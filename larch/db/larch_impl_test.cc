#include "db/larch_impl.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/dir_util.h"
#include "kvstore/write_batch_test_util.h"
#include "statistics/histogram_stats.h"
#include "util/block_cache.h"
#include "util/default_file_system.h"
#include "util/file_test_util.h"
#include "util/thread_pool.h"
#include "wal/wal.h"
#include "wal/wal_test_util.h"

namespace larch {
namespace {

namespace fs = std::filesystem;
using Op = Larch::WriteOperation;

class LarchImplTest : public ::testing::Test {
 protected:
  LarchImplTest() {
    config_.Path = dir_ / "engine";
    config_.FileSystem = DefaultFileSystem();
    config_.MaxKVStores = 16;
    config_.LogLevel = "critical";
    config_.GetSeqnoFromMeta = SeqnoFromTestMeta;
  }
  void SetUp() override {
    wal_ = std::make_unique<WAL>(TestWALConfig(dir_ / "wal", keys_.mgr.get()));
    ASSERT_TRUE(wal_->Open().ok());
  }
  Larch::Impl& Engine() {
    if (engine_ == nullptr) {
      engine_ = std::make_unique<Larch::Impl>(config_, wal_.get(), &hist_, services_);
    }
    return *engine_;
  }
  Status Write(uint16_t vbid, const Batch& b, uint32_t revision = 1) {
    return Engine().WriteDocs(vbid, b.ops(), revision, {}, {}, {}, HistoryMode::Disabled);
  }

  TempDir dir_;
  TestKeys keys_;
  Larch::Config config_;
  LarchHistogramStats hist_;
  std::unique_ptr<WAL> wal_;
  std::shared_ptr<ThreadPool> pool_;
  KVStoreConfig::EngineServices services_;
  std::unique_ptr<Larch::Impl> engine_;
};

TEST_F(LarchImplTest, AReadOnlyEngineRefusesEveryBatch) {
  config_.ReadOnly = true;
  Batch empty;
  const Status s = Write(1, empty);
  EXPECT_EQ(s.code(), Status::ReadOnly);
  EXPECT_EQ(s.Message(), "WriteDocs cannot be invoked in read only mode");
  EXPECT_FALSE(fs::exists(config_.Path));
  EXPECT_TRUE(hist_.FlushWaitTime.isEmpty());
}

TEST_F(LarchImplTest, StoresAreMadeOnDemandAndThrottleTimed) {
  Batch empty;
  ASSERT_TRUE(Write(3, empty).ok());
  auto [s, store] = Engine().GetKVStore(3);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(store->GetStats().NCommitBatches, 1u);
  EXPECT_EQ(hist_.FlushWaitTime.getValueCount(), 1u);

  Batch docs;
  docs.Add(Op::Upsert, "a", 1, "one").Add(Op::Insert, "b", 2, "two");
  ASSERT_TRUE(Write(3, docs).ok());
  EXPECT_EQ(hist_.FlushWaitTime.getValueCount(), 2u);
  LookupBufferPair buffers;
  Slice meta, value;
  ASSERT_EQ(store->Get("b", store->GetSnapshot(), buffers, meta, value).code(), Status::OK);
  EXPECT_EQ(value.ToString(), "two");

  EXPECT_EQ(Engine().GetKVStore(4).first.Message(), "KVStore ID:4 is invalid");
  // Out of range: the set's refusal, unchanged, and no throttle.
  EXPECT_EQ(Write(16, docs).code(), Status::InvalidKVStore);
  EXPECT_EQ(hist_.FlushWaitTime.getValueCount(), 2u);
}

TEST_F(LarchImplTest, ANewRevisionRecreatesTheStore) {
  Batch b1;
  b1.Add(Op::Upsert, "k", 1, "v1");
  ASSERT_TRUE(Write(2, b1, 1).ok());
  Batch b2;
  b2.Add(Op::Upsert, "k", 1, "v2");
  ASSERT_TRUE(Write(2, b2, 2).ok());
  auto [s, store] = Engine().GetKVStore(2);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(store->GetRevision(), 2u);
  EXPECT_TRUE(
      fs::exists(KVStoreRevisionDirPath(config_.Path, 2, 1) + "/keyIndex/config.json.deleted"));
  // An older revision is refused, and the store written by the last batch
  // stays.
  const Status old = Write(2, b1, 1);
  EXPECT_EQ(old.code(), Status::Invalid);
  EXPECT_EQ(old.Message(), "new kvstore revision < highRev newKVStore:kvstore-2/rev-1 highRev:2");
  EXPECT_EQ(Engine().GetKVStore(2).second->GetRevision(), 2u);
}

TEST_F(LarchImplTest, WriteCacheCharge) {
  Engine().SetWriteCacheLimit(0);
  Batch none;
  none.Add(Op::Delete, "d", 1).Add(Op::LocalUpsert, "l", 0, "local value");
  none.Add(Op::LocalDelete, "l", 0);
  EXPECT_TRUE(Engine().writeCacheHasCapacity(none.ops()));

  Batch docs;
  docs.Add(Op::Upsert, "key", 1, "value").Add(Op::Insert, "k2", 2, "v2");
  // (5 + 2 * (3 + 8)) + (2 + 2 * (2 + 8)) = 27 + 22.
  Engine().SetWriteCacheLimit(48);
  EXPECT_FALSE(Engine().writeCacheHasCapacity(docs.ops()));
  Engine().SetWriteCacheLimit(49);
  EXPECT_TRUE(Engine().writeCacheHasCapacity(docs.ops()));
}

// A flush that writes tables but no state leaves the newest state behind
// the store's writes: a rollback to the high seqno still flushes first and
// keeps every write.
TEST_F(LarchImplTest, ARollbackToTheHighSeqnoAfterAFlushWithoutAStateKeepsEveryWrite) {
  Batch first;
  first.Add(Op::Upsert, "a", 1, "1");
  ASSERT_TRUE(Write(1, first).ok());
  ASSERT_TRUE(Engine().NewCheckpoint(1).ok());
  Batch more;
  more.Add(Op::Upsert, "b", 2, "2");
  more.Add(Op::Upsert, "c", 3, "3");
  ASSERT_TRUE(Write(1, more).ok());
  auto store = Engine().GetKVStore(1).second;
  ASSERT_TRUE(store->Flush(wal_.get(), KVStore::FlushMode::Normal, BlockingMode::Blocking).ok());
  std::vector<CheckpointEntry> listed;
  ASSERT_TRUE(store->GetCheckpoints(listed).ok());
  ASSERT_EQ(listed.size(), 1u) << "the flush wrote a state";
  listed.clear();

  std::vector<uint64_t> discarded;
  const Status s = Engine().Rollback(
      1, 3, [&](const Slice&, uint64_t seqno, const Slice&) { discarded.push_back(seqno); });
  ASSERT_TRUE(s.ok()) << s.String();
  EXPECT_TRUE(discarded.empty());
  EXPECT_EQ(store->GetHighSeqno(), 3u);
}

// Over the limit, the writer that crosses a throttle step flushes the
// largest write cache; reads then come from tables.
TEST_F(LarchImplTest, TheThrottleFlushesTheLargestWriteCache) {
  config_.WriteCacheThrottleStep = 1 << 20;
  Batch small;
  small.Add(Op::Upsert, "s", 1, "x");
  ASSERT_TRUE(Write(1, small).ok());
  Batch large;
  for (int i = 0; i < 50; ++i) {
    large.Add(Op::Upsert, "doc" + std::to_string(i), 1 + i, std::string(1000, 'a' + i % 26));
  }
  ASSERT_TRUE(Write(2, large).ok());
  auto s1 = Engine().GetKVStore(1).second;
  auto s2 = Engine().GetKVStore(2).second;
  const uint64_t before1 = s1->GetWriteCacheMemUsed();
  const uint64_t before2 = s2->GetWriteCacheMemUsed();
  ASSERT_GT(before2, before1);

  // Below a step of logged bytes nothing is flushed, whatever the limit.
  Engine().SetWriteCacheLimit(before1 + before2 - 1);
  Engine().tryThrottleForWriteCache();
  EXPECT_EQ(s2->GetWriteCacheMemUsed(), before2);
  EXPECT_EQ(s2->GetStats().NTablesCreated, 0u);

  // A step later the larger store is flushed, which is enough: no write
  // cache is allowed at all.
  config_.WriteCacheThrottleStep = 0;
  config_.MaxWriteCacheSize = 0;
  s1.reset();
  s2.reset();
  engine_.reset();
  Batch more;
  more.Add(Op::Upsert, "doc0", 100, "new");
  ASSERT_TRUE(Write(2, more).ok());
  s2 = Engine().GetKVStore(2).second;
  EXPECT_GT(s2->GetStats().NTablesCreated, 0u);
  LookupBufferPair buffers;
  Slice meta, value;
  ASSERT_EQ(s2->Get("doc0", s2->GetSnapshot(), buffers, meta, value).code(), Status::OK);
  EXPECT_EQ(value.ToString(), "new");
  // A write cache that flushing cannot shrink further does not hold the
  // writer: the call returned.
  EXPECT_EQ(Engine().GetFlushWaitGroup().Count(), 0);
}

TEST_F(LarchImplTest, ABatchWithoutRoomIsCommittedMemoryOptimised) {
  config_.EnableWriteCacheCapacityCheck = true;
  config_.MaxWriteCacheSize = 0;
  Batch b;
  b.Add(Op::Upsert, "a", 1, "one").Add(Op::Upsert, "b", 2, "two");
  ASSERT_TRUE(Write(6, b).ok());
  auto store = Engine().GetKVStore(6).second;
  const KVStoreStats stats = store->GetStats();
  EXPECT_EQ(stats.NMemoryOptimisedCommitBatches, 1u);
  EXPECT_GT(stats.NTablesCreated, 0u);
  LookupBufferPair buffers;
  Slice key, meta, value;
  ASSERT_EQ(store->GetBySeqno(2, store->GetSnapshot(), buffers, key, meta, value).code(),
            Status::OK);
  EXPECT_EQ(key.ToString(), "b");

  // With room, the batch stays in the memtables; the limit holds until the
  // next throttle step recomputes it.
  Engine().SetWriteCacheLimit(UINT64_MAX / 2);
  Batch c;
  c.Add(Op::Upsert, "c", 3, "three");
  ASSERT_TRUE(Write(6, c).ok());
  EXPECT_EQ(store->GetStats().NMemoryOptimisedCommitBatches, 1u);
}

TEST_F(LarchImplTest, TheFlushRateIsTheFlushesOfTheLastPeriod) {
  // Periods of 1 ms: a rate per second is a thousand times the count.
  config_.StatsRefreshInterval = 1;
  config_.CheckpointCreationInterval = config_.MinCheckpointCreationInterval = 3600 * 1000;
  Batch b;
  b.Add(Op::Upsert, "a", 1, "one");
  ASSERT_TRUE(Write(6, b).ok());
  // Each refresh comes more than a period after the one before.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Engine().Stats().RefreshPeriodic();
  ASSERT_TRUE(Engine().Sync(true, false).ok());
  ASSERT_TRUE(Engine().NewCheckpoint(6).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Engine().Stats().RefreshPeriodic();
  LarchStats s;
  Engine().GetStats(s, 0);
  EXPECT_EQ(s.NFlushes, 2u);
  EXPECT_EQ(s.NumSyncFlushes, 1u);
  EXPECT_EQ(s.NumPersistentFlushes, 1u);
  EXPECT_FLOAT_EQ(s.NFlushesPerSec, 2000.0f);
}

TEST_F(LarchImplTest, MemoryLimitsOfTheQuota) {
  // 640 MiB, 16 MiB held by the fixed consumers, 10 MiB of index blocks.
  Larch::Impl::ResourceUsage u;
  u.BloomFilterMemUsed = 6 * kMiB;
  u.TableMetaMemUsed = 4 * kMiB;
  u.BufferMemUsed = 6 * kMiB;
  u.IndexBlockSize = 10 * kMiB;
  Engine().adjustMemoryLimits(u, false);
  BlockCache& cache = *Engine().GetBlockCacheObject();
  EXPECT_EQ(cache.Capacity(), 12.5 * kMiB);
  EXPECT_EQ(cache.shards().ShardAt(0).Capacity(), 200 * kKiB);
  EXPECT_EQ(Engine().GetWriteCacheLimit(), 32 * kMiB);
  EXPECT_EQ(Engine().GetBloomFilterMemoryQuota(), 512 * kMiB);

  struct Case {
    uint64_t used, index;
    uint64_t cache, writeCache;
  } cases[] = {
      // At the low-water mark nothing is left for either.
      {128 * kMiB, 10 * kMiB, 0, 0},
      // A target under the minimum cache size is no cache.
      {128 * kMiB - 1310719, 100 * kMiB, 0, 655359},
      {128 * kMiB - 5 * kMiB, 100 * kMiB, 4 * kMiB, kMiB / 2},
      // 8 MiB cacheable under a 90 MiB target: 10 MiB.
      {31 * kMiB / 2, 8 * kMiB, 10 * kMiB, 32 * kMiB},
  };
  for (const Case& c : cases) {
    Larch::Impl::ResourceUsage v;
    v.BufferMemUsed = c.used;
    v.IndexBlockSize = c.index;
    Engine().adjustMemoryLimits(v, true);
    EXPECT_EQ(cache.Capacity(), c.cache) << c.used;
    EXPECT_EQ(Engine().GetWriteCacheLimit(), c.writeCache) << c.used;
  }
  Engine().EnableBlockCache(false);
  EXPECT_EQ(cache.Capacity(), 0u);
}

TEST_F(LarchImplTest, AFatalStatusIsPassedOnAfterAPause) {
  const auto start = std::chrono::steady_clock::now();
  const Status s = Engine().checkStatus(Status(Status::Corruption, "bad block"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(s.code(), Status::Corruption);
  EXPECT_EQ(s.Message(), "bad block");
  // Other codes pass at once.
  EXPECT_EQ(Engine().checkStatus(Status(Status::NotFound, "x")).code(), Status::NotFound);
}

// Counts the statistics dumps among the engine's log lines.
struct DumpLog {
  explicit DumpLog(Larch::Config& config) {
    config.HostLogger = std::make_shared<spdlog::logger>(
        "fatal-dump", std::make_shared<spdlog::sinks::ostream_sink_mt>(text));
    config.HostLogger->set_level(spdlog::level::info);
    logger = config.HostLogger;
  }
  int Dumps() {
    logger->flush();
    int n = 0;
    const std::string all = text.str();
    for (size_t at = all.find("dbStats {"); at != std::string::npos;
         at = all.find("dbStats {", at + 1)) {
      ++n;
    }
    return n;
  }
  std::ostringstream text;
  std::shared_ptr<spdlog::logger> logger;
};

TEST_F(LarchImplTest, TheFirstFatalStatusDumpsAndLaterOnesAtMostOncePerWindow) {
  DumpLog log(config_);
  auto now = std::chrono::steady_clock::now();
  Engine().SetFatalStatusHooks([&now] { return now; }, [] {});
  const Status bad(Status::Invalid, "bad header");
  // Right after construction: a fatal result of recovery is dumped.
  EXPECT_EQ(Engine().checkStatus(bad).Message(), "bad header");
  EXPECT_EQ(log.Dumps(), 1);
  now += Larch::Impl::kFatalStatsDumpWindow - std::chrono::seconds(1);
  Engine().checkStatus(bad);
  Engine().checkStatus(Status(Status::Corruption, "bad block"));
  EXPECT_EQ(log.Dumps(), 1);
  now += std::chrono::seconds(1);
  Engine().checkStatus(bad);
  EXPECT_EQ(log.Dumps(), 2);
  Engine().checkStatus(bad);
  EXPECT_EQ(log.Dumps(), 2);
  EXPECT_NE(log.text.str().find("Fatal error: bad block"), std::string::npos);
}

TEST_F(LarchImplTest, TheFatalPauseHoldsNoStatisticsLock) {
  std::atomic<int> pauses{0};
  Engine().SetFatalStatusHooks([] { return std::chrono::steady_clock::now(); },
                               [this, &pauses] {
                                 if (pauses.fetch_add(1) > 0) return;
                                 // Run on other threads while the first fatal caller pauses: the
                                 // statistics and a second fatal result (with its dump window) must
                                 // not wait for it.
                                 auto other = std::async(std::launch::async, [this] {
                                   LarchStats st;
                                   Engine().GetStats(st, 0);
                                   return Engine().checkStatus(Status(Status::Invalid, "second"));
                                 });
                                 ASSERT_EQ(other.wait_for(std::chrono::seconds(20)),
                                           std::future_status::ready);
                                 EXPECT_EQ(other.get().Message(), "second");
                               });
  EXPECT_EQ(Engine().checkStatus(Status(Status::Corruption, "x")).code(), Status::Corruption);
  EXPECT_EQ(pauses.load(), 2);
}

// A segment goes only once every store has persisted past it, and only when
// the engine trims (its write-cache flush); a store's own flush removes
// nothing.
TEST_F(LarchImplTest, LogSegmentsGoOnceEveryStoreHasFlushedPastThem) {
  config_.WriteCacheThrottleStep = 1ull << 40;  // no throttle flush between the steps
  const auto segments = [this] {
    WALStats st;
    wal_->GetStats(st);
    return st.NActiveSegments;
  };
  const auto segmentFile = [this](int id) {
    return fs::exists(dir_ / ("wal/wal/wal." + std::to_string(id)));
  };
  Batch early;
  early.Add(Op::Upsert, "early", 1, "e");
  ASSERT_TRUE(Write(2, early).ok());
  uint64_t seqno = 1;
  // The first segment may hold 1 MiB, the second 2 MiB: three segments.
  for (int mib : {1, 2}) {
    Batch big;
    for (int i = 0; i < mib * 256 + 8; ++i) {
      big.Add(Op::Upsert, "doc" + std::to_string(i), ++seqno, std::string(4096, 'a' + mib));
    }
    ASSERT_TRUE(Write(1, big).ok());
  }
  ASSERT_EQ(wal_->GetSyncOffset().SegID, 3u);
  ASSERT_EQ(segments(), 3u);

  ASSERT_TRUE(Engine().SyncKVStore(1, false).ok());
  EXPECT_EQ(Engine().GetKVStore(1).second->GetReplayOffset().SegID, 3u);
  EXPECT_EQ(segments(), 3u);
  // Store 2 still needs the first segment.
  ASSERT_TRUE(Engine().tryWALTrim(false).ok());
  EXPECT_EQ(segments(), 3u);
  EXPECT_TRUE(segmentFile(1));

  ASSERT_TRUE(Engine().SyncKVStore(2, false).ok());
  EXPECT_EQ(segments(), 3u);
  ASSERT_TRUE(Engine().tryWALTrim(false).ok());
  EXPECT_EQ(segments(), 1u);
  EXPECT_FALSE(segmentFile(1));
  EXPECT_FALSE(segmentFile(2));
  EXPECT_TRUE(segmentFile(3));

  LookupBufferPair buffers;
  Slice meta, value;
  auto s2 = Engine().GetKVStore(2).second;
  ASSERT_EQ(s2->Get("early", s2->GetSnapshot(), buffers, meta, value).code(), Status::OK);
  EXPECT_EQ(value.ToString(), "e");
}

TEST_F(LarchImplTest, HistoryRetentionChecks) {
  config_.GetVBucketReferenceTime = [](uint16_t) { return std::optional<int64_t>(100); };
  config_.MetaValueHook = [](const Slice&) { return uint64_t(0); };
  Larch::Impl& e = Engine();
  EXPECT_FALSE(e.isHistoryEnabled());
  EXPECT_FALSE(e.canSizeRetainHistory(1));
  e.SetHistoryRetentionSize(1000);
  EXPECT_TRUE(e.canSizeRetainHistory(1000));
  EXPECT_FALSE(e.canSizeRetainHistory(1001));
  e.SetHistoryRetentionTime(60);
  EXPECT_TRUE(e.canTimeRetainHistory(40, 3));
  EXPECT_FALSE(e.canTimeRetainHistory(39, 3));
  EXPECT_FALSE(e.canTimeRetainHistory(101, 3));
  e.DisableHistoryEviction();
  EXPECT_TRUE(e.canSizeRetainHistory(UINT64_MAX));
  EXPECT_TRUE(e.canTimeRetainHistory(0, 3));
  e.EnableHistoryEviction();
  EXPECT_FALSE(e.canSizeRetainHistory(1001));

  for (uint32_t limit : {0u, 16u}) {
    e.SetExpiryPurgerNumActiveThreadsLimit(limit);
    EXPECT_EQ(e.GetExpiryPurgerNumActiveThreadsLimit(), limit);
  }
  e.SetExpiryPurgerNumActiveThreadsLimit(17);
  EXPECT_EQ(e.GetExpiryPurgerNumActiveThreadsLimit(), 16u);
  for (int64_t bad : {59, 86401}) e.SetExpiryPurgerInterval(bad, true);
  EXPECT_EQ(e.GetExpiryPurgerInterval(), 3600u);
  e.SetExpiryPurgerInterval(60, true);
  EXPECT_EQ(e.GetExpiryPurgerInterval(), 60u);
}

// Writers on eight threads send batches through the engine to 64 stores
// while the throttle queues flushes on the pool under a small limit and a
// reader reads; each
// document then reads back by key and by seqno, from tables and memtables,
// and a snapshot taken midway keeps its values.
TEST_F(LarchImplTest, ConcurrentWritersThrottledAcrossSixtyFourStores) {
  config_.MaxKVStores = 64;
  config_.WriteCacheThrottleStep = 16 << 10;
  pool_ = ThreadPool::GetOrCreate(2, 2, 0, 0);
  services_.threadPool = pool_.get();
  constexpr int kStores = 64;
  constexpr int kThreads = 8;
  constexpr int kBatches = 4;
  constexpr int kDocs = 8;
  // 256 KiB per memtable.
  config_.MaxWriteCacheSize = 512 << 10;
  const std::string filler(512, 'f');
  auto valueOf = [&](int b, int i) { return std::to_string(b) + ":" + std::to_string(i) + filler; };

  // Created before the threads start: Engine() builds the engine lazily.
  Larch::Impl& engine = Engine();
  std::atomic<int> failures{0};
  std::vector<std::shared_ptr<KVStoreSnapshot>> midway(kStores);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        for (int id = t; id < kStores; id += kThreads) {
          Batch batch;
          for (int i = 0; i < kDocs; ++i) {
            batch.Add(Op::Upsert, "k" + std::to_string(i), 1 + b * kDocs + i, valueOf(b, i));
          }
          if (!Write(static_cast<uint16_t>(id), batch).ok()) {
            failures++;
            continue;
          }
          if (b == 0) {
            auto [s, store] = engine.GetKVStore(static_cast<uint16_t>(id));
            if (store == nullptr) {
              failures++;
              continue;
            }
            midway[id] = store->GetSnapshot();
          }
        }
      }
    });
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    LookupBufferPair buffers;
    while (!done.load()) {
      for (uint16_t id = 0; id < kStores; ++id) {
        auto [s, store] = engine.GetKVStore(id);
        if (!s.ok()) continue;
        Slice meta, value;
        if (store->Get("k1", store->GetSnapshot(), buffers, meta, value).code() > 1) failures++;
      }
    }
  });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  ASSERT_EQ(failures.load(), 0);

  uint64_t tables = 0;
  for (uint16_t id = 0; id < kStores; ++id) {
    auto store = Engine().GetKVStore(id).second;
    auto snap = store->GetSnapshot();
    LookupBufferPair buffers;
    Slice key, meta, value;
    for (int i = 0; i < kDocs; ++i) {
      const std::string k = "k" + std::to_string(i);
      ASSERT_EQ(store->Get(k, snap, buffers, meta, value).code(), Status::OK);
      EXPECT_EQ(value.ToString(), valueOf(kBatches - 1, i));
      ASSERT_EQ(
          store->GetBySeqno(1 + (kBatches - 1) * kDocs + i, snap, buffers, key, meta, value).code(),
          Status::OK);
      EXPECT_EQ(key.ToString(), k);
      ASSERT_EQ(store->Get(k, midway[id], buffers, meta, value).code(), Status::OK);
      EXPECT_EQ(value.ToString(), valueOf(0, i));
    }
    tables += store->GetStats().NTablesCreated;
  }
  // The limit was exceeded many times over: the throttle flushed.
  EXPECT_GT(tables, 0u);
  midway.clear();
}

}  // namespace
}  // namespace larch
