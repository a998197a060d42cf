#pragma once

// The engine's public object: one engine directory, opened, used from any
// number of host threads, and closed. The host calls Open, Close, Pause,
// Resume and the destructor from one thread at a time; every other
// operation may run concurrently once the engine is open.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/clone_manifest.h"
#include "db/operations.h"
#include "platform/export.h"
#include "util/slice.h"
#include "util/status.h"

namespace hd::crypto {
class DataEncryptionKey;
}

namespace larch {

class CompactionCallback;
class LookupBuffer;
class UserStats;
struct LarchStats;
struct LarchFileStats;
struct LarchHistogramStats;
struct KVStoreStats;

// Whether a write batch asks its store to keep history; one byte where stored.
enum class HistoryMode : uint8_t { Disabled = 0, Enabled = 1 };

class LARCH_EXPORT Larch {
 public:
  class Config;
  class Impl;
  class Snapshot;

  // One write of a batch. The caller owns every byte the slices point to
  // until the write call returns.
  struct WriteOperation {
    enum Type : int32_t {
      Upsert = 0,
      Insert = 1,
      Delete = 2,
      LocalUpsert = 3,
      LocalDelete = 4,
      Rollback = 5,
      UserStats = 6,
    };
    // Upsert, Insert and Delete: the operations that carry a seqno.
    bool IsDocument() const { return type <= Delete; }

    Type type = Upsert;
    // The document or local key; for Rollback the target state record.
    Slice key;
    Slice meta;
    Slice value;
    // Only for UserStats; not owned.
    larch::UserStats* userStats = nullptr;
    uint64_t reserved = 0;
    // When the write supersedes a version: that version's seqno key and the
    // stale-version record the sequence index receives for it.
    Slice staleSeqKey;
    Slice staleSeqValue;
  };

  // The index trees of a KV store; All addresses the three at once.
  enum class StoreType : int { KeyIndex = 0, SeqIndex = 1, LocalIndex = 2, All = 3 };

  // Where a mounted KV store takes its files from.
  struct KVStoreMountConfig {
    enum class SourceType : int { Fusion = 0, Local = 1 };
    SourceType Source = SourceType::Local;
    std::vector<std::string> MountPaths;
  };

  // Completes a mount at the store's first Open. When MountFn is set it is
  // called with a reader of local documents and a writer of one operation,
  // both bound to the store and the WAL for the duration of the call.
  struct CreateUsingMountConfig {
    using LocalDocReader = std::function<Status(const Slice& key, std::string& value)>;
    using OperationWriter = std::function<Status(const Larch::WriteOperation& op)>;
    std::function<Status(const LocalDocReader&, const OperationWriter&)> MountFn;
  };

  // Caller-owned scratch of the zero-copy reads. Slices a read returns
  // through it stay valid until the next read through the same buffer or
  // its destruction. One thread at a time; keeps its grown capacity.
  class LARCH_EXPORT FetchBuffer {
   public:
    FetchBuffer();
    ~FetchBuffer();
    FetchBuffer(const FetchBuffer&) = delete;
    FetchBuffer& operator=(const FetchBuffer&) = delete;
    LookupBuffer& GetLookupBuffer() { return *lookupBuffer; }

   private:
    std::unique_ptr<LookupBuffer> lookupBuffer;
  };

  // One read of a GetDocs batch; `userData` comes back with it unread.
  struct GetOperation {
    Slice key;
    uint64_t userData = 0;
  };

  // The documents of one KV store in key order, as one snapshot shows them.
  // Owned by the host. Positioning reports no error: GetStatus does, and
  // Valid is then false.
  class KeyIterator {
   public:
    virtual ~KeyIterator() = default;
    virtual void Seek(const Slice& startKey) = 0;
    virtual bool Valid() = 0;
    virtual Status GetStatus() = 0;
    virtual void Next() = 0;
    // REQUIRES: Valid().
    virtual Slice GetKey() = 0;
    virtual Slice GetMeta() = 0;
    virtual uint64_t GetSeqno() = 0;
    virtual Status GetValue(Slice& value) = 0;
  };

