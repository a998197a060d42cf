#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lsm/checkpoint.h"
#include "lsm/compaction_picker.h"
#include "lsm/flush_work.h"
#include "lsm/level_scorer.h"
#include "lsm/level_state.h"
#include "lsm/lookup_buffer.h"
#include "lsm/lsm_tree_config.h"
#include "lsm/memtable_list.h"
#include "lsm/rollback_transaction.h"
#include "lsm/snapshot.h"
#include "lsm/sstable/sstable_config.h"
#include "lsm/sstable/sstable_writer.h"
#include "lsm/tree_counters.h"
#include "lsm/tree_owner_lock.h"
#include "lsm/tree_recovery.h"
#include "lsm/tree_snapshot.h"
#include "lsm/user_stats.h"
#include "statistics/lsm_tree_stats.h"
#include "util/file_system.h"
#include "util/logger.h"
#include "util/status.h"
#include "util/wait_group.h"
#include "util/worker.h"
#include "wal/wal_offset.h"

namespace larch {

class Iterator;
class Memtable;
class MergeIterator;
class SnapshotIterator;
class ThreadPool;

// The kinds of background work stopped and resumed together.
enum class BackgroundWorkKind : int { Flush = 0, Compaction = 1, All = 5 };

// One LSM tree: the key, sequence or local-document index of a KV store, or
// a tree used by itself. Construction touches no file; Open restores the
// tree from its state files and checkpoints, reads or writes its
// "config.json" and, when writable, takes its "file.lock". Not copyable.
//
// Writes come from one writer thread at a time, as write transactions
// (BeginTxn, Add..., EndTxn or AbortTxn). Reads, snapshots and flushes may
// run on any thread; readers copy the memtable list and the tree snapshot
// under treeMutex and read without tree locks.
//
// Lock order: txnMutex before treeMutex; the background-work mutex before
// treeMutex; the purge mutex inside treeMutex.
class LSMTree {
 public:
  using GCContextFactory = std::function<std::unique_ptr<GCContext>(bool)>;

  // Figures a compaction adds to its caller's record.
  struct CompactionStats {
    std::atomic<uint64_t> bytesRead{0};
    std::atomic<uint64_t> bytesWritten{0};
    uint64_t durationMs = 0;
  };

  explicit LSMTree(LSMTreeConfig config);
  // Closes an open tree; a failure of Close is logged.
  ~LSMTree();

  LSMTree(const LSMTree&) = delete;
  LSMTree& operator=(const LSMTree&) = delete;

  // Lists the state files, then opens with them.
  Status Open();
  // Invalid "<Name> is already Open" on an open tree. A failed Open leaves
  // the tree closed.
  Status Open(const std::vector<StateFileEntry>& stateFiles);
  // The tree's verified state files, oldest first, for an owner that picks
  // which of them Open recovers (a tree directory not made yet has none).
  std::pair<std::vector<StateFileEntry>, Status> ListStateFiles();
  // Invalid "<Name> is already Closed" on a closed tree.
  Status Close();
  bool IsOpen() const { return isOpen; }

  Status persistConfig();
  // The record read from "config.json" (default on a read failure) and the
  // outcome of its verification against cfg.
  std::pair<LSMTreeConfig, Status> readPersistedConfig();
  Status verifyConfig(const LSMTreeConfig& persisted);

  // Text of an MVCC key for logs: the key printer's object plus "op", "sn".
  std::string MVCCKeyToString(const Slice& mvccKey) const;

