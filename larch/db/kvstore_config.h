#pragma once

// The configuration of one KV store: the engine settings and services it
// uses, its directory names, the configurations of its three trees, and the
// small files of its directory ("file.lock", "mounting.json", "mount.json").
// Made by the engine for each store object and owned by the store. Members
// do not change after construction, except the mount state, which Open
// writes before any other thread sees the store.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "db/larch_config.h"
#include "lsm/lsm_tree_config.h"
#include "wal/wal_offset.h"

namespace larch {

class BlockCache;
class CoroutineRuntime;
class EncryptionManager;
class Logger;
class ThreadPool;
class WaitGroup;
struct LarchHistogramStats;

class KVStoreConfig {
 public:
  // What the engine hands to each store; pointers are not owned and outlive
  // the store.
  struct EngineServices {
    std::function<std::string()> getFusionMetadataStoreAuthToken;
    std::function<std::string()> getFusionLogStoreURI;
    std::function<std::string()> getFusionMetadataStoreURI;
    std::function<bool()> isWriteCacheLimitZero;
    // Shared by the memtables of every store; none gives fresh blocks.
    std::shared_ptr<ArenaBlockPool> memtableBlockPool;
    ThreadPool* threadPool = nullptr;  // null for a read-only engine
    WALOffset initWALOffset;
    WaitGroup* kvstoreShutdownWg = nullptr;
    std::function<int64_t()> getExpiryPurgerInterval;  // seconds
    std::function<int64_t()> getFusionUploadInterval;
    std::function<int64_t()> getFusionLogCheckpointInterval;
    std::function<uint32_t()> getExpiryPurgerNumActiveThreadsLimit;
    LarchHistogramStats* histogramStats = nullptr;
    std::function<CoroutineRuntime*()> getCoroutineRuntime;
    WaitGroup* flushWg = nullptr;
    std::function<bool(uint64_t bytes)> canSizeRetainHistory;
    std::function<bool(uint64_t seconds)> canTimeRetainHistory;
    uint64_t backupInterval = 0;  // minutes
    std::function<std::pair<Status, std::string>()> getBackupMetadata;
    EncryptionManager* encryptionManager = nullptr;
    BlockCache* blockCache = nullptr;
    uint64_t keyTreeDataBlockSize = 4096;
    uint64_t seqTreeDataBlockSize = 4096;
    uint64_t keyTreeIndexBlockSize = 4096;
    uint64_t seqTreeIndexBlockSize = 4096;
    uint64_t seqTreeValueBlockSize = UINT64_MAX;
  };

  // `config` is the engine's own copy and outlives the store.
  KVStoreConfig(const Larch::Config& config, uint16_t vbid, uint32_t revision,
                EngineServices services);

  ThreadPool* GetThreadPool() const { return threadPool; }
  int64_t GetTaskGroupId() const { return taskGroupId; }
  bool SkipUpdateStatusForSet() const { return !config->EnableUpdateStatusForSet; }
  // The configuration's write-encoding hook; 1 when it is not set.
  int64_t CallConfigHook(const Slice& a, const Slice& b, const Slice& c) const;
  // Queue a task on the pool's flusher, fusion-uploader or fusion-migrator
  // workers in this store's task group; false when it was not queued.
  // REQUIRES: GetThreadPool() != nullptr.
  bool ScheduleFlushTask(std::function<void()> run, std::function<void()> cancel,
                         WaitGroup* wg) const;
  bool ScheduleFusionSyncTask(std::function<void()> run, std::function<void()> cancel,
                              WaitGroup* wg) const;
  bool ScheduleFusionHydrationTask(std::function<void()> run, std::function<void()> cancel,
                                   WaitGroup* wg) const;
  // The calling thread's runtime for parallel lookups; null runs them in
  // order (no callback, no runtime to be had, or a caller inside a routine).
  CoroutineRuntime* GetCoroutineRuntime() const {
    return getCoroutineRuntime ? getCoroutineRuntime() : nullptr;
  }
  WALOffset GetInitWALOffset() const { return initWALOffset; }
  uint64_t GetInitCheckpointVersion() const { return initCheckpointVersion; }

  // Tree configurations, built afresh at each call.
  LSMTreeConfig getTreeConfigTemplate() const;
  LSMTreeConfig GetKeyTreeConfig() const;
  LSMTreeConfig GetSeqTreeConfig() const;
  LSMTreeConfig GetLocalTreeConfig() const;
  // The store's logger, its lines prefixed with the store name.
  std::unique_ptr<Logger> MakeLogger() const;

