#pragma once

// The engine implementation behind Larch: its lifecycle and heartbeat, the
// KV-store set and the store factory, the write entry with the write-cache
// throttle, memory control, reads and snapshots, and the statistics source
// of the engine's statistics.
//
// Host threads may write concurrently: batches for one store are serialised
// inside the store, batches for different stores run in parallel.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/kvstore_config.h"
#include "db/kvstore_set.h"
#include "db/larch_config.h"
#include "kvstore/kvstore.h"
#include "lsm/tree_owner_lock.h"
#include "statistics/engine_stats.h"
#include "statistics/stats_source.h"
#include "util/logger.h"
#include "util/status.h"
#include "util/wait_group.h"
#include "util/worker.h"
#include "wal/wal_config.h"

namespace larch {

class BlockCache;
class CoroutineRuntime;
class EncryptionManager;
class ThreadPool;
class WAL;
class WALScanner;
struct LarchHistogramStats;

// Hidden: only the facade above it is part of the library's interface.
class __attribute__((visibility("hidden"))) Larch::Impl {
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
  // Close (waiting first for a Close running on another thread, logged
  // every five seconds), then shuts every store down and waits until the
  // last reference to each is gone. REQUIRES: !MustCloseElsewhere().
  ~Impl();
  // Whether a Close here would be refused for what this thread is inside:
  // a call, read or Close of this engine (a host callback there), or a
  // thread the library started. The engine cannot be closed and freed on
  // such a thread without freeing under what runs there.
  bool MustCloseElsewhere();
  // Destroys `impl` on a thread of its own, whose Close waits for the call
  // or Close this thread is inside to return; logged at warning.
  static void DestroyElsewhere(std::unique_ptr<Impl> impl);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Lifecycle; Open, Close, Pause and Resume must not overlap.
  Status Open();
  // The admission of one call of the host that may change the directory:
  // between a successful Open and Close it is counted until it is
  // destroyed, and Close and Pause wait for the calls counted.
  class [[nodiscard]] CallPass {
   public:
    CallPass(CallPass&& other) noexcept
        : impl(std::exchange(other.impl, nullptr)), refusal(std::move(other.refusal)) {}
    CallPass& operator=(CallPass&&) = delete;
    ~CallPass();
    bool ok() const { return refusal.ok(); }
    const Status& status() const { return refusal; }

   private:
    friend class Impl;
    CallPass(Impl* counted, Status s) : impl(counted), refusal(std::move(s)) {}
    // The call's log lines are written once it has left every engine lock.
    LogDeferral deferral;
    Impl* impl;
    Status refusal;
  };
  // Marks the calling thread as inside a read that calls the host back
  // while it holds a store: a Close from such a callback would wait for the
  // read around it.
  class [[nodiscard]] ReadScope {
   public:
    explicit ReadScope(const Impl& engine);
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

   private:
    // The read's log lines are written once it has left the store's locks.
    LogDeferral deferral;
    const Impl* engine;
  };
  // Admits `operation`. Refused with Invalid "<operation> can only be
  // called on an opened larch instance" once Close has begun, and on an
  // engine that is not open unless `answersItself`: the call's own checks,
  // on an engine without open stores and without a WAL, refuse it or change
  // nothing. In a forked child every call is refused.
  CallPass Admit(const char* operation, bool answersItself = false);
  // Refused in a forked child, on a thread the library started (the
  // pool's, shared by every engine), from within an admitted call or a
  // ReadScope of this engine (a host callback of a running call; another
  // engine's callback may close it) and beside another Close; waits for a
  // Pause or Resume in progress, then for the admitted calls, before it
  // shuts the stores down.
  Status Close();
  // Waits for the admitted calls before it takes the paused statistics;
  // refused on a thread the library started, from within an admitted call
  // of this engine, during Close, and while another Pause or a Resume runs.
  Status Pause();
  // Invalid without a Pause, and from within an admitted call of this
  // engine (it waits for a running OwnWritesScope). When the statistics
  // changed while paused, Invalid "Expected no writes between Larch pause
  // and resume" and the engine stays paused, with the figures now seen as
  // the ones the next Resume compares against.
  Status Resume();
  // Marks a call the engine takes while paused that writes files of its own
  // (clones and backups): what the compared figures moved by while such
  // calls ran is added to the paused figures, so Resume refuses only writes
  // the engine did not take. Pause takes its figures, and Resume compares,
  // with no such call running.
  class [[nodiscard]] OwnWritesScope {
   public:
    explicit OwnWritesScope(Impl& engine);
    ~OwnWritesScope();
    OwnWritesScope(const OwnWritesScope&) = delete;
    OwnWritesScope& operator=(const OwnWritesScope&) = delete;