  // Write transactions. InternalError "<Name> Transaction already in
  // progress" for a second BeginTxn; a failure of the writer's own flush of
  // a pending memtable is returned and opens no transaction.
  Status BeginTxn();
  // Adds one version (operation 0 update, 1 delete, 2 delta) unless
  // `countOnly`; counts it either way. Throws std::logic_error "<Name>
  // Invalid operation: <op>" for another operation. A key or value the
  // memtable cannot hold is refused (Invalid) and not counted.
  // REQUIRES: the writer thread; inside a transaction or with no flush
  // requested from another thread meanwhile. In key-prefix mode the key is
  // longer than KeyPrefixSize.
  Status Add(Operation op, const Slice& key, const Slice& value, bool countOnly = false) {
    return Add(op, key, std::span<const Slice>(&value, 1), countOnly);
  }
  // The value as the concatenation of `valuePieces`, copied once into the
  // memtable.
  Status Add(Operation op, const Slice& key, std::span<const Slice> valuePieces,
             bool countOnly = false);
  // Records the WAL position the tree's writes cover (at once) and the meta
  // string (staged until EndTxn while a transaction is open).
  Status setMeta(const std::string& meta, const WALOffset& offset);
  // Throw std::logic_error when no transaction is open.
  void EndTxn();
  // Freezes the active memtable below the transaction's records, so that no
  // reader and no flush ever sees them. Allocates nothing when the memtables
  // frozen meanwhile fit what BeginTxn set aside, so that an abort on an
  // error path survives exhausted memory.
  void AbortTxn();
  // Merges `update` into the open transaction's statistics (made with
  // UserStatsFactory when absent), else into the tree's.
  void UpdateUserStats(const UserStats& update);

  // Flushes. NewFlush waits until no transaction is open and for the flush
  // slot, freezes the active memtable and hands out the work unrun.
  FlushWork NewFlush();
  // With `sync` the flush runs on the calling thread; otherwise it is queued
  // (AutoFlush only). No state file is written.
  Status FlushMemtable(bool sync);
  // The same, after waiting until no transaction is open.
  Status FlushMemtableAfterTxn(bool sync);
  // Flushes the active memtable and writes the new tree snapshot as
  // "state.<generation>" (parent = generation); the state becomes the newest
  // checkpoint. Waits until no transaction is open.
  Status FlushAndCheckpoint(uint64_t generation, TreeSnapshot::Type type);

  // Whose table reads a point read is: a document read's, counted in the
  // Reader block, or an iterator's (the values of a key-order walk or the
  // checks of a seqno-order one), counted in the IterateReader block.
  enum class ReadPurpose { Document, Iteration };
  // Point reads. `value` points into `buffer` until its next use. Code 1
  // (OkDocNotFound) when no visible version exists or the newest is a
  // delete. An empty `snapshot` reads the current state, without the
  // records of an open transaction.
  // REQUIRES: not key-prefix mode.
  // `mode` is how the tables' block reads use the block cache.
  Status Get(const Slice& key, const std::shared_ptr<Snapshot>& snapshot, LookupBuffer& buffer,
             Slice& value, bool resolveDeltas = true, ReaderStats* readerStats = nullptr,
             Iterator::CachingMode mode = Iterator::CacheDefault,
             ReadPurpose purpose = ReadPurpose::Document);
  // The same through `iterators`, kept by the caller for many reads of
  // `snapshot` (see TableIterators); reads without them when the snapshot
  // holds no tree snapshot.
  Status Get(const Slice& key, const std::shared_ptr<Snapshot>& snapshot, TableIterators& iterators,
             LookupBuffer& buffer, Slice& value, bool resolveDeltas, Iterator::CachingMode mode,
             ReadPurpose purpose = ReadPurpose::Document);
  // Asks the table files to start reading the data blocks that a Get of
  // `key` through `snapshot` may read (those of the tables whose bloom
  // filters may hold it), so that several reads given this hint first wait
  // for the device together. Advisory: reads nothing itself but cached
  // index blocks. `scratch` is reset. REQUIRES: not key-prefix mode.
  void ReadAheadFor(const Slice& key, const std::shared_ptr<Snapshot>& snapshot,
                    LookupBuffer& scratch);
  // The memtables, tree snapshot and sequence bound a read sees.
  struct ReadView {
    MemtableList memtables;
    std::shared_ptr<TreeSnapshot> treeSnapshot;
    int64_t bound = 0;
  };
  // What a Get without a snapshot would read now, kept for many reads of a
  // state that the caller knows no transaction changes meanwhile (the
  // tables may still be compacted: their contents stay readable).
  ReadView CurrentView() const { return readView(nullptr); }
  // Get over `view`. REQUIRES: not key-prefix mode.
  Status Get(const Slice& key, const ReadView& view, LookupBuffer& buffer, Slice& value,
             bool resolveDeltas = true, ReaderStats* readerStats = nullptr);
  // REQUIRES: not key-prefix mode.
  bool KeyMayExist(const Slice& key, bool loadBloomFilters);
  // Key-prefix mode: calls `callback` (key remainder, value) for the newest
  // visible version of every key with `prefix` until it returns true.
  // Invalid outside key-prefix mode and for a prefix of another length.
  using PrefixCallback = std::function<bool(const Slice& remainder, const Slice& value)>;
  Status GetByPrefix(const Slice& prefix, const std::shared_ptr<Snapshot>& snapshot,
                     LookupBuffer& buffer, const PrefixCallback& callback);

