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
#include "util/json_utils.h"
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

// Bytewise order of the common prefix, then the shorter key first.
int CompareKeys(const Slice& a, const Slice& b);

// Bits of LSMTreeConfig::AuxFlags: the tree starts its own compactor and
// flusher threads (trees without a shared pool, such as in tests).
inline constexpr uint16_t kTreeAuxFlagCompactorThreads = 1;
inline constexpr uint16_t kTreeAuxFlagFlusherThread = 2;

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
  double AuxRatio1 = 4.0;               // level-0 file-count compaction ratio
  uint64_t MaxBaseLevelSize = 4194304;  // [persisted]
  double AuxRatio2 = 0.1;               // LSD file-count compaction ratio
  uint64_t MaxNumLevel0Tables = 4;      // [persisted]
  int64_t MaxLevel0CompactionTTL = 300;
  int32_t SizeMultiplierBaseLevel = 1;    // [persisted]
  uint64_t SSTableDataBlockSize = 16384;  // [persisted]
  bool AuxSwitch1 = true;  // with EnableLSD: flushes write data-level tables directly
  uint64_t IndexBlockSize = 4096;
  uint64_t ReadAheadSize = 0;
  int32_t MaxIndexDepth = 3;
  bool EnableDirectIO = false;
  bool EnableDirectIOWrite = true;
  uint64_t AuxSize1 = 131072;                       // table I/O size
  double BloomFilterAccuracy = 0.99;                // [persisted]
  double BloomFilterAccuracyForBottomLevel = 0.99;  // [persisted]
  int32_t LevelSizeMultiplier = 10;                 // [persisted]
  bool EnableDynamicLevelSize = true;
  double BlockWritesThresholdRatio = 2.0;  // [persisted]
  uint64_t CompactionWaitMicros = 1000;
  // Not in the tree's record as written: bounds how long one writer stays
  // blocked behind level 0 before it gets the compaction's RetryLater.
  int64_t WriterCompactionMaxWaitMicros = 600000000;
  int32_t NumLevels = 5;  // [persisted]; may shrink on reopen, never grow
  larch::KeyComparator KeyComparator = CompareKeys;
  bool UseCompression = true;             // [persisted]; may not change
  bool UseCheckpointCompression = false;  // [persisted]
  larch::CompressionAlgo CompressionAlgo = larch::CompressionAlgo::LZ4;       // [persisted]
  larch::CompressionAlgo DataCompressionAlgo = larch::CompressionAlgo::Zstd;  // [persisted]
  bool AutoFlush = false;
  larch::ExecutionEnv ExecEnv = DefaultExecutionEnv();
  uint16_t AuxFlags = 0;  // kTreeAuxFlag* bits
  ThreadPool* Pool = nullptr;
  BlockCache* BlockCacheRef = nullptr;
  EncryptionManager* EncryptionMgr = nullptr;
  bool AuxSwitch4 = false;  // merge mode
  bool EnableDataBlockCaching = false;
  int32_t MaxConcurrentCompactions = 4;  // [persisted]
  std::shared_ptr<spdlog::logger> HostLogger;
  std::string LogLevel = "info";
  bool EnableCompactVerification = true;  // [persisted]
  uint64_t MinCompactSize = 4194304;
  // GC-context factory of compactions that are given none.
  std::function<std::unique_ptr<GCContext>(bool)> AuxHook1;
  MergeOperator DeltaMergeFn;
  std::function<uint64_t(const Slice& key, const IOBuf& value)> ItemSizeFn;
  TrackingCallback AuxHook4;  // memory tracking of the memtables
  uint64_t MemtableSizeDefault = kDefaultMemtableBlockSize;
  std::function<uint64_t()> MemtableSizeFn;
  // Not in the tree's record as written: where memtables take their arena
  // blocks from and leave them, so that the engine's memory quota sees them;
  // none gives every memtable fresh blocks.
  std::shared_ptr<ArenaBlockPool> MemtableBlockPool;
  bool EnableAutoCheckpointing = true;
  uint64_t MaxCheckpoints = 10;  // [persisted]
  bool EnableLSD = false;
  uint64_t LSDMaxSSTableSize = 2097152;
  double LSDFragmentationRatio = 1.0;
  uint64_t AuxCount2 = 4;  // purge batch size
  // Builder of a new table's user statistics.
  std::function<std::unique_ptr<SSTableUserStatsBuilder>(int64_t)> AuxHook2;
  // Whether a table's user statistics let the purger drop it.
  std::function<bool(const Slice& userStats)> AuxHook3;
  bool ReadOnly = false;
  bool UseStableCheckpoint = false;
  bool AlignBlocks = false;
  larch::FileSystem FS = DefaultTreeFileSystem();
  bool EnableSSTablePreallocation = false;
  bool AuxSwitch5 = true;  // capture the snapshot state
  bool EnableFastOpen = true;
  // Microseconds writers spend compacting level 0 themselves; none records
  // nothing. Not owned.
  hd::HdrHistogram* LatencyHistogram = nullptr;
  std::function<std::unique_ptr<UserStats>()> AuxHook5;  // user-statistics factory
  bool EnableHistoryCompaction = true;                   // [persisted]
  std::function<uint64_t(const IOBuf& value)> MetaNumberFn;
  HistoryPredicate MarkerTestFn;
  std::function<bool()> AuxHook6;  // whether the tree retains history now
  std::function<bool(uint64_t bytes)> CanSizeRetainHistoryFn;
  std::function<bool(uint64_t timestamp)> CanTimeRetainHistoryFn;
  // Text of a user key for log lines: a JSON object.
  std::function<std::string(const Slice& userKey)> KeyFormatter = KeyLenJSON;
  bool VerifyConfig = true;
  bool EnableKeyPrefixMode = false;
  uint64_t KeyPrefixSize = 32;
  int64_t DiskSnapshotLockWaitTime = 0;
  std::function<void(const std::shared_ptr<Table>&)> AuxHook7;  // a new table of the tree
  TrackingCallback trackingCb = [](unsigned long, bool) {};
  // Not in the tree's record as written: microseconds of every compaction,
  // for the compaction benchmark; not owned, may be none.
  hd::HdrHistogram* CompactionTimeHistogram = nullptr;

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