   private:
    Impl& engine;
    std::shared_lock<std::shared_mutex> lock;
    bool counted = false;
  };
  // Whether this process is a child forked after the engine was made or
  // opened: the engine and its threads belong to the parent.
  bool InForkedChild() const;
  // Counts the forks this process descends through.
  static uint64_t ForkGeneration();
  // Invalid "<operation> refused in a forked child: ...".
  static Status ForkedChildRefusal(const char* operation);
  // Returns `s`; Invalid and Corruption are logged as fatal first, with a
  // statistics dump at most once per kFatalStatsDumpWindow.
  Status checkStatus(const Status& s);
  // Replaces the clock of checkStatus's dump window and its 100 ms pause
  // (tests). REQUIRES: no checkStatus running.
  void SetFatalStatusHooks(std::function<std::chrono::steady_clock::time_point()> clock,
                           std::function<void()> pause) {
    fatalClock = std::move(clock);
    fatalPause = std::move(pause);
  }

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
  void SetWriteCacheLimit(uint64_t bytes) { setWriteCacheLimit(bytes); }
  // Run after every write batch: once per WriteCacheThrottleStep of logged
  // WAL bytes (claimed by one writer), recomputes the memory limits and
  // flushes the largest write cache not being flushed, or waits for a
  // running flush, until the write cache is back under its limit or no
  // flush can free more; then queues a flush of every store when the WAL
  // is over MaxWALSize.
  void tryThrottleForWriteCache();
  // Flushes the stores the modes select, recomputes the memory limits and
  // trims the WAL; the WAL trim's status, or with BlockingMode::Blocking
  // (the host's Sync) the first failed flush of an open store.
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
  ResourceUsage GetResourceUsage() const { return resourceUsage(wal); }
  // The same without the block cache's own use, which neither the limits
  // nor the throttle read: summing it walks every cache shard.
  ResourceUsage usageForLimits() const { return usageForLimits(wal); }
  void adjustMemoryLimits(const ResourceUsage& usage, bool evictNow) {
    adjustMemoryLimits(usage, evictNow, wal);
  }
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
  // InvalidKVStore "KVStore ID:<vbid> is invalid" without an open store;
  // the forked-child refusal in a forked child.
  std::pair<Status, std::shared_ptr<KVStore>> GetKVStore(uint16_t vbid) const;
  // Empty in a forked child.
  std::vector<uint16_t> GetKVStoreIDs() const;
  Status DeleteKVStore(uint16_t vbid, uint32_t revision);
  Status StartBackup(uint16_t vbid, const std::string& dir);
  Status StopBackup(uint16_t vbid);
  void ProcessPendingKVStoreCleanup() { kvstoreSet->ProcessPendingKVStoreCleanup(); }

  // Recovery, once per Open: removes obsolete revisions, opens every store
  // found (or those of KVStoresToRecover), replays the logged transactions
  // they have not persisted, and cuts the log after the last complete one.
  Status recovery();
  // A new log after every position the stores persisted and at segment
  // `firstSegment` at least, for a directory whose marker says its log is
  // not to be replayed (a clone, or a log dropped after accepted damage);
  // removes the marker once the stores are past the old positions, or, with
  // `keepMarker` (a store on disk was not opened), makes it name the new
  // log's first segment, from which later Opens replay.
  Status startLogAfterStores(bool keepMarker = false, uint64_t firstSegment = 0);
  // Persists `stores`, whose positions lie in the log before a restart, at
  // the restarted log's position; removes the marker unless `keepMarker`.
  Status adoptIntoRestartedLog(const std::vector<std::shared_ptr<KVStore>>& stores,
                               bool keepMarker);
  // Drops the log from `cut` on under AllowWALDamageLoss: cuts the last
  // segment when that is enough, else persists what was replayed and starts
  // a new log after the stores.
  Status dropLogFrom(const WALOffset& cut);
  // Corruption naming the damage (`what`) and what cutting at `cut` would lose; OK,
  // with the loss noted, under AllowWALDamageLoss.
  Status judgeDamage(WALScanner& scan, const std::string& what, const WALOffset& cut);
  Status removeLogRestartMarker();
  // Invalid, naming the log and its count of records, when an engine opened
  // without its log finds that the log holds writes its stores do not have.
  Status refuseUnreplayedLog();
  // What recovery dropped under AllowWALDamageLoss (see LarchStats).
  struct RecoveryLoss {
    uint64_t records = 0;
    uint64_t bytes = 0;
    std::string seqnos;
  };
  const RecoveryLoss& GetRecoveryLoss() const { return recoveryLoss; }

