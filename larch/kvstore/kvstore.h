#pragma once

// One data partition's storage: a vbucket id at one revision, with its key,
// sequence and local-document trees under
// <engine>/kvstore-<vbid>/rev-<revision>/. Held by shared pointer; the
// engine's KV-store set keeps readers and writers away until Open succeeded.
//
// Lock order where they nest: shutdownMutex, stateMutex, the flush gate
// (entered and left, never held), writeMutex, checkpointMutex,
// replayOffsetMutex; snapshotMutex is taken alone or last.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include "db/clone_manifest.h"
#include "db/kvstore_config.h"

#include "db/larch.h"
#include "kvstore/doc_seq_gc.h"
#include "kvstore/format.h"
#include "kvstore/fusion.h"
#include "kvstore/write_batch_iterator.h"
#include "lsm/lsm_tree.h"
#include "lsm/tree_owner_lock.h"
#include "statistics/fusion_fs_stats.h"
#include "statistics/kvstore_stats.h"
#include "statistics/stats_source.h"
#include "util/default_file_system.h"
#include "util/file_lock.h"
#include "util/file_system.h"
#include "util/logger.h"
#include "util/wait_group.h"
#include "wal/wal_offset.h"

namespace larch {

class ByKeyIterator;
class BackupManager;
class BySeqIterator;
class KVStore;
class WAL;

// A read view over the three trees, immutable once made.
struct KVStoreSnapshot {
  KVStore* store = nullptr;
  std::shared_ptr<Snapshot> keySnapshot;
  std::shared_ptr<Snapshot> seqSnapshot;
  std::shared_ptr<Snapshot> localSnapshot;
  uint64_t historyEnabledSeqno = 0;

  // The oldest seqno the snapshot still holds in history; 0 when history
  // retention was off as it was made.
  uint64_t GetOldestHistorySeqno() const;
  // File bytes of the tables `other` holds and this snapshot does not,
  // over the three trees.
  uint64_t GetDiskSizeOverhead(const KVStoreSnapshot& other) const;
};

// How a flush's caller waits: Blocking and BlockingOnShutdown run it on the
// calling thread (the latter also on a shut-down store), Async and TryAsync
// queue it; TryAsync gives up at once while a flush of the store runs.
enum class BlockingMode : int { Blocking = 0, Async = 1, TryAsync = 2, BlockingOnShutdown = 3 };

// One retained checkpoint of a store: the three trees' checkpoints of one
// version, in key, seq, local order.
struct CheckpointEntry {
  Checkpoint key;
  Checkpoint seq;
  Checkpoint local;
  KVStore* store = nullptr;
};

// The lookup buffers of one read: slot 0 for the key (or local) index,
// slot 1 for the seq index. A caller may lend its own buffers through inUse;
// an empty slot gets a buffer of the pair's own on first use.
struct LookupBufferPair {
  LookupBuffer& At(int index);

  std::unique_ptr<LookupBuffer> owned[2];
  LookupBuffer* inUse[2] = {nullptr, nullptr};
};

// Also what the engine's statistics read of one store.
class KVStore : public std::enable_shared_from_this<KVStore>, public KVStoreStatsSource {
 public:
  // Speeds up reads: the block cache keeps the blocks every read needs.
  // How a document read fetches a value from the seq index. Values are
  // spread over the whole index and a read rarely meets one again soon:
  // their data blocks would only push out of the block cache the key-index
  // and index blocks that every read needs.
  static constexpr Iterator::CachingMode kSeqValueCaching = Iterator::NoDataBlockCaching;

  using WriteOperation = Larch::WriteOperation;
  // Called before each document operation is written: the operation as
  // written, whether an older version existed, and that version's metadata.
  using UpdateStatusCallback =
      std::function<void(const WriteOperation& op, bool existed, Slice oldMeta)>;
  // Called once after a batch's operations; may return more operations
  // (local documents, user statistics) for the same transaction.
  using PostWriteDocsCallback =
      std::function<std::pair<Status, const std::vector<WriteOperation>*>()>;
  // May replace a document operation: fills `out` and returns true.
  using DocTransformCallback = std::function<bool(const WriteOperation& in, WriteOperation& out)>;

  // Write counters of the store.
  struct WriteStats {
    std::atomic<uint64_t> NSets{0};
    std::atomic<uint64_t> NInserts{0};
    std::atomic<uint64_t> NDeletes{0};
    std::atomic<uint64_t> NDocTransforms{0};
    std::atomic<uint64_t> NCommitBatches{0};
    std::atomic<uint64_t> BytesIncoming{0};
    std::atomic<uint64_t> NMemoryOptimisedCommitBatches{0};
  };
  enum class State : int32_t {
    Initializing = 0,
    Mounted = 1,
    Opened = 2,
    Paused = 3,
    ShutDown = 4
  };

  // Opens nothing and starts no task; counts itself in the engine's
  // KV-store wait group until destroyed.
  KVStore(const KVStoreConfig& config, uint16_t vbid, uint32_t revision);
  // Waits for the store's own tasks, destroys the trees, then calls the
  // destroy callback.
  ~KVStore() override;
  KVStore(const KVStore&) = delete;
  KVStore& operator=(const KVStore&) = delete;

