#pragma once

// The host's configuration of one engine instance. The engine copies it at
// construction; the members marked [persisted] are written to and checked
// against the engine directory's "config.json".

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "db/larch.h"
#include "platform/hdcrypto/data_encryption_key.h"
#include "util/execution_env.h"
#include "util/file_interface.h"
#include "util/slice.h"
#include "util/status.h"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace larch {

class CompactionCallback;
class UserStats;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGiB = 1024 * kMiB;

// Durations are milliseconds unless a member says otherwise. Function
// members are empty when not set.
class LARCH_EXPORT Larch::Config {
 public:
  Config();
  Config(const Config&);
  Config& operator=(const Config&);
  ~Config();

  // The persisted members as compact JSON.
  std::string ToString() const;

  std::string InstanceName = "larch";
  bool VerifyConfig = true;
  std::string GroupName = "default";  // [persisted]
  bool ReadOnly = false;              // [persisted]
  bool UseStableCheckpoint = false;   // [persisted]; only with ReadOnly
  // The stores recovery opens, by id, each with the revision to open under
  // UseStableCheckpoint; empty: every store found.
  std::map<uint16_t, std::optional<uint32_t>> KVStoresToRecover;
  std::string Path;
  std::shared_ptr<spdlog::logger> HostLogger;
  std::string LogLevel = "debug";            // [persisted]
  std::string CompressionAlgo = "LZ4";       // [persisted]
  std::string DataCompressionAlgo = "Zstd";  // [persisted]
  uint16_t MaxKVStores = 1024;               // [persisted]
  int32_t MaxKVStoreLSDBufferSize = 8192;    // [persisted]
  double LSDFragmentationRatio = 0.25;       // [persisted]
  int64_t HeartbeatInterval = 10000;         // [persisted] in milliseconds
  bool EnableAutoCheckpointing = true;       // [persisted]
  uint64_t MaxRecoveryBytes = 64 * kMiB;     // [persisted]
  // Recovery refuses to open when log damage hides valid records after it
  // (acknowledged writes would be lost); a host whose replicas hold them
  // may accept the loss: the log is cut at the damage and the loss shows
  // in the statistics.
  bool AllowWALDamageLoss = false;                         // [persisted]
  double CheckpointCreationThreshold = 0.02;               // [persisted]
  int64_t CheckpointCreationInterval = 120000;             // [persisted]
  int64_t MinCheckpointCreationInterval = 1000;            // [persisted]
  uint64_t MinCheckpointOverheadSizeThreshold = 2 * kMiB;  // [persisted]
  bool EnableShutdownCheckpoint = true;
  uint64_t ShutdownCheckpointThreshold = 32 * kMiB;
  int64_t StatsRefreshInterval = 30000;
  uint64_t WriteCacheThrottleStep = 128 * kKiB;
  uint64_t MaxCheckpoints = 5;             // [persisted]
  uint64_t MaxWriteCacheSize = 64 * kMiB;  // [persisted]
  uint64_t MaxWALSize = 4 * kGiB;          // [persisted]
  uint32_t WALBufferSize = 2 * kMiB;       // [persisted]
  uint32_t WALSegmentSize = 64 * kMiB;     // [persisted]
  int32_t WALNumIORetries = 16;            // [persisted]
  bool EnableWAL = true;                   // [persisted]
  bool EnableAdaptiveWALBuffer = false;
  bool EnableWriteCacheCapacityCheck = false;
  bool UseCompression = true;             // [persisted]
  bool UseCheckpointCompression = false;  // [persisted]
  bool DumpDebugStats = false;            // [persisted]
  uint64_t NumFlushers = 4;               // [persisted]
  uint64_t NumCompactors = 16;            // [persisted]
  uint64_t MemoryQuota = 640 * kMiB;      // [persisted]
  double MemoryQuotaLowWaterMarkRatio = 0.2;
  double BloomFilterEvictionTargetRatio = 0.9;
  double WriteCacheRatio = 0.2;           // [persisted]
  bool EnableBlockCache = true;           // [persisted]
  uint64_t BlockCacheNumPartitions = 64;  // [persisted]; at least 1
  bool EnableDataBlockCaching = false;    // [persisted]
  uint64_t MinBlockCacheSize = 1 * kMiB;
  bool EnableDirectIO = false;                      // [persisted]
  bool EnableDirectIOWrite = true;                  // [persisted]
  uint64_t TreeTemplateSize = 64 * kKiB;            // handed to every tree's I/O size
  bool EnableWALPreallocation = true;               // [persisted]
  bool EnableSSTablePreallocation = true;           // [persisted]
  bool EnableSeqTreeOption = true;                  // handed to the seq tree only
  uint64_t IOQueueDepth = 1;                        // [persisted]
  uint64_t MaxCoroutineStackSize = 256 * kKiB;      // [persisted]
  bool EnableLSMTreeVerification = true;            // [persisted]
  double BloomFilterAccuracy = 0.99;                // [persisted]
  double BloomFilterAccuracyForBottomLevel = 0.95;  // [persisted]
  bool EnableGroupCommit = false;                   // [persisted]
  int64_t GroupCommitMaxSyncWaitDuration = 20;      // [persisted]; the WAL fixes its unit
  uint64_t GroupCommitMaxTransactionCount = 20;     // [persisted]
  std::function<int32_t(const Slice&, const Slice&)> KeyComparator;
  std::function<std::unique_ptr<CompactionCallback>(uint16_t vbid)> MakeCompactionCallback;
  std::function<std::unique_ptr<UserStats>()> MakeUserStats;
  // The clock of backups and of the expiry purger's estimates; the system
  // clock when empty.
  std::function<std::chrono::system_clock::time_point()> SpareCallback1;
  std::function<void()> SpareCallback2;
  larch::ExecutionEnv ExecutionEnv = DefaultExecutionEnv();
  std::function<larch::ExecutionEnv(larch::ExecutionEnv)> ExecutionEnvSwitch;
  // Copied into every tree's memory-tracking hook.
  std::function<void(unsigned long bytes, bool removed)> TreeCallback;
  bool EnableFileHistograms = true;      // [persisted]
  uint32_t NumFileHistogramShards = 16;  // [persisted]
  larch::FileSystem FileSystem;
  std::function<void(larch::FileSystem&)> FSHook;
  std::function<void()> StoreHook;
  int64_t KVStorePurgerInterval = 3600;    // seconds; [persisted] in minutes
  uint32_t ActivePurgersLimit = 1;         // [persisted]
  bool SpareFlag1 = true;                  // the expiry purger runs
  double ExpiryFragThreshold = 0.25;       // [persisted]
  bool EnableUpdateStatusForSet = true;    // [persisted]
  bool EnableMetaForDocumentStore = true;  // [persisted]
  bool EnableFastOpen = true;              // [persisted]
  std::function<uint64_t(const Slice& meta)> GetSeqnoFromMeta;
  // A document's expiry time in seconds since the epoch, 0 for none. With
  // TreeHookB also set, key-index tables keep expiry statistics for the
  // purger.
  std::function<uint64_t(const Slice& meta)> TreeHookA;
  std::function<void()> TreeHookB;
  std::function<uint64_t(const Slice& meta)> GetValueSizeFromMeta;
  std::function<std::optional<hd::crypto::DataEncryptionKey>(std::string_view keyId)>
      GetEncryptionKey;
  // An empty hook counts as the answer 1.
  std::function<int64_t(const Slice& key, const Slice& meta, const Slice& value)> WriteEncodingHook;
  uint64_t LSMMinCompactSize = 4 * kMiB;  // [persisted]
  bool EnableHistoryCompaction = false;   // [persisted]
  std::function<int32_t(const Slice& meta)> CheckDocMeta;
  std::function<uint64_t(const Slice& meta)> MetaValueHook;
  std::function<std::optional<int64_t>(uint16_t vbid)> GetVBucketReferenceTime;
  uint64_t LSMNumMemtables = 2;                    // [persisted]
  uint64_t LSMMaxSSTableSize = 2 * kMiB;           // [persisted]
  uint64_t LSMLSDMaxSSTableSize = 2 * kMiB;        // [persisted]
  uint64_t LSMMaxBaseLevelSize = 4 * kMiB;         // [persisted]
  uint64_t LSMMaxNumLevel0Tables = 16;             // [persisted]
  int64_t LSMMaxLevel0CompactionTTL = 300;         // [persisted]
  int32_t LSMSizeMultiplierBaseLevel = 1;          // [persisted]
  uint64_t KeyTreeBlockSize = 4096;                // [persisted]
  uint64_t SeqTreeBlockSize = 4096;                // [persisted]
  int64_t SeqTreeValueBlockSize = -1;              // as a size: the largest value
  uint64_t KeyTreeMaxIndexDepth = 3;               // [persisted]
  uint64_t SeqTreeMaxIndexDepth = 3;               // [persisted]
  uint64_t KeyTreeIndexBlockSize = 4096;           // [persisted]
  uint64_t SeqTreeIndexBlockSize = 4096;           // [persisted]
  uint64_t ReadAheadSize = 0;                      // [persisted]
  bool KeyTreeAlignBlocks = false;                 // [persisted]
  bool SeqTreeAlignBlocks = false;                 // [persisted]
  int32_t LSMLevelSizeMultiplier = 10;             // [persisted]
  double LSMBlockWritesThresholdRatio = 8.0;       // [persisted]
  double MaxSSTableDynamicSizeRatio = 0.05;        // [persisted]
  double MaxDeltaSSTableDynamicSizeRatio = 0.025;  // [persisted]
  int32_t LSMNumLevels = 5;                        // [persisted]
  int32_t LSDNumLevels = 5;                        // [persisted]
  int32_t LocalNumLevels = 2;                      // [persisted]
  uint64_t LocalMaxNumLevel0Tables = 4;
  int32_t LocalSizeMultiplierBaseLevel = 0;
  uint64_t LocalLevelSizeMultiplier = 10;
  double LocalMaxSSTableDynamicSizeRatio = 0.25;
  std::unordered_map<uint64_t, uint64_t> SettingsMap;
  int64_t DiskSnapshotLockWaitTime = 30;  // [persisted]; the trees fix its unit
  bool SpareFlag2 = true;
  int64_t FusionUploadInterval = 600;                 // seconds
  int64_t FusionLogCheckpointInterval = 900;          // seconds
  double FusionLogStoreFragmentationThreshold = 0.5;  // [persisted]
  uint64_t SpareCount1 = 10000;
  uint64_t NumFusionUploaders = 4;
  uint64_t NumFusionMigrators = 4;
  std::string FusionLogStoreURI;
  std::string FusionNamespace;
  std::string FusionMetadataStoreURI;
  bool EnableKeyPrefixMode = false;  // [persisted]
  uint64_t KeyPrefixSize = 32;       // [persisted]
  int64_t BackupInterval = 2;        // minutes
  uint64_t SpareCount2 = 20;         // pending tables that make a backup due
  // The host's backup metadata of a store, given a fresh snapshot of it.
  std::function<std::pair<Status, std::string>(uint16_t vbid, const Larch::Snapshot& snapshot)>
      BackupMetadataHook;
};

}  // namespace larch