  // Checkpoints, rollback, clones and mounts.
  Status NewCheckpoint(uint16_t vbid);
  Status Rollback(uint16_t vbid, uint64_t seqno, const RollbackCallback& callback);
  std::pair<Status, CloneManifest> Clone(const std::string& destination);
  std::pair<Status, CloneManifest> Clone(const std::string& destination, uint16_t vbid);
  Status MountKVStore(uint16_t vbid, uint32_t revision, const KVStoreMountConfig& mountConfig);

  // The store's current state as an engine snapshot (the backup hook's).
  Status GetSnapshot(uint16_t vbid, std::unique_ptr<Snapshot>& snapshot);
  // Reads every element of `ops` through `snapshot`, on min(IOQueueDepth,
  // Size) routines of the calling thread when that is 2 or more and the
  // thread has a runtime for them, else in a plain loop. An exception of
  // the callback ends the batch and is rethrown once every routine has
  // stopped. RetryLater, with no callback made, when the routines' stacks
  // cannot be allocated.
  Status GetDocs(const Snapshot& snapshot, const Operations<GetOperation>& ops,
                 const GetDocsCallback& callback);
  // The calling thread's runtime for routine stacks of MaxCoroutineStackSize,
  // made on first use (each stack size has its own) and destroyed when the
  // thread exits; null inside a routine and when it cannot be made.
  CoroutineRuntime* getCoroutineRuntime() const;

  // Requested compactions and purges.
  enum class CompactionType : int { Compact = 0, DropEncryptionKeys = 1, CompactRange = 2 };
  using CompactionCallbackFactory = KVStore::CompactionCallbackFactory;
  // Invalid for keys to drop unless `storeType` is All or when they hold
  // the current key; Cancelled when none of them is in use.
  std::pair<CompactionType, Status> getCompactionType(StoreType storeType,
                                                      const std::vector<std::string>& dropKeys);
  // Syncs the store and trims the WAL, compacts as `type` says, and syncs
  // and trims again; the first failure ends it.
  Status compactKVStore(uint16_t vbid, StoreType storeType, CompactionType type,
                        CompactionCallbackFactory factory, const std::vector<std::string>& dropKeys,
                        const Slice& start, const Slice& end);
  Status CompactKVStore(uint16_t vbid, StoreType storeType, CompactionCallbackFactory factory,
                        const std::vector<std::string>& dropKeys);
  // A non-empty range compacts the key index's tables over it first; keys
  // to drop are then dropped from all three indexes.
  Status CompactKVStore(uint16_t vbid, const Slice& start, const Slice& end,
                        CompactionCallbackFactory factory,
                        const std::vector<std::string>& dropKeys);
  // Compacts without syncing first.
  Status RunImplicitCompactKVStore(uint16_t vbid, StoreType storeType);
  Status PurgeKVStore(uint16_t vbid, bool force);
  uint64_t GetNumDropEncryptionKeysCompacts() const { return nDropEncryptionKeysCompacts.load(); }

  // Block sizes of the tables written from now on, pushed to every open
  // store and given to stores made later; nothing at all before Open.
  enum class TreeBlockSizeType : int {
    SeqTreeDataBlockSize = 0,
    SeqTreeValueBlockSize = 1,
    SeqTreeIndexBlockSize = 2,
    KeyTreeDataBlockSize = 3,
    KeyTreeIndexBlockSize = 4
  };
  void SetBlockSize(TreeBlockSizeType type, uint64_t size);
  uint64_t GetBlockSize(TreeBlockSizeType type) const;
  // Ignored outside [0.1, 1]; stored before Open, pushed to open stores.
  void SetFragmentationRatio(double ratio);