  // Creates or reopens the store directory and its trees, aligns their
  // states and establishes the replay offset; with a mount configuration it
  // completes a Mount. The store stays in its state when Open fails.
  Status Open(WAL* wal, const std::optional<Larch::CreateUsingMountConfig>& mountConfig);
  // Links the files of another store's revision directory into this one and
  // leaves "mounting.json" for the Open that completes the mount. A Mount
  // that fails part-way removes the links it made, and the next Mount of the
  // same source completes it; one that removed them all leaves the store
  // mounted when it was. A file already linked that the file system cannot
  // tell from the source's fails the Mount, named. An Open with a mount
  // configuration is refused unless the store is mounted (its last Mount
  // succeeded, or failed over an earlier one leaving it as it was, or
  // MarkMounted was called).
  Status Mount(const Larch::KVStoreMountConfig& mountConfig);
  // Invalid, before anything is written, when the local source of a mount
  // of store `vbid` is a clone that did not complete ("... is a clone that
  // did not complete"), its mark looked for through `fs` too.
  static Status CheckMountSource(const FileSystem& fs, const Larch::KVStoreMountConfig& mountConfig,
                                 uint16_t vbid);
  // For a store made over the directory of a store whose Mount succeeded
  // and that was never opened. REQUIRES: the store is initializing.
  void MarkMounted() { state.store(State::Mounted); }
  // Stops the store's background work and releases its lock. The checkpoint
  // flush of a store with a WAL is the store flush's.
  void Shutdown(bool createCheckpoint, WAL* wal);

  // Holds the trees' background flushes and compactions (running ones
  // finish, queued ones wait) and the file removals until Resume.
  // REQUIRES: the store is opened and not paused.
  void Pause();
  // REQUIRES: the store is paused.
  void Resume();

  // Marks the store directory at `path` as deleted: renames its key tree's
  // "config.json" to kDestroyedKeyConfigFile; removes nothing.
  static Status Destroy(const std::string& path, const FileSystem& fs);
  static constexpr char kDestroyedKeyConfigFile[] = "config.json.deleted";
  static bool IsKVStoreDir(const std::string& path);

  // Applies `docs` in order as one transaction: one WAL transaction when
  // `wal` is set, the index entries, then a new snapshot. Nothing of a
  // failed batch becomes visible. Exceptions of the callbacks propagate
  // after the transaction is aborted. Batches of one store are serialized.
  // A `memoryOptimised` batch leaves the write cache as tables before the
  // call returns.
  Status WriteDocs(WAL* wal, const std::vector<WriteOperation>& docs,
                   const UpdateStatusCallback& updateStatusCallback,
                   const PostWriteDocsCallback& postWriteDocsCallback,
                   const DocTransformCallback& docTransformCallback, HistoryMode historyMode,
                   bool memoryOptimised = false);
  const WriteStats& GetWriteStats() const { return writeStats; }
  // History on from `seqno` when `mode` asks for it and the store had none;
  // off when it does not and the store had it.
  void SetHistoryMode(HistoryMode mode, uint64_t seqno);

  // Memory of the three trees' memtables, frozen ones included.
  uint64_t GetWriteCacheMemUsed() const;
  bool IsFlushInProgress() const { return flushInProgress.load(); }

  // What a flush leaves behind: Normal only tables; Sync a state file
  // "state.<v>" in each tree that the next state replaces; Persistent and
  // PersistentWithFusion a retained checkpoint; SyncDropCheckpoints a state
  // that drops every earlier checkpoint.
  enum class FlushMode : int {
    Normal = 0,
    Sync = 1,
    Persistent = 2,
    PersistentWithFusion = 3,
    SyncDropCheckpoints = 4
  };
  struct FlushStats {
    std::atomic<uint64_t> NFlushes{0};
    std::atomic<uint64_t> NumNormalFlushes{0};
    std::atomic<uint64_t> NumSyncFlushes{0};
    std::atomic<uint64_t> NumPersistentFlushes{0};
    std::atomic<uint64_t> NumFailedAsyncFlushes{0};
  };
  // Writes the three trees' memtables out together, recording the WAL's
  // synced position and the store state with them, and, as the mode asks
  // or the checkpoint policy finds due, a state or checkpoint of all three.
  // One flush per store runs at a time. A queued flush's failure is logged
  // at error level and kept for GetLastAsyncFlushStatus.
  Status Flush(WAL* wal, FlushMode mode, BlockingMode blocking);
  // The same without a WAL: the flushed state covers the log up to
  // `offset`, the position recovery has replayed to.
  Status FlushForRecovery(WALOffset offset, FlushMode mode, BlockingMode blocking);
  // Whether a flush asked as Normal would write a state now; false while a
  // flush runs.
  bool NeedsCheckpoint();
  // Whether one of the three trees holds what the store's newest checkpoint
  // does not.
  bool HoldsMoreThanItsNewestCheckpoint() const;
  const FlushStats& GetFlushStats() const { return flushStats; }
  Status GetLastAsyncFlushStatus() const;
  // The seq tree renews its snapshot so that changed history retention
  // takes effect; the read snapshot follows when writeMutex is free.
  void UpdateHistoryRetention(bool dropPendingGC);
  bool IsCheckpointCreationDue() const;