  // Read snapshots; waits while a write transaction is open.
  std::shared_ptr<Snapshot> NewSnapshot();
  // REQUIRES: not key-prefix mode.
  std::unique_ptr<SnapshotIterator> NewIterator(const std::shared_ptr<Snapshot>& snapshot,
                                                bool deltaFilterMode = false);
  // Releases every memtable, then installs a copy of the current snapshot.
  void DropMemtables();

  // Checkpoints.
  uint64_t GetCheckpointSizeSum() const;
  uint64_t GetCheckpointPeriod() const;
  // {table bytes of the current snapshot not yet in the newest checkpoint,
  // the newest checkpoint's table bytes}.
  std::pair<uint64_t, uint64_t> GetCheckpointOverhead() const;
  // Whether the tree holds what its newest checkpoint does not: a memtable
  // record, or tables added or dropped since that checkpoint.
  bool HoldsMoreThanItsNewestCheckpoint() const;
  size_t GetNumCheckpoints() const;
  Status SetMaxCheckpoints(uint64_t maxCheckpoints);
  Status RemoveCheckpoint(const Checkpoint& checkpoint);
  WALOffset GetPersistedWALOffset(uint64_t version) const;
  std::shared_ptr<TreeSnapshot> GetOldestCheckpoint() const;
  std::string GetLatestMeta() const;

  // Compaction. queueCompaction submits up to MaxConcurrentCompactions
  // compaction tasks (counting those running) to the pool's compactors;
  // without a pool it does nothing. runCompactions runs one pass on the
  // calling thread: true when a compaction succeeded.
  void queueCompaction();
  bool runCompactions();
  bool isCompactionNeeded() const;
  // For tests only: when set, runs under treeMutex each time the tree makes
  // a compaction picker, where a throw stands for exhausted memory.
  static inline std::atomic<void (*)()> pickerHook{nullptr};
  std::vector<CompactionTriggerEntry> getCompactionTriggers() const;
  // Requested compactions: every level in turn, one level, or the tables
  // overlapping [start, end] (each level in place). They stop background
  // compaction while they run and return the first failure.
  Status CompactAll(const GCContextFactory& factory);
  Status CompactLevel(int level, const GCContextFactory& factory);
  Status CompactRange(const Slice& start, const Slice& end, const GCContextFactory& factory);
  // Stops nest: work of a kind runs again after as many resumes as stops.
  // A cancelling stop also cancels queued tasks and ends running merges.
  void StopBackgroundWork(BackgroundWorkKind kind, bool cancel);
  void ResumeBackgroundWork(BackgroundWorkKind kind);
  // Installs a fresh copy of the tree snapshot; with the flag it also drops
  // the data-level writer unless a flush holds it. Takes treeMutex.
  void refreshTreeSnapshot(bool discardDataLevelWriter);
  // The writer's back-pressure: compacts level 0 on the calling thread while
  // its ratio is above BlockWritesThresholdRatio. REQUIRES: treeMutex free.
  Status compactInWriter();
  // Waits at most CompactionWaitMicros for a compaction or flush to end.
  void waitForCompactionProgress();