  // Housekeeping.
  void scheduleHeartbeat();
  // On return no heartbeat is armed and none runs; one arms again only
  // after heartBeatWg is activated.
  void stopHeartbeat();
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
  Status SetCurrentEncryptionKey(const hd::crypto::DataEncryptionKey& key);

  // Fusion settings; the three strings are each read and written under a
  // lock of their own, the rest are atomic.
  int64_t GetFusionUploadInterval() const { return fusionUploadInterval.load(); }
  void SetFusionUploadInterval(int64_t seconds);
  int64_t GetFusionLogCheckpointInterval() const { return fusionLogCheckpointInterval.load(); }
  void SetFusionLogCheckpointInterval(int64_t seconds);
  double GetFusionLogStoreFragmentationThreshold() const {
    return fusionLogStoreFragmentationThreshold.load();
  }
  void SetFusionLogStoreFragmentationThreshold(double threshold);
  std::string GetFusionLogStoreURI() const { return fusionLogStoreURI.Get(); }
  // Invalid "FusionLogStoreURI already set" for another URI than a
  // non-empty current one; else stores it, sets the fusion thread counts and
  // tells every open store.
  Status SetFusionLogStoreURI(const std::string& uri);
  std::string GetFusionMetadataStoreURI() const { return fusionMetadataStoreURI.Get(); }
  Status SetFusionMetadataStoreURI(const std::string& uri);
  std::string GetFusionMetadataStoreAuthToken() const { return fusionAuthToken.Get(); }
  void SetFusionMetadataStoreAuthToken(const std::string& token) { fusionAuthToken.Set(token); }
  bool isFusionConfigured() const;
  std::pair<nlohmann::json, Status> GetFusionStorageSnapshot(const std::string& fusionNamespace,
                                                             uint16_t vbid,
                                                             const std::string& snapshotId,
                                                             FusionTimePoint validTill);
  Status ReleaseFusionStorageSnapshot(const std::string& fusionNamespace, uint16_t vbid,
                                      const std::string& snapshotId);

  // Statistics, through the engine's one statistics object.
  EngineStats& Stats() { return *engineStats; }
  void GetStats(LarchStats& stats, int64_t maxAgeMs) {
    engineStats->GetStats(stats, maxAgeMs);
    std::shared_lock<std::shared_mutex> lock(stateMutex);
    stats.RecoveryDroppedRecords = recoveryLoss.records;
    stats.RecoveryDroppedBytes = recoveryLoss.bytes;
    stats.RecoveryDroppedSeqnos = recoveryLoss.seqnos;
  }
  // The counter every snapshot object of the engine counts in; shared so
  // that a snapshot never points into a destroyed engine.
  const std::shared_ptr<std::atomic<int64_t>>& SnapshotCounter() const {
    return numActiveSnapshots;
  }
  std::atomic<uint64_t>& NumActivePurgers() { return nActivePurgers; }

  const Config& GetConfig() const { return config; }
  WAL* GetWAL() const { return wal; }
  bool IsReadOnly() const { return readOnly.load(); }
  // No Open has got as far as the directory: no log exists yet.
  bool NeverOpened() const { return !openAttempted.load(); }
  KVStoreSet& GetKVStoreSet() { return *kvstoreSet; }
  WaitGroup& GetFlushWaitGroup() { return flushWg; }

 private:
  // The limit, and the arena blocks kept for memtables with it.
  void setWriteCacheLimit(uint64_t bytes);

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
    bool HasWAL() override;
    void GetWALStats(WALStats& stats) override;
    uint64_t GetWALTotalMemUsed() override;
    uint64_t GetWALMemUsed() override;
    BlockCache* GetBlockCache() override { return impl.blockCache.get(); }
    QueuedTasks GetQueuedTasks() override;
    void AddEncryptionStats(EncryptionStats& stats) override;

   private:
    Impl& impl;
  };

  // A string read and written under its own reader-writer lock.
  class GuardedString {
   public:
    explicit GuardedString(std::string value) : value(std::move(value)) {}
    std::string Get() const {
      std::shared_lock<std::shared_mutex> lock(mutex);
      return value;
    }
    void Set(const std::string& v) {
      std::unique_lock<std::shared_mutex> lock(mutex);
      value = v;
    }
    // Runs `f` with the value under the shared lock.
    template <typename F>
    auto With(F&& f) const {
      std::shared_lock<std::shared_mutex> lock(mutex);
      return f(value);
    }