  // Checkpoints, oldest first, checked for agreement between the trees.
  Status GetCheckpoints(std::vector<CheckpointEntry>& out);
  // The queue's check alone.
  Status verifyCheckpointQueue();
  // Drops `entry` from all three trees or from none: Invalid when a tree
  // no longer holds its part. A failure deleting a state file is returned
  // after all three lists have dropped the entry.
  Status RemoveCheckpoint(const CheckpointEntry& entry);
  // A snapshot over the oldest retained checkpoint; empty when none.
  std::shared_ptr<KVStoreSnapshot> GetOldestDiskSnapshot();
  // The state of the last flush or rollback, persisted data only.
  std::shared_ptr<KVStoreSnapshot> GetLatestDiskSnapshot() const;
  // Read-only engines only: marks the store's "file.lock" with this
  // process's id and locks it, so that a writing engine keeps the state
  // files this process reads.
  Status LockDiskSnapshot();

  // Called with each discarded document (key, seqno, metadata) in seqno
  // order.
  using RollbackCallback = std::function<void(const Slice& key, uint64_t seqno, const Slice& meta)>;
  // Returns the store to its newest checkpoint at or below the seqno that
  // op's key names (with auto-checkpointing off: exactly at it), logged in
  // the WAL so that recovery repeats it. CheckpointNotFound "Rollback point
  // not found, please reset kvstore." when no checkpoint qualifies. The
  // trees' rolled-back states are durable before the WAL record, so a kill
  // at any moment leaves the store before or after the rollback. A rollback
  // that fails after writing its states leaves the store as it was and a
  // state that keeps Open and recovery from landing on them.
  Status Rollback(const WriteOperation& op, WAL* wal, const RollbackCallback& callback);
  // One committed WAL transaction of this store at recovery: refused
  // (Invalid) at or before the replay offset; a lone Rollback operation is
  // repeated unless the store's high seqno already is its seqno (the
  // rollback's states are in place); anything else goes to the memtables
  // unlogged.
  Status Replay(const std::vector<WriteOperation>& ops, const KVStoreTxnHeader& header,
                const WALOffset& position);

  // Tuning and figures of the trees.
  void SetKeyTreeDataBlockSize(uint64_t size) { keyTree->SetDataBlockSize(size); }
  uint64_t GetKeyTreeDataBlockSize() const { return keyTree->GetDataBlockSize(); }
  void SetKeyTreeIndexBlockSize(uint64_t size) { keyTree->SetIndexBlockSize(size); }
  uint64_t GetKeyTreeIndexBlockSize() const { return keyTree->GetIndexBlockSize(); }
  void SetSeqTreeDataBlockSize(uint64_t size) { seqTree->SetDataBlockSize(size); }
  uint64_t GetSeqTreeDataBlockSize() const { return seqTree->GetDataBlockSize(); }
  void SetSeqTreeIndexBlockSize(uint64_t size) { seqTree->SetIndexBlockSize(size); }
  uint64_t GetSeqTreeIndexBlockSize() const { return seqTree->GetIndexBlockSize(); }
  void SetSeqTreeValueBlockSize(uint64_t size) { seqTree->SetValueBlockSize(size); }
  uint64_t GetSeqTreeValueBlockSize() const { return seqTree->GetValueBlockSize(); }
  void SetFragmentationRatio(double ratio) { seqTree->SetFragmentationRatio(ratio); }
  uint64_t GetBloomFilterMemUsed() const;
  uint64_t GetIndexBlocksSize() const;
  uint64_t GetDataBlocksSize() const;
  uint64_t GetDataBlocksUncompressedSize() const;
  uint64_t GetTableMetaMemUsed() const;
  uint64_t GetBufferMemUsed() const;
  // The figures the engine's memory limits sum over its stores, as the
  // getters above and GetWriteCacheMemUsed give them, each tree's read
  // under one lock.
  struct ResourceFigures {
    uint64_t writeCacheMemUsed = 0;
    uint64_t bloomFilterMemUsed = 0;
    uint64_t indexBlocksSize = 0;
    uint64_t tableMetaMemUsed = 0;
    uint64_t bufferMemUsed = 0;
    uint64_t dataBlocksSize = 0;
  };
  ResourceFigures GetResourceFigures() const;
  // {total size with the mount files, the last levels' share of it}.
  std::pair<uint64_t, uint64_t> GetDBSizeInfo() override;
  TreeBlockSizes GetTreeBlockSizes() override;
  void EvictBloomFilters() { keyTree->EvictBloomFilter(); }
  bool KeyMayExist(const Slice& key, bool loadBloomFilters) {
    return keyTree->KeyMayExist(key, loadBloomFilters);
  }
  void SetHistoryEnabledSeqno(uint64_t seqno) { historyEnabledSeqno.store(seqno); }
  void RefreshSeqTreeSnapshot(bool dropPendingGC) { seqTree->refreshTreeSnapshot(dropPendingGC); }
  void RefreshSeqTreeSnapshotDroppingGC() { seqTree->refreshTreeSnapshot(true); }