  // Files of the store directory.
  std::string LockFilePath() const;
  // Invalid "File already exists:<path>" when the lock file is there.
  Status CreateLockFile() const;
  std::pair<bool, Status> MountingFileExists() const;
  std::pair<bool, Status> MountFileExists() const;
  // No-ops in a read-only engine.
  Status CreateMountingFile() const;
  Status RemoveMountingFile() const;
  // Removes "mount.json"; a no-op in a read-only engine.
  Status RemoveMountState() const;
  // Writes "mount.json" and, on success, takes the two values.
  Status WriteMountState(const WALOffset& initWALOffset, uint64_t initCheckpointVersion);
  // Reads "mount.json" into the mount state.
  Status ReadMountState();
  // {size of "mount.json" (0 when absent), status}; a non-empty
  // "mounting.json" is Corruption.
  std::pair<uint64_t, Status> GetMountFilesSize() const;
  // The exact bytes of "mount.json" without its trailer.
  static std::string MountStateText(const WALOffset& initWALOffset, uint64_t initCheckpointVersion);

  std::function<std::string()> getFusionMetadataStoreAuthToken;
  std::function<std::string()> getFusionLogStoreURI;
  std::function<std::string()> getFusionMetadataStoreURI;
  std::function<bool()> isWriteCacheLimitZero;
  std::shared_ptr<ArenaBlockPool> memtableBlockPool;
  const decltype(Larch::Config::GetSeqnoFromMeta)* seqnoFromMetaHook;
  const decltype(Larch::Config::TreeHookA)* treeHookA;
  const decltype(Larch::Config::CheckDocMeta)* sliceToIntHook;
  const decltype(Larch::Config::MetaValueHook)* metaToU64Hook;
  const decltype(Larch::Config::TreeHookB)* treeHookB;
  const decltype(Larch::Config::WriteEncodingHook)* threeArgHook;
  const decltype(Larch::Config::MakeUserStats)* userStatsFactory;
  const decltype(Larch::Config::MakeCompactionCallback)* compactionCallbackFactory;
  const decltype(Larch::Config::KeyComparator)* keyComparator;
  const decltype(Larch::Config::StoreHook)* storeHook;
  std::string kvstorePath;
  std::string kvstoreRelPath;
  std::string kvstoreName;
  const Larch::Config* config;
  ThreadPool* threadPool;
  int64_t taskGroupId;
  WALOffset initWALOffset;
  uint64_t initCheckpointVersion = 0;
  WaitGroup* kvstoreShutdownWg;
  std::function<int64_t()> getExpiryPurgerInterval;
  std::function<int64_t()> getFusionUploadInterval;
  std::function<int64_t()> getFusionLogCheckpointInterval;
  std::function<uint32_t()> getExpiryPurgerNumActiveThreadsLimit;
  LarchHistogramStats* histogramStats;
  std::function<CoroutineRuntime*()> getCoroutineRuntime;
  WaitGroup* flushWg;
  std::function<bool(uint64_t)> canSizeRetainHistory;
  std::function<bool(uint64_t)> canTimeRetainHistory;
  uint64_t backupInterval;
  std::function<std::pair<Status, std::string>()> getBackupMetadata;
  EncryptionManager* encryptionManager;
  BlockCache* blockCache;
  larch::FileSystem fileSystem;
  uint64_t keyTreeDataBlockSize;
  uint64_t seqTreeDataBlockSize;
  uint64_t keyTreeIndexBlockSize;
  uint64_t seqTreeIndexBlockSize;
  uint64_t seqTreeValueBlockSize;

 private:
  std::string storeFile(const char* name) const;
  // REQUIRES: the engine is not read-only.
  Status removeStoreFile(const char* name) const;
  LSMTreeConfig treeConfig(Larch::StoreType type) const;
  // treeConfig with the block layout and bloom filters of a key or seq index.
  LSMTreeConfig indexTreeConfig(Larch::StoreType type, bool alignBlocks, uint64_t dataBlockSize,
                                uint64_t indexBlockSize, uint64_t maxIndexDepth,
                                double bloomAccuracy, double bottomBloomAccuracy) const;
  bool schedule(int workerType, std::function<void()> run, std::function<void()> cancel,
                WaitGroup* wg) const;
};

}  // namespace larch
