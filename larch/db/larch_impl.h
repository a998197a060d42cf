#pragma once

// The engine implementation behind Larch: its lifecycle and heartbeat, the
// KV-store set and the store factory, the write entry with the write-cache
// throttle, memory control, reads and snapshots, and the statistics source
// of the engine's statistics.
//
// Host threads may write concurrently: batches for one store are serialised
// inside the store, batches for different stores run in parallel.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "db/kvstore_config.h"
#include "db/kvstore_set.h"
#include "db/larch_config.h"
#include "kvstore/kvstore.h"
#include "statistics/engine_stats.h"
#include "statistics/stats_source.h"
#include "util/logger.h"
#include "util/status.h"
#include "util/wait_group.h"
#include "util/worker.h"

namespace larch {

class BlockCache;
class EncryptionManager;
class ThreadPool;
class WAL;
struct LarchHistogramStats;

class Larch::Impl {
 public:
  using UpdateStatusCallback = KVStore::UpdateStatusCallback;
  using PostWriteDocsCallback = KVStore::PostWriteDocsCallback;
  using DocTransformCallback = KVStore::DocTransformCallback;

  static constexpr uint64_t kInitialWriteCacheLimit = 4 * kMiB;
  // A fatal status dumps the statistics at most once per this window.
  static constexpr std::chrono::seconds kFatalStatsDumpWindow{300};

  // Memory use by kind, summed over the stores, the WAL and the block cache.
  struct ResourceUsage {
    uint64_t WriteCacheMemUsed = 0;
    uint64_t BloomFilterMemUsed = 0;
    uint64_t BlockCacheMemUsed = 0;
    uint64_t IndexBlockSize = 0;
    uint64_t TableMetaMemUsed = 0;
    uint64_t WALMemUsed = 0;
    uint64_t BufferMemUsed = 0;
    uint64_t DataBlocksSize = 0;
  };

  // The engine as the host makes it: Open builds its directory, WAL, pool
  // and stores. `config` is copied; starts no thread, touches no file.
  explicit Impl(const Config& config);
  // An engine over a WAL that is already open, without Open: its stores
  // are made on demand. `wal` (null for none) and `histograms` (may be null)
  // outlive the engine; `services` is the template of what each new store is
  // given.
  Impl(const Config& config, WAL* wal, LarchHistogramStats* histograms,
       KVStoreConfig::EngineServices services = {});
  // Close, then shuts every store down and waits until the last reference
  // to each is gone.
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Lifecycle; Open, Close, Pause and Resume must not overlap.
  Status Open();
  void Close();
  Status Pause();
  void Resume();
  // Returns `s`; Invalid and Corruption are logged as fatal first, with a
  // statistics dump at most once per kFatalStatsDumpWindow.
  Status checkStatus(const Status& s);

  // Writes one batch to the store of `vbid` at `kvsRevision`, creating or
  // recreating it first when the set holds no open store of that revision;
  // then throttles the writer, whatever the outcome. ReadOnly "WriteDocs
  // cannot be invoked in read only mode" in a read-only (or paused) engine.
  // With EnableWriteCacheCapacityCheck, a batch the write cache has no room
  // for is committed memory-optimised.
  Status WriteDocs(uint16_t vbid, const std::vector<WriteOperation>& docs, uint32_t kvsRevision,
                   UpdateStatusCallback updateStatusCallback,
                   PostWriteDocsCallback postWriteDocsCallback,
                   DocTransformCallback docTransformCallback, HistoryMode historyMode);
  // Whether the batch's charge (value + 2 * (key + meta) of each Upsert and
  // Insert) fits under the write-cache limit beside what the cache holds.
  bool writeCacheHasCapacity(const std::vector<WriteOperation>& docs) const;
  uint64_t MemoryUsedWriteCache() const;
  uint64_t GetWriteCacheLimit() const { return writeCacheLimit.load(); }
  void SetWriteCacheLimit(uint64_t bytes) { writeCacheLimit.store(bytes); }
  // Run after every write batch: once per WriteCacheThrottleStep of logged
  // WAL bytes (claimed by one writer), recomputes the memory limits and
  // flushes the largest write cache not being flushed, or waits for a
  // running flush, until the write cache is back under its limit or no
  // flush can free more; then queues a flush of every store when the WAL
  // is over MaxWALSize.
  void tryThrottleForWriteCache();
  // Flushes the stores the modes select, recomputes the memory limits and
  // trims the WAL; the WAL trim's status.
  Status tryWriteCacheFlush(BlockingMode blocking, KVStore::FlushMode mode);
  Status Sync(bool flush, bool useMode3);
  Status SyncKVStore(uint16_t vbid, bool useMode3);
  // Syncs the WAL, then flushes the store unless its persisted state already
  // covers the WAL's sync point (modes Normal and Sync only).
  Status syncKVStore(uint16_t vbid, KVStore::FlushMode mode);
  // Deletes the WAL segments below the oldest offset any store needs.
  Status tryWALTrim(bool rollOver);