  // Requested compactions, each under stateMutex. `keyContext` makes the
  // garbage-collection context of the key index (the host's compaction
  // callback); it may be empty, and the seq and local indexes never get
  // one. A store that is not open answers Invalid and compacts nothing; an
  // exception of the context factory ends the compaction with
  // InternalError.
  Status Compact(Larch::StoreType storeType, const LSMTree::GCContextFactory& keyContext);
  Status CompactRange(const Slice& start, const Slice& end,
                      const LSMTree::GCContextFactory& keyContext);
  bool RunCompactions(Larch::StoreType storeType);
  bool IsCompactionNeeded(Larch::StoreType storeType);
  void StopBGCompaction();
  void ResumeBGCompaction();

  // The fusion checkpoint gate: one fusion checkpoint at a time.
  bool tryBeginFusionCheckpoint();
  void beginFusionCheckpoint();
  void endFusionCheckpoint();

  // Point reads against `snapshot`, a snapshot of this store. The output
  // slices point into `buffers` and the snapshot's trees, valid until the
  // next lookup through the same buffers. Code 1 when nothing is visible;
  // the outputs are then left as they were.
  Status Get(const Slice& key, const std::shared_ptr<KVStoreSnapshot>& snapshot,
             LookupBufferPair& buffers, Slice& meta, Slice& value);
  Status GetLocal(const Slice& key, const std::shared_ptr<KVStoreSnapshot>& snapshot,
                  LookupBufferPair& buffers, Slice& value);
  // The version written at `seqno`, or code 1 when that version is no
  // longer the key's newest and its value lived in the key index.
  Status GetBySeqno(uint64_t seqno, const std::shared_ptr<KVStoreSnapshot>& snapshot,
                    LookupBufferPair& buffers, Slice& key, Slice& meta, Slice& value);
  uint64_t GetNGets() const { return nGets.load(); }
  uint64_t GetBytesOutgoing() const { return bytesOutgoing.load(); }

  // Scans. The slices handed to a callback are valid only during that call.
  // Documents from `startKey` (empty: the first) up to `endKey` (exclusive;
  // empty: the last) in key order; with start equal to end, every key that
  // begins with it. Values the key index does not hold are fetched from the
  // seq index when `fetchValues`, else handed empty. At most `limit`
  // callbacks (0: no limit); a callback answering true ends the scan.
  using RangeCallback = std::function<bool(Slice& key, Slice& meta, Slice& value)>;
  Status GetRange(const std::shared_ptr<KVStoreSnapshot>& snapshot, const Slice& startKey,
                  const Slice& endKey, const RangeCallback& callback, bool fetchValues,
                  uint64_t limit);
  // Key-prefix mode: each live key with `prefix`, as the key tree's prefix
  // scan hands it (the key after the prefix), and its metadata. The
  // callback's answer is passed on to that scan: true stops it.
  using KeyPrefixCallback = std::function<bool(const Slice& key, const Slice& meta)>;
  Status GetKeysByPrefix(const std::shared_ptr<KVStoreSnapshot>& snapshot, const Slice& prefix,
                         LookupBuffer& buffer, const KeyPrefixCallback& callback);
  // Every local document of the current snapshot in key order, as stored.
  using LocalDocCallback = std::function<void(Slice& key, Slice& value)>;
  Status GetAllLocal(const LocalDocCallback& callback);

  // The key-order iterator over `snapshot`, a snapshot of this store.
  // REQUIRES: the store is held by a shared pointer (else
  // std::bad_weak_ptr).
  std::unique_ptr<ByKeyIterator> NewKeyIterator(const std::shared_ptr<KVStoreSnapshot>& snapshot);
  // The seqno-order iterator over `snapshot`; the same requirement.
  std::unique_ptr<BySeqIterator> NewSeqIterator(const std::shared_ptr<KVStoreSnapshot>& snapshot);
  // Bytes of the store's live iterators.
  uint64_t GetIteratorMemUsed() const { return iteratorMemUsed.load(); }
  // The engine's snapshot objects and the iterators that still hold the
  // store: what a Close waiting for the store reports.
  int64_t GetNumLiveIterators() const { return liveIterators.load(); }
  int64_t GetNumLiveSnapshots() const { return liveSnapshots.load(); }
  void AddLiveSnapshots(int64_t delta) { liveSnapshots.fetch_add(delta); }

  // The store's counters and its trees' figures; any thread, any state
  // (a store without trees reports its counters only).
  KVStoreStats GetStats() override;

  // Hard-links every file of the retained checkpoints, and the trees'
  // "config.json", into <target>/kvstore-<vbid>/rev-<revision>, which must
  // not exist; the copy gets its own "file.lock". Holds checkpointMutex
  // throughout. On failure nothing is left at the destination. A store
  // destroyed meanwhile is cloned whole, at its last checkpoint: its files
  // stay while the caller holds the store.
  std::pair<Status, CloneManifest> Clone(const std::string& target);
  // File bytes `snapshot` keeps alive beyond the current state.
  uint64_t GetDiskSizeOverhead(const KVStoreSnapshot& snapshot) const;
  // The keys the three tree snapshots of `snapshot` are encrypted with.
  static std::set<std::string> GetEncryptionKeyIDs(const KVStoreSnapshot& snapshot);