  // The documents of one KV store in increasing seqno order, between a start
  // and an inclusive end seqno, as one snapshot shows them; versions that
  // were written again later are not yielded. Owned by the host.
  // Positioning reports no error: GetStatus does, and Valid is then false.
  class SeqIterator {
   public:
    virtual ~SeqIterator() = default;
    // Seek with mode 0.
    virtual void Seek(uint64_t startSeqno, uint64_t endSeqno) = 0;
    // Mode 1 reads the seq index without its delta records. A Seek to the
    // current seqno in the current mode resumes where the iterator stands.
    // Always OK: errors stay in the iterator.
    virtual Status Seek(uint64_t startSeqno, uint64_t endSeqno, uint8_t mode) = 0;
    virtual bool Valid() = 0;
    virtual Status GetStatus() = 0;
    virtual void Next() = 0;
    // REQUIRES: Valid(). The slices are valid until the next Seek or Next.
    virtual void GetRecord(Slice& key, Slice& meta, Slice& value, uint64_t& seqno) = 0;
  };

  // A stable read view of one KV store, owned by the host. It keeps the
  // store's state alive, also past DeleteKVStore; Close waits until the
  // host has released every snapshot and iterator.
  class Snapshot {
   public:
    virtual ~Snapshot() = default;
  };

  // One retained checkpoint of a store, held by the host; it keeps its
  // tree states readable after the store drops it, and, like a snapshot,
  // keeps Close waiting until it is released.
  class Checkpoint {
   public:
    virtual ~Checkpoint() = default;
    virtual uint64_t GetHighSeqno() = 0;
    // Invalid "Cannot RemoveCheckpoint if WAL is enabled" with the WAL on.
    virtual Status Remove() = 0;
  };

  enum class ThreadType : int {
    Flusher = 0,
    Compactor = 1,
    FusionUploader = 2,
    FusionMigrator = 3
  };

  using UpdateStatusCallback =
      std::function<void(const WriteOperation& op, bool existed, Slice oldMeta)>;
  using PostWriteDocsCallback =
      std::function<std::pair<Status, const std::vector<WriteOperation>*>()>;
  using DocTransformCallback = std::function<bool(const WriteOperation& in, WriteOperation& out)>;
  // Return true to stop the scan.
  using RangeCallback =
      std::function<bool(const Slice& key, const Slice& meta, const Slice& value)>;
  using LocalDocCallback = std::function<void(const Slice& key, const Slice& value)>;
  // Once per element; `meta` and `value` mean something only with code 0
  // and only during the call.
  using GetDocsCallback = std::function<void(const Status& status, const GetOperation& op,
                                             const Slice& meta, const Slice& value)>;
  // Called once per document a rollback discards, in seqno order.
  using RollbackCallback = std::function<void(const Slice& key, uint64_t seqno, const Slice& meta)>;
  // Makes the host's callback object of one compaction of a store's key
  // index; may be empty.
  using CompactionCallbackFactory = std::function<std::unique_ptr<CompactionCallback>(uint16_t)>;
  // Return true to stop the scan.
  using KeyPrefixCallback = std::function<bool(const Slice& key, const Slice& meta)>;

  // Copies `config`; starts no thread and touches no file.
  explicit Larch(Config& config);
  // Closes the engine first; in a forked child it returns at once and
  // touches no file. Beside another thread's Close it waits for that Close
  // to return. From within a host callback of the engine's own call, read
  // or Close, or on one of its threads, it returns at once, and the engine
  // is closed and freed on a thread of its own once that call has returned.
  ~Larch();
  Larch(const Larch&) = delete;
  Larch& operator=(const Larch&) = delete;

  // Lifecycle. The engine belongs to the process that opened it: in a
  // child forked from that process every call is refused with Invalid, and
  // Close and destruction return at once and touch no file.
  Status Open();
  // Waits for the calls already running that may change the directory and
  // refuses those that start after it; stops housekeeping, backs the
  // stores up, shuts them down and waits for every snapshot and iterator of
  // them to be released. Harmless twice. Invalid at once, closing nothing,
  // from within a callback of a running call, on a thread of the engine
  // library (a callback there, of any engine) and beside another Close; a
  // Pause or Resume in progress is waited for. When a refused batch is still
  // in the log (its cut failed), Close cuts it first and answers that cut's
  // failure, having closed the engine all the same.
  Status Close();
  // Read-only until Resume; waits for the calls already running that may
  // change the directory, then for the engine's own work (the heartbeat,
  // flushes, checkpoints, compactions): on return no engine thread changes
  // a file until Resume.
  // Invalid at once from within a callback of a running call, on a thread
  // of the engine library and during Close.
  Status Pause();
  // Invalid without a Pause. Invalid "Expected no writes between Larch
  // pause and resume" when anything was written while paused: the engine
  // stays paused, and the next Resume compares against what this one saw.
  Status Resume();