  // Purging: rewrites, table by table, the tables encrypted with one of
  // `keys` or, with no keys, those PurgePredicate selects. A background
  // purge runs in batches of PurgeBatchSize on the compactors; `done` runs
  // once when the purge ends, however it ends. RetryLater "Purger is
  // already running" for a second background purge.
  Status RunPurger(std::function<void()> done, bool synchronous,
                   const std::vector<std::string>& keys);
  bool IsPurgerRunning() const { return purgerRunning.load(); }
  // How the last purge ended: a background purge reports only here and in
  // the log.
  Status GetLastPurgeStatus() const;
  const CompactionStats& GetPurgeStats() const { return purgeStats; }

  // A rollback to `checkpoint` in two phases (see RollbackTransaction).
  // REQUIRES: the tree holds at least one checkpoint.
  std::pair<RollbackTransaction, Status> NewRollbackTransaction(const Checkpoint& checkpoint,
                                                                const WALOffset& offset,
                                                                uint64_t generation);

  // Drops the bloom filter of at most one table: the lowest-numbered table
  // with one, in the deepest level that has such a table.
  void EvictBloomFilter();
  using SnapshotFileCallback =
      std::function<void(const std::string& name, uint64_t size, const std::string& keyId)>;
  // The state file of the snapshot's tree snapshot, then every table, level
  // by level.
  static void GetSnapshotFiles(const Snapshot& snapshot, const SnapshotFileCallback& callback);
  static std::set<std::string> GetEncryptionKeyIDs(const Snapshot& snapshot);
  uint64_t GetIndexBlocksSize() const;
  uint64_t GetDataBlocksSize() const;
  uint64_t GetDataBlocksLen() const;
  // GetMemtableMemUsed, GetIndexBlocksSize and GetDataBlocksSize read under
  // one lock: the write throttle takes them after every batch.
  struct LimitFigures {
    uint64_t memtableMemUsed = 0;
    uint64_t indexBlocksSize = 0;
    uint64_t dataBlocksSize = 0;
  };
  LimitFigures GetLimitFigures() const;
  // Plain counter reads, never below 0.
  uint64_t GetBloomFilterMemUsed() const {
    return static_cast<uint64_t>(std::max<int64_t>(tableCounters->bloomMemBytes.load(), 0));
  }
  uint64_t GetTableMetaMemUsed() const {
    return static_cast<uint64_t>(std::max<int64_t>(tableCounters->tableMetaBytes.load(), 0));
  }
  uint64_t GetBufferMemUsed() const {
    return static_cast<uint64_t>(std::max<int64_t>(stats.BufferMemUsed.load(), 0));
  }
  const std::string& GetPath() const { return cfg.Path; }

  // Level scores over the current snapshot (see LevelScorer).
  CompactionTrigger GetCompactionTrigger(int level) const;
  uint64_t FlushTableSize() const;
  uint64_t DynamicFlushTableSize() const;
  bool L0TTLExpired() const;
  // Copies of the level states.
  std::vector<LevelState> GetLevelStates() const;

  // Statistics. The level rows are refreshed whenever a snapshot is
  // installed; GetStats fills `out` (zeroed first) from the counters, the
  // table figures, the snapshot mirrors and copies of the rows. Either may
  // run on any thread while the tree works.
  void GetStats(LSMTreeStats& out);
  std::vector<LSMLevelStats> GetLevelStats() const;
  // {the last level's total size, its growth over the level above}.
  std::pair<uint64_t, uint64_t> GetLastLevelSizes() const;
  static std::pair<uint64_t, uint64_t> LastLevelSizesOf(const std::vector<LSMLevelStats>& rows);

  // Figures. The write cache's share is the active memtable alone: the
  // frozen ones waiting for their flush are already on their way out, and
  // counting them would hold writers for every running flush.
  uint64_t GetMemtableMemUsed() const;
  // The active memtable and the frozen ones not yet flushed.
  uint64_t GetMemtablesMemUsed() const;
  uint64_t GetTotalSize() const;
  // The current tree snapshot's disk usage, as the statistics report it.
  uint64_t GetActiveDiskUsage() const { return mirrors.diskUsage.load(); }
  size_t GetNumMemtables() const;
  // Counts the tree's flush works and tasks; stopping flushes deactivates it.
  WaitGroup& GetFlusherWaitGroup() { return flusherTaskWg; }
  // Counts compaction and purge tasks and writer compactions.
  WaitGroup& GetCompactionWaitGroup() { return compactionTaskWg; }
  const std::string& GetMeta() const { return meta; }
  WALOffset GetWALOffset() const { return walOffset; }

