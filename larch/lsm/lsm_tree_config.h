#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lsm/mvcc/item_gc_filter.h"
#include "lsm/mvcc/mvcc_key.h"
#include "lsm/sstable/block.h"
#include "util/cache.h"
#include "util/compression.h"
#include "util/execution_env.h"
#include "util/file_system.h"
#include "util/iobuf.h"
#include "util/slice.h"
#include "util/status.h"
#include "wal/wal_offset.h"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace hd {
class HdrHistogram;
}  // namespace hd

namespace larch {

class ArenaBlockPool;

// The arena block size memtables prefer unless a tree is told otherwise.
inline constexpr uint64_t kDefaultMemtableBlockSize = 16384;

class BlockCache;
class EncryptionManager;
class SSTableUserStatsBuilder;
class Table;
class ThreadPool;
class UserStats;

// Shared table resources of the store, handed unchanged to every table.
struct TableCacheHandles {
  BlockCache* blockCache = nullptr;
  EncryptionManager* encryptionManager = nullptr;
};

// The configuration of one LSM tree. A copy carries every callback and the
// file-system operations. Members marked [persisted] are written to the
// tree's "config.json" when the tree is first opened.
struct LSMTreeConfig {
  std::string Path;  // the tree directory; never persisted
  std::string Name;  // [persisted]
  std::string UUID;  // [persisted], taken over from the file on reopen
  int64_t ValueBlockSize = -1;
  std::string LockFilePath;  // empty: Open uses <Path>/file.lock
  bool EnableWAL = true;
  WALOffset InitWALOffset;             // [persisted], taken over from the file on reopen
  std::string InitMeta;                // [persisted], taken over from the file on reopen
  uint64_t MaxMemtableSize = 1048576;  // [persisted]
  uint64_t NumMemtables = 2;           // [persisted]
  uint64_t MaxSSTableSize = 2097152;   // [persisted]
  double MaxSSTableDynamicSizeRatio = 0.05;
  double MaxDeltaSSTableDynamicSizeRatio = 0.025;
  double FileCountRatio = 4.0;
  uint64_t MaxBaseLevelSize = 4194304;  // [persisted]
  double LSDFileCountCompactRatio = 0.1;
  uint64_t MaxNumLevel0Tables = 4;  // [persisted]
  int64_t MaxLevel0CompactionTTL = 300;
  int32_t SizeMultiplierBaseLevel = 1;    // [persisted]
  uint64_t SSTableDataBlockSize = 16384;  // [persisted]
  bool directDataLevelFlush = true;
  uint64_t IndexBlockSize = 4096;
  uint64_t ReadAheadSize = 0;
  int32_t MaxIndexDepth = 3;
  bool EnableDirectIO = false;
  bool EnableDirectIOWrite = true;
  uint64_t SSTableIOSize = 131072;
  double BloomFilterAccuracy = 0.99;                // [persisted]
  double BloomFilterAccuracyForBottomLevel = 0.99;  // [persisted]
  int32_t LevelSizeMultiplier = 10;                 // [persisted]
  bool EnableDynamicLevelSize = true;
  double BlockWritesThresholdRatio = 2.0;  // [persisted]
  uint64_t CompactionWaitMicros = 1000;
  // How long one writer may stay blocked behind level 0 before it gets the
  // compaction's RetryLater.
  int64_t WriterCompactionMaxWaitMicros = 600000000;
  int32_t NumLevels = 5;  // [persisted]; may shrink on reopen, never grow
  KeyComparator Comparator = BytewiseCompare;
  bool UseCompression = true;             // [persisted]; may not change
  bool UseCheckpointCompression = false;  // [persisted]
  larch::CompressionAlgo CompressionAlgo = larch::CompressionAlgo::LZ4;       // [persisted]
  larch::CompressionAlgo DataCompressionAlgo = larch::CompressionAlgo::Zstd;  // [persisted]
  bool AutoFlush = false;
  larch::ExecutionEnv ExecEnv = DefaultExecutionEnv();
  bool StartCompactorThreads = false;
  bool StartFlusherThread = false;
  ThreadPool* SharedThreadPool = nullptr;
  larch::TableCacheHandles TableCacheHandles;
  bool MergeModeFlag = false;
  bool EnableDataBlockCaching = false;
  int32_t MaxConcurrentCompactions = 4;  // [persisted]
  std::shared_ptr<spdlog::logger> HostLogger;
  std::string LogLevel = "info";
  bool EnableCompactVerification = true;  // [persisted]
  uint64_t MinCompactSize = 4194304;
  std::function<std::unique_ptr<GCContext>(bool)> DefaultGCContextFactory;
  larch::MergeOperator MergeOperator;
  std::function<int64_t(const IOBuf&)> TableValueFn;
  TrackingCallback MemTrackingCb;
  uint64_t MemtableSizeDefault = kDefaultMemtableBlockSize;
  std::function<uint64_t()> MemtableSizeFn;
  // Where memtables take their arena blocks from and leave them; none gives
  // every memtable fresh blocks.
  std::shared_ptr<ArenaBlockPool> MemtableBlockPool;
  bool EnableAutoCheckpointing = true;
  uint64_t MaxCheckpoints = 10;  // [persisted]
  bool EnableLSD = false;
  uint64_t LSDMaxSSTableSize = 2097152;
  double LSDFragmentationRatio = 1.0;
  uint64_t PurgeBatchSize = 4;
  std::function<std::unique_ptr<SSTableUserStatsBuilder>(int64_t)> TableHook;
  std::function<bool(const Slice& userStats)> PurgePredicate;
  bool ReadOnly = false;
  bool UseStableCheckpoint = false;
  bool AlignBlocks = false;
  larch::FileSystem FileSystem = DefaultTreeFileSystem();
  bool EnableSSTablePreallocation = false;
  bool CaptureSnapshotState = true;
  bool EnableFastOpen = true;
  std::function<std::unique_ptr<UserStats>()> UserStatsFactory;
  bool EnableHistoryCompaction = true;  // [persisted]
  std::function<uint64_t(const Slice& key, const IOBuf& value)> TableKeyFn;
  larch::HistoryPredicate HistoryPredicate;
  std::function<bool()> HistoryEnabledFn;
  std::function<bool(uint64_t bytes)> HistorySizeFn;
  std::function<bool(uint64_t timestamp)> HistoryTimeFn;
  // Text of a user key for log lines: a JSON object, with the status of the
  // rendering.
  std::function<std::pair<std::string, Status>(const Slice& userKey)> KeyPrinter =
      DefaultKeyPrinter;
  bool VerifyConfig = true;
  bool EnableKeyPrefixMode = false;
  uint64_t KeyPrefixSize = 32;
  int64_t DiskSnapshotLockWaitTime = 0;
  std::function<void(const std::shared_ptr<Table>&)> ExtraCallback;
  TrackingCallback trackingCb = [](unsigned long, bool) {};
  // Microseconds writers spend compacting level 0 themselves; none records
  // nothing. Not owned.
  hd::HdrHistogram* WriteBlockingHistogram = nullptr;
  // Microseconds of every compaction; not owned, may be none.
  hd::HdrHistogram* CompactionTimeHistogram = nullptr;