  // Writes.
  Status WriteDocs(uint16_t vbid, const std::vector<WriteOperation>& docs, uint32_t kvsRevision,
                   UpdateStatusCallback updateStatusCallback = {},
                   PostWriteDocsCallback postWriteDocsCallback = {},
                   DocTransformCallback docTransformCallback = {},
                   HistoryMode historyMode = HistoryMode::Disabled);
  // With `flush`, every store's write cache is flushed on the calling
  // thread and the first flush that failed is the answer; else only the
  // WAL is synced.
  Status Sync(bool flush, bool useMode3 = false);
  Status SyncKVStore(uint16_t vbid, bool useMode3 = false);

  // KV-store management.
  Status CreateKVStore(uint16_t vbid, uint32_t revision,
                       std::optional<CreateUsingMountConfig> mountConfig = std::nullopt);
  std::vector<uint16_t> GetKVStoreList() const;
  bool KVStoreExists(uint16_t vbid) const;
  std::pair<uint32_t, Status> GetKVStoreRevision(uint16_t vbid) const;
  Status DeleteKVStore(uint16_t vbid, uint32_t revision);
  Status StartBackup(uint16_t vbid, const std::string& backupDir);
  Status StopBackup(uint16_t vbid);

  // Point reads. Code 1 (OkDocNotFound) for a missing document: Get and
  // GetLocal leave their outputs as they were, GetBySeqno empties them.
  Status Get(uint16_t vbid, const Slice& key, std::string& meta, std::string& value);
  // Zero-copy: `meta` (and a value kept in the key index) point into
  // `indexBuffer`, a value fetched from the seq index into `seqBuffer`.
  Status Get(uint16_t vbid, const Slice& key, FetchBuffer& indexBuffer, FetchBuffer& seqBuffer,
             Slice& meta, Slice& value);
  Status GetLocal(uint16_t vbid, const Slice& key, FetchBuffer& buffer, Slice& value);
  Status GetLocal(uint16_t vbid, const Slice& key, std::string& value);
  Status GetLocal(const Snapshot& snapshot, const Slice& key, std::string& value);
  Status GetBySeqno(uint16_t vbid, uint64_t seqno, std::string& key, std::string& meta,
                    std::string& value);
  Status GetBySeqno(const Snapshot& snapshot, uint64_t seqno, std::string& key, std::string& meta,
                    std::string& value);
  // Every element is reported once through `callback`, on the calling
  // thread; the batch itself succeeds. With IOQueueDepth 2 or more the
  // reads overlap on routines of the calling thread and report in the order
  // they complete, else in element order.
  Status GetDocs(uint16_t vbid, const Operations<GetOperation>& ops,
                 const GetDocsCallback& callback);
  Status GetDocs(const Snapshot& snapshot, const Operations<GetOperation>& ops,
                 const GetDocsCallback& callback);
  bool KeyMayExist(uint16_t vbid, const Slice& key, bool loadBloomFilters);
  Status GetAllLocal(uint16_t vbid, const LocalDocCallback& callback);
  Status GetMaxSeqno(uint16_t vbid, uint64_t& seqno);

  // Snapshots and scans. The snapshot forms throw std::bad_cast for a
  // snapshot that is not the engine's own.
  Status GetSnapshot(uint16_t vbid, std::unique_ptr<Snapshot>& snapshot);
  // CheckpointNotFound "disk snapshot does not exist" without a persisted
  // state; `snapshot` is then empty.
  Status GetDiskSnapshot(uint16_t vbid, std::unique_ptr<Snapshot>& snapshot);
  Status GetOldestDiskSnapshot(uint16_t vbid, std::unique_ptr<Snapshot>& snapshot);
  std::unique_ptr<KeyIterator> NewKeyIterator(const Snapshot& snapshot);
  // Null when the store does not exist.
  std::unique_ptr<KeyIterator> NewKeyIterator(uint16_t vbid);
  std::unique_ptr<SeqIterator> NewSeqIterator(const Snapshot& snapshot);
  std::unique_ptr<SeqIterator> NewSeqIterator(uint16_t vbid);
  // Keys from `startKey` up to `endKey` (empty: no bound); `limit` callbacks
  // answering false end the scan after one more (0: no limit).
  Status GetRange(const Snapshot& snapshot, const Slice& startKey, const Slice& endKey,
                  const RangeCallback& callback, bool fetchValues, uint64_t limit);
  Status GetRange(uint16_t vbid, const Slice& startKey, const Slice& endKey,
                  const RangeCallback& callback, bool fetchValues, uint64_t limit);
  // Key-prefix mode only, with a prefix of KeyPrefixSize bytes.
  Status GetKeysByPrefix(const Snapshot& snapshot, const Slice& prefix, FetchBuffer& buffer,
                         const KeyPrefixCallback& callback);
  uint64_t GetOldestHistorySeqno(const Snapshot& snapshot);
  uint64_t GetOldestHistorySeqno(uint16_t vbid);
  // The keys the snapshot's tables are encrypted with.
  std::set<std::string> GetKVStoreEncryptionKeyIDs(const Snapshot& snapshot);
  // A copy of the user statistics the snapshot carries; null without.
  std::unique_ptr<UserStats> GetKVStoreUserStats(const Snapshot& snapshot);
  std::unique_ptr<UserStats> GetKVStoreUserStats(uint16_t vbid);
  // File bytes the snapshot keeps alive that the store's current state no
  // longer uses.
  uint64_t GetDiskSizeOverhead(const Snapshot& snapshot);