  // Accessors.
  const LSMTreeConfig& GetConfig() const { return cfg; }
  const SSTableConfig& GetSSTableConfig() const { return sstableConfig; }
  const SSTableCompression& GetDefaultCompression() const { return defaultCompression; }
  const SSTableCompression& GetUncompressed() const { return uncompressed; }
  const SSTableCompression& GetDataCompression() const { return dataCompression; }
  uint64_t GetDataBlockSize() const { return dataBlockSize.load(); }
  uint64_t GetIndexBlockSize() const { return indexBlockSize.load(); }
  uint64_t GetValueBlockSize() const { return valueBlockSize.load(); }
  void SetDataBlockSize(uint64_t size) { dataBlockSize.store(size); }
  void SetIndexBlockSize(uint64_t size) { indexBlockSize.store(size); }
  void SetValueBlockSize(uint64_t size) { valueBlockSize.store(size); }
  WALOffset GetInitWALOffset() const { return cfg.InitWALOffset; }
  std::string GetConfigPath() const { return GetTreeConfigPath(cfg.Path); }
  uint64_t GetConfigFileSize() const { return configFileSize; }
  int64_t GetTotalBytes() const { return totalBytes.load(); }
  int64_t GetTaskGroup() const { return taskGroup; }
  ThreadPool* GetPool() const { return pool; }
  std::shared_ptr<TreeSnapshot> GetTreeSnapshot() const;
  int64_t GetNextSeqno() const { return nextSeqno.load(); }
  // No live sequence-only snapshot has a bound below it.
  int64_t GetSnapshotSeqno() const { return snapshotSeqno.load(); }
  uint64_t GetNextTableNumber() const { return nextTableNumber.load(); }
  CheckpointManager* GetCheckpointManager() const { return checkpointManager.get(); }
  uint64_t GetFixedMemory() const { return fixedMemory; }
  uint64_t GetMemTracked() const { return memTracked.load(); }
  double GetFragmentationRatio() const { return fragmentationRatio.load(); }
  void SetFragmentationRatio(double r) {
    fragmentationRatio.store(r);
    scoreEpoch.fetch_add(1);
  }
  LSMTreeCounters& GetCounters() { return stats; }
  Logger& GetLogger() const { return *logger; }
  const KeyComparator& GetVersionCompare() const { return versionCompare; }
  const KeyComparator& GetKeyCompare() const { return keyCompare; }
  const KeyComparator& GetPrefixCompare() const { return prefixCompare; }

 private:
  friend class RollbackTransaction;

  struct FlushTableResult {
    uint64_t garbageCollected = 0;
    std::shared_ptr<Table> table;
    Status status;
  };
  // What a memtable switch replaces the active memtable with, made before
  // anything changes.
  struct MemtableSwitch {
    std::shared_ptr<Memtable> next;
    std::unique_ptr<UserStats> userStats;
    std::shared_ptr<MemtableList::Vector> list;
    std::string meta;
  };
  // Write side. REQUIRES: treeMutex held. With `aborting` the spare that
  // BeginTxn made is used where it fits.
  std::shared_ptr<Memtable> switchMemtable(bool checkLimit, int64_t bound, bool aborting = false);
  // REQUIRES: treeMutex held.
  MemtableSwitch makeSwitch(size_t room) const;
  std::shared_ptr<Memtable> newMemtable() const;
  // Memtables frozen and not yet installed. REQUIRES: treeMutex held.
  size_t frozenMemtables() const { return memtables.size() - 1; }
  Status flushPendingInWriter();
  // AutoFlush of a full active memtable, outside transactions only.
  void autoFlush();
  // Waits while too many frozen memtables wait for their flush; flushes in
  // the writer when no flush would otherwise write them. False when that
  // flush failed.
  bool waitForFlushRoom();