  // Memory control. Lock order: memoryLimitsMutex, then one block-cache
  // shard mutex at a time.
  void SetMemoryQuota(uint64_t quota, bool evictNow);
  void setMemoryQuota(uint64_t quota);
  ResourceUsage GetResourceUsage() const;
  void adjustMemoryLimits(const ResourceUsage& usage, bool evictNow);
  void EnableBlockCache(bool enable);
  void tryEvictBloomFilters();
  uint64_t GetMemoryQuota() const { return memoryQuota.load(); }
  uint64_t GetBloomFilterMemoryQuota() const { return bloomFilterMemoryQuota.load(); }
  BlockCache* GetBlockCacheObject() const { return blockCache.get(); }

  // KV-store management. Creates or reopens the store of (vbid, revision)
  // through the set; on codes 0 and 1 the open store is left in `out`.
  Status createKVStore(uint16_t vbid, uint32_t revision, std::shared_ptr<KVStore>& out,
                       const std::optional<CreateUsingMountConfig>& mountConfig);
  Status CreateKVStore(uint16_t vbid, uint32_t revision,
                       const std::optional<CreateUsingMountConfig>& mountConfig);
  // InvalidKVStore "KVStore ID:<vbid> is invalid" without an open store.
  std::pair<Status, std::shared_ptr<KVStore>> GetKVStore(uint16_t vbid) const;
  std::vector<uint16_t> GetKVStoreIDs() const;
  Status DeleteKVStore(uint16_t vbid, uint32_t revision);
  Status StartBackup(uint16_t vbid, const std::string& dir);
  Status StopBackup(uint16_t vbid);
  void ProcessPendingKVStoreCleanup() { kvstoreSet->ProcessPendingKVStoreCleanup(); }

  // Recovery, once per Open: removes obsolete revisions, opens every store
  // found (or those of KVStoresToRecover), replays the logged transactions
  // they have not persisted, and cuts the log after the last complete one.
  Status recovery();
  WALOffset GetRecoveryDataAfterDamage() const { return recoveryDataAfterDamage; }

  // The store's current state as an engine snapshot (the backup hook's).
  Status GetSnapshot(uint16_t vbid, std::unique_ptr<Snapshot>& snapshot);

  // Housekeeping.
  void scheduleHeartbeat();
  void heartbeatCallback();
  void tryBackup(bool force);

  // Settings.
  void SetExpiryPurgerInterval(int64_t seconds, bool validate);
  uint32_t GetExpiryPurgerInterval() const { return expiryPurgerInterval.load(); }
  void SetExpiryPurgerNumActiveThreadsLimit(uint32_t limit);
  uint32_t GetExpiryPurgerNumActiveThreadsLimit() const { return expiryPurgerActiveLimit.load(); }
  bool isHistoryEnabled() const;
  bool canSizeRetainHistory(uint64_t bytes) const;
  bool canTimeRetainHistory(int64_t seconds, uint16_t vbid) const;
  void SetHistoryRetentionSize(uint64_t bytes);
  void SetHistoryRetentionTime(int64_t seconds);
  void EnableHistoryEviction();
  void DisableHistoryEviction();
  void recomputeHistoryRetentionWindow();
  void SetBackupInterval(int64_t minutes);
  std::vector<std::string> GetActiveEncryptionKeyIDs() const;

  // Statistics, through the engine's one statistics object.
  EngineStats& Stats() { return *engineStats; }
  void GetStats(LarchStats& stats, int64_t maxAgeMs) { engineStats->GetStats(stats, maxAgeMs); }
  // The counter every snapshot object of the engine counts in; shared so
  // that a snapshot never points into a destroyed engine.
  const std::shared_ptr<std::atomic<int64_t>>& SnapshotCounter() const {
    return numActiveSnapshots;
  }
  std::atomic<uint64_t>& NumActivePurgers() { return nActivePurgers; }

  const Config& GetConfig() const { return config; }
  WAL* GetWAL() const { return wal; }
  bool IsReadOnly() const { return readOnly.load(); }
  KVStoreSet& GetKVStoreSet() { return *kvstoreSet; }
  WaitGroup& GetFlushWaitGroup() { return flushWg; }