  // Backups of the seq index into `dir` (which must exist): a first backup
  // of the seq index's last level now, then the tables later flushes write,
  // while history is on. Invalid unless the store is opened or paused.
  Status StartBackup(const std::string& dir);
  // A last backup, then disabled.
  Status StopBackup();
  Status GenerateBackup();
  bool IsBackupEnabled();
  bool IsBackupDue(bool force);
  void SetBackupInterval(int64_t minutes);

  // Expiry purging. With no keys: compacts the key-index tables whose
  // estimated share of expired documents is above ExpiryFragThreshold, and
  // `onDone` runs once when a run answered OK ends, never after a failed
  // Status (a refused or unqueued run, a failed forced run). With keys:
  // rewrites the tables of all three trees
  // encrypted with them; `onDone` is not used. Holds stateMutex throughout.
  Status RunPurger(std::function<void()> onDone, bool force,
                   const std::vector<std::string>& dropEncryptionKeys);
  // The purger is on and its interval has passed since the last purge.
  bool IsPurgerDue() const;
  using CompactionCallbackFactory = std::function<std::unique_ptr<CompactionCallback>(uint16_t)>;
  // The key index's garbage-collection contexts: called with true for a
  // flush (never consults the host) and false for a compaction. A compaction
  // context for a shut-down store throws std::runtime_error.
  std::function<std::unique_ptr<GCContext>(bool)> makeGCContext(
      const CompactionCallbackFactory& factory);
  // Bytes of dropped versions the next flush removes from the seq index.
  uint64_t GetPendingGCBytes() const { return docSeqCollector.PendingBytes(); }

  // Fusion. The store's fusion file system is inert in this library:
  // starting an uploader, opening and mounting answer Invalid "FusionFileSystem
  // is unsupported", queries answer false, 0, null or empty.
  Status StartFusionUploader(uint64_t term);
  void StopFusionUploader();
  bool IsFusionUploader() const;
  uint64_t GetFusionUploaderTerm() const;
  void SetFusionLogCheckpointInterval(uint64_t seconds);
  // The store's remote paths; the inert file system ignores them.
  void SetFusionLogStorePath(const std::string& path);
  void SetFusionMetadataStorePath(const std::string& path);
  void SetFusionLogStoreFragmentationThreshold(double threshold);
  std::pair<nlohmann::json, Status> GetFusionSyncInfo() const;
  std::vector<std::string> GetActiveFusionGuestVolumes() const;
  FusionFSStats GetFusionFSStats() const;
  // Invalid "KVStore is not a fusion uploader" unless this store uploads.
  // Uploads the newest checkpoint, on the caller's thread when `wait`
  // (after waiting for the fusion checkpoint gate), else as a fusion sync
  // task (skipped, OK, while another holds the gate).
  // REQUIRES: checkpointMutex held.
  Status createFusionCheckpoint(bool wait);
  // OK without doing anything while checkpointMutex is busy.
  // REQUIRES: checkpointMutex not held by the caller.
  Status tryCreateFusionCheckpoint();
  // Bytes a fusion sync of the latest disk snapshot would send; {0, OK}
  // without one.
  std::pair<uint64_t, Status> GetFusionPendingSyncBytes() const;
  // Whether the fusion upload interval has passed since the last fusion
  // checkpoint (or uploader start).
  bool isFusionCheckpointDue() const;
  std::pair<bool, Status> isFusionHydrationNeeded() const;
  // OK in a read-only engine, which never opens fusion.
  Status openFusionForKVStore();
  Status openFusionForMount(const std::vector<std::string>& mountPaths);
  // Schedules one hydration step on the fusion migrators; a first
  // scheduling (not `retry`) while one is active is refused with a warning.
  void scheduleFusionHydrationTask(bool retry);
  bool IsFusionHydrationActive() const { return fusionHydrationActive.load(); }
  // The files a sync of these tree snapshots covers, relative to the store
  // directory: per tree (key, seq, local) its state file and tables, then
  // its "config.json".
  std::vector<FusionSyncFile> getFilesForFusionSync(const Snapshot& key, const Snapshot& seq,
                                                    const Snapshot& local) const;

  // REQUIRES: the store was opened; throws std::logic_error otherwise.
  std::shared_ptr<KVStoreSnapshot> GetSnapshot() const;
  // makeSnapshot under writeMutex.
  void UpdateSnapshot();