  // Flush.
  FlushWork newFlush();
  Status queueMemtableFlush();
  // Never throws: a throw is the flush's failure. REQUIRES: the caller owns
  // the flush slot, which this releases on every way out.
  std::pair<CheckpointTxn, Status> doMemtableFlushWork();
  // Writes the flushable memtables and installs their tables.
  std::pair<CheckpointTxn, Status> installFlushedMemtables();
  std::vector<std::shared_ptr<Memtable>> collectFlushableMemtables();
  Status writeMemtable(Memtable& m, bool history);
  FlushTableResult writeFlushTable(bool dataLevel, Iterator& it, uint64_t sizeHint,
                                   int64_t dropAbove, bool history,
                                   const std::function<bool(const Slice&)>& stop);
  FlushTableResult writeSSTable(SSTableWriter& writer, Iterator& it, int64_t dropAbove,
                                const std::function<bool(const Slice&)>& stop);
  std::pair<std::unique_ptr<ItemGCFilter>, Status> makeItemGCFilter(
      const std::function<std::unique_ptr<GCContext>(bool)>& factory, bool bottomLevel,
      int64_t dropAboveSeqno, bool factoryFlag);
  // REQUIRES: treeMutex held.
  void addFlushedTable(TreeSnapshot& snapshot, std::shared_ptr<Table> table, bool appendable);
  void addWriterStats(const WriterStats& delta);
  void addReaderStats(const ReaderStats& delta, ReadPurpose purpose = ReadPurpose::Document);

  // Read side.
  ReadView readView(const std::shared_ptr<Snapshot>& snapshot) const;
  Status getFrom(const Slice& key, const MemtableList& memtables,
                 const std::shared_ptr<TreeSnapshot>& treeSnapshot, int64_t bound,
                 LookupBuffer& buffer, Slice& value, bool resolveDeltas, ReaderStats* readerStats,
                 Iterator::CachingMode mode = Iterator::CacheDefault,
                 TableIterators* iterators = nullptr, ReadPurpose purpose = ReadPurpose::Document);
  // The current sequence bound: the operation counter, or the open
  // transaction's first number while one is open.
  int64_t currentBound() const;

  // Compaction, all with treeMutex held through `lock`; a compaction
  // releases it while it merges.
  using TableList = TreeSnapshot::TableList;
  CompactionPicker picker(const LevelScorer& scorer);
  // The state selection sees: a table still being written is closed first.
  TableState stateForSelection(Table& table);
  Status compactLevelForInputs(int srcLevel, int dstLevel, std::unique_lock<std::mutex>& lock,
                               CompactionTrigger trigger, const TableList& srcTables,
                               const TableList& dstTables, GCContextFactory factory,
                               CompactionStats* stats);
  Status compactLevel(int level, std::unique_lock<std::mutex>& lock, CompactionTrigger trigger,
                      const GCContextFactory& factory);
  Status compactTable(int level, std::unique_lock<std::mutex>& lock,
                      const std::shared_ptr<Table>& table, CompactionTrigger trigger,
                      CompactionStats* stats);
  // Without treeMutex.
  Status mergeSSTables(int srcLevel, int dstLevel, const TableList& srcTables,
                       const TableList& dstTables, uint64_t srcTableSize, uint64_t dstTableSize,
                       double bloomAccuracy, double bottomBloomAccuracy, TableList& srcOutputs,
                       TableList& dstOutputs, ItemGCFilter& filter, CompactionTrigger trigger,
                       const std::string& historyStartKey);
  void addLevelToMerge(MergeIterator& merge, const TableList& tables, bool joinable);
  void markTables(TableState state, int level, const TableList& tables,
                  const std::string& historyStartKey);
  void restoreTableStates(int srcLevel, const TableList& srcTables, int dstLevel,
                          const TableList& dstTables, const std::string& historyStartKey);
  bool checkTableOrder(const TreeSnapshot& snapshot);
  // Throws std::runtime_error carrying the trigger when the order check fails.
  void verifyAfterCompaction(const TreeSnapshot& snapshot, CompactionTrigger trigger);
  bool runCompactionPass(std::unique_lock<std::mutex>& lock);
  void compactionTask();
  // Queues a compaction when one is needed. A failure to choose or queue it
  // is a failed compaction, so it never throws: it runs in a destructor and
  // after a flush has installed its tables. REQUIRES: treeMutex free.
  void queueCompactionIfNeeded() noexcept;
  // Counts a failed compaction in NFailedCompacts and logs it.
  void countFailedCompaction(const Status& s) noexcept;
  Status tryCompactOnWrite(std::unique_lock<std::mutex>& lock);
  // REQUIRES: backgroundWorkMutex held.
  Status compactAll(int level, const GCContextFactory& factory);
  void stopBackgroundWork(BackgroundWorkKind kind, bool cancel);
  void resumeBackgroundWork(BackgroundWorkKind kind);