  // Statistics. maxAgeMs 0 always gathers afresh.
  void GetStats(LarchStats& stats, int64_t maxAgeMs);
  std::pair<KVStoreStats, Status> GetKVStoreStats(uint16_t vbid);
  void GetFileStats(LarchFileStats& stats);
  void GetHistogramStats(LarchHistogramStats& stats);
  // (disk size, data size) of the whole engine.
  std::pair<uint64_t, uint64_t> GetDBSizeInfo();

  // Compaction and purge requests, run on the calling thread. Keys to drop
  // need StoreType::All; the store is synced and the WAL trimmed before and
  // after each compaction.
  Status CompactKVStore(uint16_t vbid, StoreType storeType, CompactionCallbackFactory factory,
                        const std::vector<std::string>& dropKeys = {});
  // A non-empty range compacts the key index over [start, end) first; both
  // empty compact every index.
  Status CompactKVStore(uint16_t vbid, const Slice& start, const Slice& end,
                        CompactionCallbackFactory factory,
                        const std::vector<std::string>& dropKeys = {});
  Status RunImplicitCompactKVStore(uint16_t vbid, StoreType storeType);
  Status PurgeKVStore(uint16_t vbid, bool force);
  // Counted: every stop needs one resume.
  Status StopBGCompaction(uint16_t vbid);
  Status ResumeBGCompaction(uint16_t vbid);

  // Checkpoints, oldest first.
  Status GetCheckpoints(uint16_t vbid, std::vector<std::shared_ptr<Checkpoint>>& checkpoints);
  // Syncs the WAL and writes the store's write cache out as a checkpoint.
  Status NewCheckpoint(uint16_t vbid);
  // Makes everything written durable, then returns the store to its newest
  // checkpoint at or below `seqno`.
  Status Rollback(uint16_t vbid, uint64_t seqno, const RollbackCallback& callback);

  // Hard-linked copies: of the whole engine into
  // <destination>/<the engine directory's name>, or of one store into
  // <destination>/kvstore-<vbid>/rev-<revision> (beside a linked
  // "config.json"). The manifest lists every file with its size.
  std::pair<Status, CloneManifest> Clone(const std::string& destination);
  std::pair<Status, CloneManifest> Clone(const std::string& destination, uint16_t vbid);
  // Links a store's revision directory found under the mount path into a
  // new store of (vbid, revision); CreateKVStore with a
  // CreateUsingMountConfig then opens it. The list is always empty.
  std::pair<Status, std::vector<std::string>> MountKVStore(uint16_t vbid, uint32_t revision,
                                                           const KVStoreMountConfig& mountConfig);

  // Block sizes of the tables written from now on; no effect before Open.
  // A data or index size above the ceiling Open holds its setting to is
  // refused: logged at warn level ("KeyTreeBlockSize must be at most
  // 67108864"), nothing changed.
  void SetSeqTreeDataBlockSize(uint64_t bytes);
  void SetSeqTreeValueBlockSize(uint64_t bytes);
  void SetSeqTreeIndexBlockSize(uint64_t bytes);
  void SetKeyTreeDataBlockSize(uint64_t bytes);
  void SetKeyTreeIndexBlockSize(uint64_t bytes);
  // The seq index's compaction trigger; ignored outside [0.1, 1].
  void SetFragmentationRatio(double ratio);

  // Memory.
  void SetMemoryQuota(uint64_t quota, bool evictNow = false);
  void EnableBlockCache(bool enable);