  State GetState() const { return state.load(); }
  bool IsInitializing() const {
    const State s = state.load();
    return s == State::Initializing || s == State::Mounted;
  }
  uint16_t GetVBID() const { return vbid; }
  uint32_t GetRevision() const { return revision; }
  // "kvstore-<vbid>/rev-<revision>".
  const std::string& GetName() const { return name; }
  const KVStoreConfig& GetConfig() const { return config; }
  uint64_t GetHighSeqno() const { return highSeqno.load(); }
  uint64_t GetHistoryEnabledSeqno() const { return historyEnabledSeqno.load(); }
  uint64_t GetNextCheckpointVersion() const { return nextCheckpointVersion.load(); }
  uint64_t GetMountFileBytes() const { return mountFileBytes; }
  WALOffset GetReplayOffset() const;
  bool IsRollbackReplayed() const { return rollbackReplayed.load(); }
  int64_t GetTrackedBytes() const { return trackedBytes->load(); }
  // Called with (vbid, revision) by the destructor.
  void SetDestroyCallback(std::function<void(uint16_t, uint32_t)> cb);

 private:
  // The write cache given its trees' memtable bytes: 0 unless the store is
  // opened or paused, else those bytes and the dropped versions pending.
  uint64_t writeCacheOf(uint64_t memtables) const;
  friend class ByKeyIterator;
  friend class BySeqIterator;
  friend class KeyOrderScan;
  friend class KVStoreTestAccess;  // tests reach the trees and the checkpoint lock

  // A memory-optimised batch as its flush loads it: the superseded
  // versions (Seqno 0 dropped), the operations as committed and the batch's
  // transform. A flush is a bulk load when `ops` is set; the caller keeps
  // what the pointers refer to alive for the flush.
  struct bulkLoadArgs {
    const DocSeqChunk* entries = nullptr;
    const std::vector<WriteOperation>* ops = nullptr;
    // The seq index's operations, when not all of `ops`.
    const std::vector<WriteOperation>* seqOps = nullptr;
    DocTransformCallback transform;
  };
  struct LookupResult {
    uint32_t size = 0;
    std::string oldMeta;
    Status status;
  };

  // The accessors Open hands to a mount configuration's function: a local
  // document from a fresh snapshot of the local tree (empty when absent),
  // and one operation written as a batch of its own.
  Status readLocalForMount(const Slice& key, std::string& value);
  Status writeForMount(const WriteOperation& op, WAL* wal);
  // With `memoryOptimised` the trees only account the entries, which the
  // batch's flush then loads.
  Status write(const WriteOperation& op, WAL* wal, bool memoryOptimised = false);
  // The two halves of write: the checks and the log record, then the
  // trees' entries.
  Status logOperation(const WriteOperation& op, WAL* wal);
  Status applyOperation(const WriteOperation& op, bool memoryOptimised);
  Status writeToWAL(const WriteOperation& op, WAL* wal);
  Status checkBatchOrder(const std::vector<WriteOperation>& docs, HistoryMode historyMode) const;
  Status checkSeqno(const WriteOperation& op);
  // Key-prefix length, then checkSizes.
  Status checkDocLimits(const WriteOperation& op) const;
  // The limits that no setting moves: the record length fields' and those
  // of the trees' write caches (Memtable::CheckEntry) for every entry the
  // operation makes. What they refuse is refused before the batch's first
  // log record, since a large batch makes its entries only once its commit
  // is durable.
  Status checkSizes(const WriteOperation& op) const;
  // Fills each upsert's and delete's superseded version: the batch's own
  // earlier version of the key when it has one, else the key index's.
  Status lookupStaleVersions(const std::vector<WriteOperation>& docs,
                             std::vector<DocSeqEntry>& entries, std::vector<std::string>& oldMetas);
  // For every document operation, the index of the batch's previous
  // document operation on the same key into `earlier` (kNoEarlier when
  // none); false when no key repeats.
  bool findEarlierVersions(const std::vector<WriteOperation>& docs, std::vector<size_t>& earlier);
  static constexpr size_t kNoEarlier = SIZE_MAX;
  // The key index's version of `key` as `view` holds it.
  LookupResult lookupUpdateStatus(const Slice& key, const LSMTree::ReadView& view,
                                  LookupBuffer& buffer, ReaderStats& stats);
  uint64_t seqIndexRecordSize(const WriteOperation& op) const;
  // Refuses a store that is not open or is shut down.
  Status checkWritable() const;
  Status beginWriteTxn();
  void endWriteTxn();
  // Never throws: it runs while a failed write unwinds.
  void abortWriteTxn() noexcept;
  // Hands the versions the key index dropped since the last flush to the
  // seq index's flush.
  void addDroppedVersions(FlushWork& seqWork);