   private:
    mutable std::shared_mutex mutex;
    std::string value;
  };

  void init();
  std::shared_ptr<KVStore> makeKVStore(uint16_t vbid, uint32_t revision);
  // Open without its exception guard: undoes a failed openEngine, so a
  // failed Open leaves the engine closed and its directory unlocked.
  Status openOrUndo();
  Status openEngine();
  // Sets the log the getters read.
  void publishWAL(WAL* log);
  // The usage and the limits with `log` as the engine's log (null: none).
  ResourceUsage resourceUsage(const WAL* log) const;
  ResourceUsage usageForLimits(const WAL* log) const;
  void adjustMemoryLimits(const ResourceUsage& usage, bool evictNow, WAL* log);
  // Starts the store's expiry purger when it is due and fewer than the
  // limit run, or regardless of both with `force`.
  Status tryRunPurger(KVStore& store, bool force);
  void setBlockSize(TreeBlockSizeType type, uint64_t size);
  bool walOverSize() const;

  // Logs at warning each store that is still held, with its live snapshots
  // and iterators.
  void reportHeldKVStores();
  // Waits, with `lock` on callGateMutex, until no admitted call runs.
  void drainCalls(std::unique_lock<std::mutex>& lock);
  // Invalid "<operation> cannot be called from within a callback of a
  // running call", "<operation> cannot be called on a thread of the engine
  // library" and "<operation> refused: Close is in progress".
  static Status CallbackRefusal(const char* operation);
  static Status OwnThreadRefusal(const char* operation);
  static Status ClosingRefusal(const char* operation);
  void closeForDestruction();
  // Clears `closing`, however Close ends; the last thing a Close does.
  void endClose();
  struct CloseEnd {
    Impl* impl;
    ~CloseEnd() { impl->endClose(); }
  };
  // Clears pausingOrResuming, however Pause or Resume ends.
  void endPauseOrResume();
  struct PauseOrResumeEnd {
    Impl* impl;
    ~PauseOrResumeEnd() { impl->endPauseOrResume(); }
  };

  std::unique_ptr<Directory> dbDir;
  // Read by getters on any thread.
  std::atomic<bool> opened{false};
  // Set with `opened` by the first Open that gets that far; never cleared.
  std::atomic<bool> openAttempted{false};
  // The fork generation (see InForkedChild) of the process that made or
  // opened the engine.
  uint64_t ownerForkGeneration = 0;
  // Guards serving, closing, closingThread, callsRunning, draining and
  // pausingOrResuming; callGateCv is signalled when callsRunning drops to
  // zero, a drain ends, a Pause or Resume ends or a Close ends.
  std::mutex callGateMutex;
  std::condition_variable callGateCv;
  // Open succeeded and Close has not begun; `opened` is also set while an
  // open is attempted.
  bool serving = false;
  // Close has begun and not finished: set from its admission to its last
  // step, the release of the pool included.
  bool closing = false;
  std::thread::id closingThread;
  uint64_t callsRunning = 0;
  bool draining = false;
  // A Pause or Resume is stopping or restarting the stores.
  bool pausingOrResuming = false;
  // The engine directory's lock, held from Open until Close unless read-only.
  TreeOwnerLock dirLock;
  std::atomic<bool> readOnly;
  Config config;
  std::unique_ptr<Logger> logger;
  TaskGroupId groupId;
  // Guards what Open and Close replace under the getters and the memory
  // setters that may run beside them: statsWal, recoveryLoss, and the
  // writes of threadPool (the engine's own paths read it unlocked where it
  // cannot change).
  mutable std::shared_mutex stateMutex;
  std::shared_ptr<ThreadPool> threadPool;
  std::unique_ptr<WAL> ownedWal;
  WAL* wal = nullptr;
  // The log as the getters see it: set once Open has recovered through it,
  // cleared before a reopen replaces it. A log still opening has no
  // segment to report on.
  WAL* statsWal = nullptr;
  // The log's configuration as Open built it, with or without a WAL.
  WALConfig logConfig;
  std::unique_ptr<EncryptionManager> ownedEncryptionMgr;
  EncryptionManager* encryptionMgr = nullptr;
  // The file system as the host configured it; every Open starts from it.
  FileSystem hostFileSystem;
  std::atomic<uint64_t> configFileSize{0};
  StatsView statsView{*this};
  std::unique_ptr<EngineStats> engineStats;
  LarchHistogramStats* histograms = nullptr;
  KVStoreConfig::EngineServices services;