  // {"Key": "<ud>...</ud>"}, the key wrapped for redaction.
  static std::pair<std::string, Status> DefaultKeyPrinter(const Slice& userKey);
  static larch::FileSystem DefaultTreeFileSystem();
};

// Writes the 24 persisted members into `j` (an object, keys sorted).
void LSMTreeConfigToJSON(nlohmann::json& j, const LSMTreeConfig& config);
// Reads the persisted members from `j`, leaving the others as they are.
// Throws the JSON library's errors for a non-object, a member of the wrong
// type or a missing required member.
void LSMTreeConfigFromJSON(const nlohmann::json& j, LSMTreeConfig& config);

class Directory;
class Logger;

// The persisted configuration of the tree at config.Path, read through the
// tree's file system and checked with VerifyTreeConfig, which takes the
// persisted identity into `config` when it passes. A file that cannot be
// read, fails its checksum or does not parse gives a default record and the
// failure; a member missing or of the wrong type gives Invalid naming it.
std::pair<LSMTreeConfig, Status> ReadPersistedTreeConfig(LSMTreeConfig& config);
// The same read without the verification.
std::pair<LSMTreeConfig, Status> LoadTreeConfigFile(const LSMTreeConfig& config);
// Invalid when `persisted` has another UseCompression, or fewer levels than
// `config`. Otherwise takes InitWALOffset, InitMeta and UUID over into
// `config`; nothing else is compared or taken.
Status VerifyTreeConfig(LSMTreeConfig& config, const LSMTreeConfig& persisted);
// Writes config.json once, when it does not exist yet (under a temporary
// name, then renamed), and syncs `treeDir`. An existing file is never
// rewritten.
Status PersistTreeConfig(const LSMTreeConfig& config, Directory& treeDir, Logger& logger);

// <treeDir>/config.json and <treeDir>/file.lock.
std::string GetTreeConfigPath(const std::string& treeDir);
std::string GetTreeLockPath(const std::string& treeDir);

}  // namespace larch