  // Settings.
  void SetExpiryPurgerInterval(int64_t seconds);
  void SetExpiryPurgerNumActiveThreadsLimit(uint32_t limit);
  void SetHistoryRetentionSize(uint64_t bytes);
  void SetHistoryRetentionTime(int64_t seconds);
  void EnableHistoryEviction();
  void DisableHistoryEviction();
  // Above Open's ceiling for BackupInterval: logged at warn level, kept.
  void SetBackupInterval(int64_t minutes);
  // The ids of the keys the open engine's files are still written under.
  // An engine that is not open answers the empty list, which says nothing
  // of the files on disk: it must not drive key retirement.
  std::vector<std::string> GetActiveEncryptionKeyIDs() const;
  // The key of newly written files. Invalid, naming the key id, for a key
  // the engine cannot use (an empty id, "unencrypted" with a cipher, a
  // length its cipher does not take) or an id already held with other
  // bytes; the current key then stays.
  Status SetCurrentEncryptionKey(const hd::crypto::DataEncryptionKey& key);

  // Fusion. The URIs, once non-empty, cannot change; the auth token is
  // never logged. Remote operations answer Invalid "FusionFileSystem is
  // unsupported" in this library; per-store queries answer false, 0, empty
  // or null.
  using FusionTimePoint =
      std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
  int64_t GetFusionUploadInterval() const;
  void SetFusionUploadInterval(int64_t seconds);
  int64_t GetFusionLogCheckpointInterval() const;
  void SetFusionLogCheckpointInterval(int64_t seconds);
  double GetFusionLogStoreFragmentationThreshold() const;
  void SetFusionLogStoreFragmentationThreshold(double threshold);
  std::string GetFusionLogStoreURI() const;
  Status SetFusionLogStoreURI(const std::string& uri);
  std::string GetFusionMetadataStoreURI() const;
  Status SetFusionMetadataStoreURI(const std::string& uri);
  std::string GetFusionMetadataStoreAuthToken() const;
  void SetFusionMetadataStoreAuthToken(const std::string& token);
  std::pair<nlohmann::json, Status> GetFusionStorageSnapshot(const std::string& fusionNamespace,
                                                             uint16_t vbid,
                                                             const std::string& snapshotId,
                                                             FusionTimePoint validTill);
  Status ReleaseFusionStorageSnapshot(const std::string& fusionNamespace, uint16_t vbid,
                                      const std::string& snapshotId);
  std::pair<nlohmann::json, Status> GetFusionNamespaces(const std::string& metadataStoreURI,
                                                        const std::string& authToken,
                                                        const std::string& fusionNamespace,
                                                        uint64_t limit);
  Status DeleteFusionNamespace(const std::string& logStoreURI, const std::string& metadataStoreURI,
                               const std::string& authToken, const std::string& fusionNamespace);
  void SetFusionMigrationRateLimit(uint64_t bytesPerSecond);
  uint64_t GetFusionMigrationRateLimit() const;
  void SetFusionSyncRateLimit(uint64_t bytesPerSecond);
  uint64_t GetFusionSyncRateLimit() const;
  void SetFusionMinUploadThreshold(uint64_t bytes, double ratio);
  Status StartFusionUploader(uint16_t vbid, uint64_t term);
  Status StopFusionUploader(uint16_t vbid);
  std::pair<bool, Status> IsFusionUploader(uint16_t vbid);
  std::pair<uint64_t, Status> GetFusionUploaderTerm(uint16_t vbid);
  std::pair<uint64_t, Status> GetFusionPendingSyncBytes(uint16_t vbid);
  std::pair<std::vector<std::string>, Status> GetActiveFusionGuestVolumes(uint16_t vbid);
  std::pair<nlohmann::json, Status> GetFusionSyncInfo(uint16_t vbid);

  // Process-wide; no engine needed. An unknown ThreadType throws
  // std::invalid_argument, as does a count above Open's ceiling for its
  // setting ("NumFlushers must be at most 1024"), before the pool changes.
  static uint64_t GetNumThreads(ThreadType type);
  static uint64_t GetNumRunningThreads(ThreadType type);
  static void SetNumThreads(ThreadType type, uint64_t count);
  static void SetMaxOpenFiles(uint64_t count, bool trim);
  // A text report of each fatal signal (its number, the fault address and
  // the stack frames) into `directory`; nothing for an empty one or when a
  // handler is already installed.
  static void EnableBreakpad(const std::string& directory, bool suppressSignals);
  static bool IsBreakpadEnabled();
  static void DisableBreakpad();

 private:
  std::unique_ptr<Impl> impl;
};

}  // namespace larch