  // Flush (kvstore_flush.cc). The works are shared with a queued task.
  struct FlushWorks {
    std::shared_ptr<FlushWork> key, seq, local;
  };
  // A bulk load (`args.ops` set) is the memory-optimised commit of a
  // batch, whose caller holds the flush gate and writeMutex and asks Normal
  // and Blocking.
  Status flushMemTables(WAL* wal, WALOffset offset, FlushMode mode, BlockingMode blocking,
                        const bulkLoadArgs& args);
  Status runFlushTask(const FlushWorks& works, FlushMode mode, BlockingMode blocking,
                      std::chrono::steady_clock::time_point scheduled, const bulkLoadArgs& args);
  // Runs the works, then publishes the disk snapshot and, as the mode asks,
  // the tree states.
  Status flushAndPublish(const FlushWorks& works, FlushMode mode, BlockingMode blocking,
                         const bulkLoadArgs& args);
  // Loads the batch just committed straight into tables with a flush of the
  // store; a failed flush leaves it in the memtables.
  // REQUIRES: the flush gate and writeMutex held.
  // `supersededBy` names, per batch operation, the later operation of the
  // batch that supersedes it (kNoEarlier for none).
  void commitMemoryOptimised(WAL* wal, std::vector<WriteOperation> ops,
                             const std::vector<WriteOperation>* postWriteOps,
                             std::vector<DocSeqEntry> entries,
                             const std::vector<size_t>& supersededBy,
                             DocTransformCallback transform);
  Status writeFlushStates(const FlushWorks& works, FlushMode mode, BlockingMode blocking);
  Status executeFlush(const FlushWorks& works, const bulkLoadArgs& args);
  // The batch's three write-batch iterators and its superseded versions.
  void attachBulkLoad(const FlushWorks& works, const bulkLoadArgs& args);
  // The mode a flush asked for as `requested` runs in. A requested Sync
  // stays at least a Sync: it waits for checkpointMutex, where the policy's
  // promotion of a Normal flush gives way to its holder.
  // REQUIRES: writeMutex held, checkpointMutex not held.
  FlushMode decideFlushMode(FlushMode requested);
  Status cleanupCheckpoints();
  std::pair<Status, WALOffset> getSyncedWALOffset(WAL* wal);
  bool tryBeginFlush();
  void beginFlush();
  void endFlush();
  void noteAsyncFlushResult(const Status& s);

  // Checkpoints (kvstore_checkpoint.cc). REQUIRES: checkpointMutex held.
  Status getCheckpointQueue(std::vector<CheckpointEntry>& out);
  static Status checkCheckpointEntry(const CheckpointEntry& entry);
  void dumpCheckpointQueue(const std::vector<CheckpointEntry>& queue);
  std::shared_ptr<KVStoreSnapshot> snapshotOf(const CheckpointEntry& entry);

  // Rollback (kvstore_rollback.cc). REQUIRES: the flush gate and
  // writeMutex held, a write transaction open. `written` tells whether the
  // trees' rolled-back states may be on disk. Lands on `chosen` when given,
  // else on the point op's key names in the list as it is now.
  Status rollback(const WriteOperation& op, WAL* wal, const RollbackCallback& callback,
                  const WALOffset& position, bool& written,
                  const CheckpointEntry* chosen = nullptr);
  Status replayRollback(const WriteOperation& op, const WALOffset& position);
  // REQUIRES: checkpointMutex not held.
  Status findRollbackPoint(uint64_t seqno, CheckpointEntry& out);
  // The trees' compactions under stateMutex.
  Status compactTree(LSMTree& tree, const LSMTree::GCContextFactory& context);
  uint64_t seqnoFromMeta(const Slice& meta) const;
  int compareKeys(const Slice& a, const Slice& b) const;
  bool valueInSeqIndex(const WriteOperation& op) const;
  bool metaMarker(const Slice& meta) const;
  // The store's callables for its write-batch iterators.
  WriteBatchIteratorBase::PlacementCheck placementCheck() const;
  WriteBatchIteratorBase::MarkerCheck markerCheck() const;
  // Adds the single entry of a one-operation iterator to `tree`.
  static Status addSingleEntry(LSMTree& tree, OperationIterator& entry, bool countOnly);
  Status addKeyIndexEntry(std::span<const WriteOperation> op, bool countOnly);
  KeyIndexWriteBatchIterator::RecordSize recordSizeFn() const;

  // The key index's expiry statistics, purge test and GC contexts.
  void installPurger(LSMTreeConfig& key);
  KVStoreFusionOptions makeFusionOptions() const;
  // Makes the configuration's file system the fusion file system's view.
  Status mountFusion();
  // Open's fusion step: mounts and opens fusion when hydration is needed.
  Status openFusionIfHydrating();
  void fusionHydrationStep();
  // The fusion checkpoint's work item; releases the fusion checkpoint gate.
  Status uploadFusionCheckpoint(const CheckpointEntry& entry);

  void createLSMTrees();
  Status openStoreDir();
  Status openLocked(WAL* wal, const std::optional<Larch::CreateUsingMountConfig>& mountConfig);
  // True when the trees, holding no common generation, may drop their state
  // files and start empty, losing nothing: `wal` still reaches back to the
  // trees' initial position, and the states are checkpoints that never
  // completed in all three trees (a kill between the trees' writes, a
  // failed write whose removal failed too). Of a mounted store, whose
  // states come from its source and not from this log, only an interrupted
  // first checkpoint qualifies: none past the store's first generation.
  bool uncompletedCheckpointsOnly(const std::vector<StateFileEntry> (&files)[3], WAL* wal) const;
  void makeSnapshot();
  void updateReplayOffset();
  // Cancels the store's queued tasks, stops the trees' background work and
  // waits for their running tasks.
  void stopBackgroundWork();