 private:
  // The engine as its statistics read it; the statistics gather through
  // this view only.
  class StatsView : public StatsSource {
   public:
    explicit StatsView(Impl& impl) : impl(impl) {}
    EngineFigures GetEngineFigures() override;
    std::vector<uint16_t> GetKVStoreList() override { return impl.GetKVStoreIDs(); }
    std::pair<Status, KVStoreRef> GetKVStore(uint16_t vbid) override;
    std::vector<KVStoreRef> GetOpenKVStores() override;
    KVStoreStats GetRetainedStats() override { return impl.kvstoreSet->GetStats(); }
    std::string GetReplayWALOffset() override;
    uint64_t GetKVStoreSetMemoryUsed() override { return impl.kvstoreSet->GetMemoryUsed(); }
    bool HasWAL() override { return impl.wal != nullptr; }
    void GetWALStats(WALStats& stats) override;
    uint64_t GetWALTotalMemUsed() override;
    uint64_t GetWALMemUsed() override;
    BlockCache* GetBlockCache() override { return impl.blockCache.get(); }
    ThreadPool* GetThreadPool() override { return impl.threadPool.get(); }
    void AddEncryptionStats(EncryptionStats& stats) override;

   private:
    Impl& impl;
  };

  void init();
  std::shared_ptr<KVStore> makeKVStore(uint16_t vbid, uint32_t revision);
  Status openEngine();
  // Every step of the flush scope of tryWriteCacheFlush, for one store.
  void flushForEngine(KVStore& store, bool everyStore, bool walBehind, BlockingMode blocking,
                      KVStore::FlushMode mode);
  void tryRunPurger(KVStore& store);
  bool walOverSize() const;

  std::unique_ptr<Directory> dbDir;
  bool opened = false;
  std::atomic<bool> readOnly;
  Config config;
  std::unique_ptr<Logger> logger;
  TaskGroupId groupId;
  std::shared_ptr<ThreadPool> threadPool;
  std::unique_ptr<WAL> ownedWal;
  WAL* wal = nullptr;
  std::unique_ptr<EncryptionManager> ownedEncryptionMgr;
  EncryptionManager* encryptionMgr = nullptr;
  // Whether Open has put the file-statistics decorator around the file
  // system already: a reopen must not wrap it twice.
  bool fileSystemWrapped = false;
  uint64_t configFileSize = 0;
  StatsView statsView{*this};
  std::unique_ptr<EngineStats> engineStats;
  LarchHistogramStats* histograms = nullptr;
  KVStoreConfig::EngineServices services;

  // Guards lastFatalStatsDumpTime; never held across the fatal pause.
  std::mutex fatalDumpMutex;
  std::chrono::steady_clock::time_point lastFatalStatsDumpTime;
  std::unique_ptr<LarchStats> pausedLarchStats;
  std::unique_ptr<LarchFileStats> pausedLarchFileStats;

  std::atomic<uint64_t> nActivePurgers{0};
  std::atomic<uint64_t> nPurgerRuns{0};
  std::atomic<uint64_t> nDropEncryptionKeysCompacts{0};
  std::mutex purgerMutex;

  // Guards heartbeatTask.
  std::mutex heartbeatMutex;
  TaskHandle heartbeatTask;
  WaitGroup heartBeatWg{"heartBeatWg"};
  WaitGroup kvstoreShutdownWg{"kvstoreShutdownWg"};
  WaitGroup flushWg{"flushWg"};

  std::unique_ptr<BlockCache> blockCache;
  std::atomic<bool> blockCacheEnabled{false};

  std::mutex memoryLimitsMutex;
  std::atomic<uint64_t> memoryQuota{4 * kMiB};
  std::atomic<uint64_t> memoryQuotaLowWaterMark{4 * kMiB};
  std::atomic<uint64_t> writeCacheLimit{kInitialWriteCacheLimit};
  std::mutex bloomEvictionMutex;
  uint16_t bloomEvictionCursor = 0;  // guarded by bloomEvictionMutex
  std::atomic<uint64_t> bloomFilterMemoryQuota{4 * kMiB};
  std::atomic<double> fragmentationRatio{0.25};
  // The WAL's logged bytes when the last throttle pass was claimed.
  std::atomic<uint64_t> lastThrottleWALBytes{0};

  std::atomic<uint32_t> expiryPurgerInterval{3600};
  std::atomic<uint32_t> expiryPurgerActiveLimit{4};

  const std::shared_ptr<std::atomic<int64_t>> numActiveSnapshots =
      std::make_shared<std::atomic<int64_t>>(0);
  std::atomic<bool> historyEvictionEnabled{true};
  std::atomic<uint64_t> historyRetentionSize{0};
  std::atomic<int64_t> historyRetentionTime{0};
  std::atomic<int64_t> backupInterval{0};

  std::unique_ptr<KVStoreSet> kvstoreSet;
  WALOffset recoveryDataAfterDamage;
};

}  // namespace larch