  // Guards lastFatalStatsDumpTime; never held across the fatal pause, so
  // GetStats and other fatal results never wait behind it.
  std::mutex fatalDumpMutex;
  // Unset until the first dump: the first fatal result, even one of
  // recovery right after construction, always dumps.
  std::optional<std::chrono::steady_clock::time_point> lastFatalStatsDumpTime;
  // See SetFatalStatusHooks.
  std::function<std::chrono::steady_clock::time_point()> fatalClock = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void()> fatalPause = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  // Held shared by every OwnWritesScope, exclusively by Pause while it sets
  // the two paused records and by Resume while it compares and clears them.
  std::shared_mutex pausedFiguresMutex;
  std::unique_ptr<LarchStats> pausedLarchStatsPtr;
  std::unique_ptr<LarchFileStats> pausedLarchFileStatsPtr;
  // The figures Resume compares, in its order.
  using PauseFigures = std::array<uint64_t, 8>;
  static PauseFigures figuresOf(const LarchStats& stats, const LarchFileStats& files);
  PauseFigures takePauseFigures();
  // Guards the three below, which the OwnWritesScopes counted while paused
  // keep: how many run, the figures when the first of them began, and what
  // the figures moved by while they ran since the paused records were taken.
  std::mutex ownWritesMutex;
  int ownWritesRunning = 0;
  PauseFigures ownWritesStart{};
  PauseFigures ownWritesMoved{};

  std::atomic<uint64_t> nActivePurgers{0};
  std::atomic<uint64_t> nPurgerRuns{0};
  std::atomic<uint64_t> nDropEncryptionKeysCompacts{0};
  std::mutex purgerMutex;

  // Guards heartbeatTask.
  std::mutex heartbeatMutex;
  TaskHandle heartbeatTask;
  WaitGroup heartBeatWg{"heartBeatWg"};
  WaitGroup kvstoreShutdownWg{"kvstoreShutdownWg"};
  // Every store made, for a Close that waits for them to name those still
  // held.
  std::mutex madeStoresMutex;
  std::vector<std::weak_ptr<KVStore>> madeStores;  // guarded by madeStoresMutex
  WaitGroup flushWg{"flushWg"};

  std::unique_ptr<BlockCache> blockCache;
  std::atomic<bool> blockCacheEnabled{false};

  std::mutex memoryLimitsMutex;
  std::atomic<uint64_t> memoryQuota{4 * kMiB};
  std::atomic<uint64_t> memoryQuotaLowWaterMark{4 * kMiB};
  std::atomic<uint64_t> writeCacheLimit{kInitialWriteCacheLimit};
  // Arena blocks of flushed memtables, kept for the next ones up to what
  // the write cache may hold (the limit for each of LSMNumMemtables).
  std::shared_ptr<ArenaBlockPool> memtableBlockPool;
  std::mutex bloomEvictionMutex;
  uint16_t bloomEvictionCursor = 0;  // guarded by bloomEvictionMutex
  std::atomic<uint64_t> bloomFilterMemoryQuota{4 * kMiB};
  std::atomic<double> fragmentationRatio{0.25};
  // Indexed by TreeBlockSizeType.
  std::atomic<uint64_t> blockSizes[5];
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

  std::atomic<int64_t> fusionUploadInterval{600};
  std::atomic<int64_t> fusionLogCheckpointInterval{900};
  std::atomic<double> fusionLogStoreFragmentationThreshold{0.5};
  GuardedString fusionAuthToken{""};
  GuardedString fusionLogStoreURI{""};
  GuardedString fusionMetadataStoreURI{""};

  std::unique_ptr<KVStoreSet> kvstoreSet;
  RecoveryLoss recoveryLoss;  // guarded by stateMutex
  // Set by recovery when KVStoresToRecover left a store on disk out: that
  // store may need the whole log the Open found, so the log is never
  // trimmed below its start at the end of recovery. Written by Open only.
  WALOffset leftOutLogStart = kNoWALOffset;
};

}  // namespace larch