  // Purging.
  struct PurgeCandidate {
    int level;
    std::shared_ptr<Table> table;
  };
  Status queuePurgingWork();
  Status doPurge();
  // REQUIRES: treeMutex held.
  std::vector<PurgeCandidate> getTablesForPurging();
  bool needsPurging(Table& table, ReaderStats& stats);
  void finishPurge(const Status& status);

  // Snapshots. REQUIRES: treeMutex held.
  void setTreeSnapshot(std::shared_ptr<TreeSnapshot> snapshot);
  void updateHistoryFigures();
  void refreshTreeSnapshotAfterFlush();
  LevelScorer scorer() const;
  // Refreshes the level rows and snapshot mirrors. REQUIRES: treeMutex held.
  void LSMStatsRefresh();

  void initSSTableConfig();
  // One level state per configured level.
  void makeLevelStates();
  CheckpointTree checkpointTree();
  void resetState();
  // Lists the state files when `stateFiles` is null.
  Status openWith(const std::vector<StateFileEntry>* stateFiles);
  // Open after the pool and the owner lock are settled.
  Status openLocked(const std::vector<StateFileEntry>& stateFiles);
  Status createLockFile();
  Status measureConfigFile(uint64_t& size);

  // Counted by the byte-count callbacks handed to the tables.
  std::function<void(int64_t)> writerBytesCallback;
  std::function<void(int64_t)> readerBytesCallback;
  std::chrono::steady_clock::time_point lastL0CompactionTime;
  bool isOpen = false;
  std::unique_ptr<Directory> dir;
  bool dirOpened = false;
  std::atomic<uint64_t> nextTableNumber{0};

  // The write-transaction slot.
  std::mutex txnMutex;
  std::atomic<bool> txnActive{false};
  std::condition_variable txnCond;
  // The open transaction's first number, the largest value while none is
  // open: the bound of reads without a snapshot.
  std::atomic<int64_t> openTxnSeqno{INT64_MAX};

  std::shared_ptr<Memtable> activeMemtable;
  std::atomic<bool> flushInProgress{false};
  std::atomic<bool> flushPending{false};
  std::atomic<bool> cancelTableWrites{false};
  std::atomic<int32_t> flushStoppedCount{0};
  std::atomic<int32_t> compactionStoppedCount{0};

  // Guards memtables, treeSnapshot and the flush and compaction bookkeeping.
  mutable std::mutex treeMutex;
  MemtableList memtables;  // oldest first

  std::atomic<uint64_t> memTracked{0};
  std::atomic<uint64_t> writerBytes{0};
  std::atomic<uint64_t> readerBytes{0};

  std::unique_ptr<SSTableWriter> dataLevelWriter;
  uint64_t dataLevelWriterLimit = 0;
  // The snapshot a running picker reads, kept alive when stateForSelection
  // replaces it under the picker (the clone shares its tables); released
  // with the picker.
  std::shared_ptr<TreeSnapshot> pickerSnapshot;
  std::shared_ptr<TreeSnapshot> treeSnapshot;