  std::atomic<State> state{State::Initializing};
  std::mutex stateMutex;  // serializes Pause, Resume and purges
  std::unique_ptr<Directory> storeDir;
  KVStoreConfig config;
  const uint16_t vbid;
  const uint32_t revision;
  const std::string name;
  std::unique_ptr<LSMTree> keyTree;
  std::shared_ptr<LSMTree> seqTree;
  std::unique_ptr<LSMTree> localTree;
  // The store's claim on its directory: held from Open to Shutdown.
  TreeOwnerLock storeLock;
  std::atomic<uint64_t> highSeqno{0};
  std::mutex writeMutex;
  WALOffset initWALOffset;
  mutable std::mutex replayOffsetMutex;
  WALOffset replayOffset;
  std::mutex shutdownMutex;
  WaitGroup flusherWg{"flusherWg"};
  mutable std::mutex snapshotMutex;
  std::shared_ptr<KVStoreSnapshot> currentSnapshot;
  std::atomic<uint64_t> nextCheckpointVersion{1};
  // Set when a read-only engine met a Rollback record at recovery: the
  // store's later transactions are skipped.
  std::atomic<bool> rollbackReplayed{false};
  std::shared_ptr<std::atomic<int64_t>> trackedBytes = std::make_shared<std::atomic<int64_t>>(0);
  WaitGroup fileRemoverWg{"fileRemoverWg"};
  std::unique_ptr<Logger> logger;
  // The trees' remove-all: their files' deferred removals run on the pool,
  // counted in fileRemoverWg. Made with the trees; closed by the destructor,
  // so that a file a snapshot releases later is removed at once.
  ASyncFileRemover fileRemover;
  std::mutex destroyCallbackMutex;
  std::function<void(uint16_t, uint32_t)> destroyCallback;
  std::atomic<uint64_t> historyEnabledSeqno{0};
  uint64_t mountFileBytes = 0;
  // Open is running a mount configuration's function: its writer may write
  // before the store is opened.
  std::atomic<bool> mountCallbackRunning{false};
  // Write path state, guarded by writeMutex.
  bool txnActive = false;
  uint64_t pendingHighSeqno = 0;
  KVStoreTxnHeader txnHeader;
  // A batch's working lists, kept from batch to batch so that a batch
  // reuses their room instead of allocating its own.
  struct WriteScratch {
    std::vector<DocSeqEntry> entries;
    std::vector<std::string> oldMetas;
    std::vector<std::string> staleRecords;
    std::vector<std::string> staleKeys;
    std::vector<WriteOperation> pending;
    // The batch's previous operation on each operation's key, the one that
    // names each operation as its superseded version, and a sort order.
    std::vector<size_t> earlier;
    std::vector<size_t> supersededBy;
    std::vector<size_t> byKey;
    // The look-ups of a batch on this thread, grown once.
    LookupBuffer lookup;
  } writeScratch;
  WriteStats writeStats;
  std::atomic<bool> flushInProgress{false};
  std::mutex statsMutex;
  ReaderStats readStats;  // guarded by statsMutex
  std::atomic<uint64_t> nGets{0};
  std::atomic<uint64_t> bytesOutgoing{0};
  std::atomic<uint64_t> iteratorMemUsed{0};
  std::atomic<int64_t> liveIterators{0};
  std::atomic<int64_t> liveSnapshots{0};

  // The flush gate: one flush of the store at a time, queued part included.
  std::mutex flushGateMutex;
  std::condition_variable flushGateCond;
  bool flushCounted = false;  // in the engine's flush wait group; gate-guarded
  // Arrival tickets of the gate's blocking callers; gate-guarded.
  uint64_t flushGateTickets = 0;
  uint64_t flushGateServing = 0;
  // Guards every use of the trees' checkpoint lists by the store.
  std::mutex checkpointMutex;
  const double expiryFragThreshold;
  // Steady-clock nanoseconds of the start or end of the last expiry purge.
  std::atomic<int64_t> lastPurgeTime;
  DocSequenceCollector docSeqCollector;
  // Released before the trees: its staged tables refer to them.
  std::unique_ptr<BackupManager> backupManager;
  // Steady-clock milliseconds.
  std::atomic<int64_t> lastFlushTime{0};
  std::atomic<int64_t> lastCheckpointTime{0};
  std::shared_ptr<KVStoreSnapshot> latestDiskSnapshot;  // guarded by snapshotMutex
  FlushStats flushStats;
  mutable std::mutex asyncFlushMutex;
  Status lastAsyncFlushStatus;  // guarded by asyncFlushMutex
  // The lock of a read-only engine's disk snapshot.
  std::unique_ptr<FileLock> lockFile;
  std::mutex fusionGateMutex;
  std::condition_variable fusionGateCond;
  std::atomic<bool> fusionCheckpointInProgress{false};
  KVStoreFusionFS fusionFS;
  // Steady-clock nanoseconds of the last fusion checkpoint or uploader start.
  std::atomic<int64_t> lastFusionCheckpointTime;
  std::atomic<bool> fusionHydrationActive{false};
  WaitGroup fusionUploaderWg{"fusionUploaderWg"};
  WaitGroup fusionMigratorWg{"fusionMigratorWg"};
};

}  // namespace larch