  std::atomic<int32_t> purgeLevel{0};
  uint64_t purgeResumeTable = 0;
  uint64_t purgeMaxTable = 0;
  CompactionStats purgeStats;
  WALOffset walOffset;
  std::string meta;
  std::unique_ptr<UserStats> userStats;
  std::string txnMeta;
  std::unique_ptr<UserStats> txnUserStats;
  // Made by BeginTxn for AbortTxn, which runs on error paths and must not
  // need memory. Guarded by treeMutex.
  MemtableSwitch abortSpare;
  std::shared_ptr<Snapshot> pendingSnapshot;
  std::atomic<int64_t> nextSeqno{0};
  std::atomic<int64_t> snapshotSeqno{0};
  std::atomic<int64_t> txnSeqno{0};

  KeyComparator comparator;
  KeyComparator versionCompare;
  KeyComparator keyCompare;
  KeyComparator prefixCompare;  // key-prefix mode only

  // One per level; the tree mutex guards them.
  std::vector<LevelState> levelStates;
  // Figures of the current snapshot, exchanged whenever one is installed.
  struct SnapshotMirrors {
    std::atomic<uint64_t> indexBlocksSize{0};
    std::atomic<uint64_t> indexBlocksUncompressedSize{0};
    std::atomic<uint64_t> dataBlocksCompressedSize{0};
    std::atomic<uint64_t> dataBlocksSize{0};
    std::atomic<uint64_t> bloomFilterSize{0};
    std::atomic<uint64_t> treeBytes{0};
    std::atomic<uint64_t> snapshotMemory{0};
    std::atomic<uint64_t> historyStartTimestamp{0};
    std::atomic<uint64_t> diskUsage{0};
  };
  SnapshotMirrors mirrors;
  // Guards levelStats.
  mutable std::mutex statsMutex;
  std::vector<LSMLevelStats> levelStats;

  // Serialises stops, resumes, requested compactions, purges and rollbacks.
  std::mutex backgroundWorkMutex;
  std::condition_variable stateCond;
  std::condition_variable flushCond;
  WaitGroup flusherTaskWg{"lsmFlusherWg"};
  WaitGroup compactionTaskWg{"lsmCompactorWg"};

  LSMTreeConfig cfg;
  SSTableConfig sstableConfig;
  SSTableCompression defaultCompression{true, 1, 1};
  SSTableCompression uncompressed{true, 1, 1};
  SSTableCompression dataCompression{true, 1, 1};
  std::shared_ptr<TableCounters> tableCounters = std::make_shared<TableCounters>();
  LSMTreeCounters stats;
  // The size of "config.json" while open; never below 0.
  std::atomic<int64_t> totalBytes{0};

  std::unique_ptr<Logger> logger;
  ThreadPool* pool = nullptr;
  std::shared_ptr<ThreadPool> poolRef;  // only when the tree asked for threads
  std::atomic<uint64_t> dataBlockSize{0};
  std::atomic<uint64_t> indexBlockSize{0};
  std::atomic<uint64_t> valueBlockSize{0};
  std::unique_ptr<CheckpointManager> checkpointManager;

  // One purge at a time; guards the purge members below and purgeStatus.
  mutable std::mutex purgerMutex;
  Status purgeStatus;
  std::condition_variable purgerCond;
  std::atomic<bool> purgerRunning{false};
  std::function<void()> purgerDone;
  bool purgeSync = false;
  std::set<std::string> keysToDrop;

  std::atomic<double> fragmentationRatio{0};
  // What the writer's back-pressure scores: bumped (under treeMutex) with
  // every change of the tree snapshot, the compacting sizes or the level-0
  // compaction time, so that the writer re-scores level 0 only after one.
  std::atomic<uint64_t> scoreEpoch{1};
  // The epoch at which the writer last found level 0 under the threshold
  // (0: not yet).
  std::atomic<uint64_t> writerQuietEpoch{0};
  int64_t taskGroup = -1;
  uint64_t fixedMemory = 0;
  uint64_t configFileSize = 0;
  // Held while a writable tree with its own "file.lock" is open.
  TreeOwnerLock ownerLock;
  bool ownsLockFile = false;  // LockFilePath was set by Open, not the store
};

}  // namespace larch
