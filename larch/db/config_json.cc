#include "db/config_json.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

#include "db/dir_util.h"
#include "util/checksummed_file.h"
#include "util/json_utils.h"
#include "util/utils.h"

namespace larch {
namespace {

// Required keys are read with at(), which throws for an absent key.
template <typename T>
void Required(const nlohmann::json& in, const char* key, T& member) {
  member = in.at(key).get<T>();
}

template <typename T>
void Optional(const nlohmann::json& in, const char* key, T& member) {
  auto it = in.find(key);
  if (it != in.end()) member = it->get<T>();
}

template <typename T>
std::string ValueText(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else {
    return std::to_string(value);
  }
}

// Keeps the persisted value in `config`, or refuses the difference in a
// writable engine.
template <typename T>
Status CheckImmutable(const char* name, const T& persisted, T& current, bool readOnly) {
  if (current == persisted) return Status();
  if (!readOnly) {
    char message[512];
    snprintf(message, sizeof(message), "Larch Config Validation: %s Expected %s Actual %s", name,
             ValueText(persisted).c_str(), ValueText(current).c_str());
    return Status(Status::Invalid, message);
  }
  current = persisted;
  return Status();
}

}  // namespace

void ConfigToJSON(nlohmann::json& out, const Larch::Config& c) {
  out = nlohmann::json::object();
  out["GroupName"] = c.GroupName;
  out["ReadOnly"] = c.ReadOnly;
  out["UseStableCheckpoint"] = c.UseStableCheckpoint;
  out["LogLevel"] = c.LogLevel;
  out["CompressionAlgo"] = c.CompressionAlgo;
  out["DataCompressionAlgo"] = c.DataCompressionAlgo;
  out["MaxKVStores"] = c.MaxKVStores;
  out["MaxKVStoreLSDBufferSize"] = c.MaxKVStoreLSDBufferSize;
  out["LSDFragmentationRatio"] = c.LSDFragmentationRatio;
  out["HeartbeatInterval"] = c.HeartbeatInterval / 1000;
  out["EnableAutoCheckpointing"] = c.EnableAutoCheckpointing;
  out["MaxRecoveryBytes"] = c.MaxRecoveryBytes;
  out["AllowWALDamageLoss"] = c.AllowWALDamageLoss;
  out["CheckpointCreationThreshold"] = c.CheckpointCreationThreshold;
  out["CheckpointCreationInterval"] = c.CheckpointCreationInterval;
  out["MinCheckpointCreationInterval"] = c.MinCheckpointCreationInterval;
  out["MinCheckpointOverheadSizeThreshold"] = c.MinCheckpointOverheadSizeThreshold;
  out["MaxCheckpoints"] = c.MaxCheckpoints;
  out["MaxWriteCacheSize"] = c.MaxWriteCacheSize;
  out["MaxWALSize"] = c.MaxWALSize;
  out["WALBufferSize"] = c.WALBufferSize;
  out["WALSegmentSize"] = c.WALSegmentSize;
  out["WALNumIORetries"] = c.WALNumIORetries;
  out["EnableWAL"] = c.EnableWAL;
  out["UseCompression"] = c.UseCompression;
  out["UseCheckpointCompression"] = c.UseCheckpointCompression;
  out["DumpDebugStats"] = c.DumpDebugStats;
  out["NumFlushers"] = c.NumFlushers;
  out["NumCompactors"] = c.NumCompactors;
  out["MemoryQuota"] = c.MemoryQuota;
  out["WriteCacheRatio"] = c.WriteCacheRatio;
  out["EnableBlockCache"] = c.EnableBlockCache;
  out["BlockCacheNumPartitions"] = c.BlockCacheNumPartitions;
  out["EnableDataBlockCaching"] = c.EnableDataBlockCaching;
  out["EnableDirectIO"] = c.EnableDirectIO;
  out["EnableDirectIOWrite"] = c.EnableDirectIOWrite;
  out["EnableWALPreallocation"] = c.EnableWALPreallocation;
  out["EnableSSTablePreallocation"] = c.EnableSSTablePreallocation;
  out["IOQueueDepth"] = c.IOQueueDepth;
  out["MaxCoroutineStackSize"] = c.MaxCoroutineStackSize;
  out["EnableLSMTreeVerification"] = c.EnableLSMTreeVerification;
  out["BloomFilterAccuracy"] = c.BloomFilterAccuracy;
  out["BloomFilterAccuracyForBottomLevel"] = c.BloomFilterAccuracyForBottomLevel;
  out["EnableGroupCommit"] = c.EnableGroupCommit;
  out["GroupCommitMaxSyncWaitDuration"] = c.GroupCommitMaxSyncWaitDuration;
  out["GroupCommitMaxTransactionCount"] = c.GroupCommitMaxTransactionCount;
  out["EnableFileHistograms"] = c.EnableFileHistograms;
  out["NumFileHistogramShards"] = c.NumFileHistogramShards;
  out["KVStorePurgerInterval"] = c.KVStorePurgerInterval / 60;
  out["ActivePurgersLimit"] = c.ActivePurgersLimit;
  out["ExpiryFragThreshold"] = c.ExpiryFragThreshold;
  out["EnableUpdateStatusForSet"] = c.EnableUpdateStatusForSet;
  out["EnableMetaForDocumentStore"] = c.EnableMetaForDocumentStore;
  out["EnableFastOpen"] = c.EnableFastOpen;
  out["LSMMinCompactSize"] = c.LSMMinCompactSize;
  out["EnableHistoryCompaction"] = c.EnableHistoryCompaction;
  out["LSMNumMemtables"] = c.LSMNumMemtables;
  out["LSMMaxSSTableSize"] = c.LSMMaxSSTableSize;
  out["LSMLSDMaxSSTableSize"] = c.LSMLSDMaxSSTableSize;
  out["LSMMaxBaseLevelSize"] = c.LSMMaxBaseLevelSize;
  out["LSMMaxNumLevel0Tables"] = c.LSMMaxNumLevel0Tables;
  out["LSMMaxLevel0CompactionTTL"] = c.LSMMaxLevel0CompactionTTL;
  out["LSMSizeMultiplierBaseLevel"] = c.LSMSizeMultiplierBaseLevel;
  out["KeyTreeBlockSize"] = c.KeyTreeBlockSize;
  out["SeqTreeBlockSize"] = c.SeqTreeBlockSize;
  out["KeyTreeMaxIndexDepth"] = c.KeyTreeMaxIndexDepth;
  out["SeqTreeMaxIndexDepth"] = c.SeqTreeMaxIndexDepth;
  out["KeyTreeIndexBlockSize"] = c.KeyTreeIndexBlockSize;
  out["SeqTreeIndexBlockSize"] = c.SeqTreeIndexBlockSize;
  out["ReadAheadSize"] = c.ReadAheadSize;
  out["KeyTreeAlignBlocks"] = c.KeyTreeAlignBlocks;
  out["SeqTreeAlignBlocks"] = c.SeqTreeAlignBlocks;
  out["LSMLevelSizeMultiplier"] = c.LSMLevelSizeMultiplier;
  out["LSMBlockWritesThresholdRatio"] = c.LSMBlockWritesThresholdRatio;
  out["MaxSSTableDynamicSizeRatio"] = c.MaxSSTableDynamicSizeRatio;
  out["MaxDeltaSSTableDynamicSizeRatio"] = c.MaxDeltaSSTableDynamicSizeRatio;
  out["LSMNumLevels"] = c.LSMNumLevels;
  out["LSDNumLevels"] = c.LSDNumLevels;
  out["LocalNumLevels"] = c.LocalNumLevels;
  out["DiskSnapshotLockWaitTime"] = c.DiskSnapshotLockWaitTime;
  out["FusionLogStoreFragmentationThreshold"] = c.FusionLogStoreFragmentationThreshold;
  out["EnableKeyPrefixMode"] = c.EnableKeyPrefixMode;
  out["KeyPrefixSize"] = c.KeyPrefixSize;
}

void ConfigFromJSON(const nlohmann::json& in, Larch::Config& c) {
  Required(in, "GroupName", c.GroupName);
  Required(in, "ReadOnly", c.ReadOnly);
  Required(in, "UseStableCheckpoint", c.UseStableCheckpoint);
  Required(in, "LogLevel", c.LogLevel);
  Required(in, "CompressionAlgo", c.CompressionAlgo);
  Optional(in, "DataCompressionAlgo", c.DataCompressionAlgo);

  Required(in, "MaxKVStores", c.MaxKVStores);
  Required(in, "MaxKVStoreLSDBufferSize", c.MaxKVStoreLSDBufferSize);
  Required(in, "LSDFragmentationRatio", c.LSDFragmentationRatio);
  Required(in, "CheckpointCreationInterval", c.CheckpointCreationInterval);
  Optional(in, "MinCheckpointCreationInterval", c.MinCheckpointCreationInterval);
  Optional(in, "EnableMetaForDocumentStore", c.EnableMetaForDocumentStore);
  Optional(in, "MinCheckpointOverheadSizeThreshold", c.MinCheckpointOverheadSizeThreshold);

  Required(in, "HeartbeatInterval", c.HeartbeatInterval);
  c.HeartbeatInterval *= 1000;
  Required(in, "MaxRecoveryBytes", c.MaxRecoveryBytes);
  Optional(in, "AllowWALDamageLoss", c.AllowWALDamageLoss);
  Required(in, "CheckpointCreationThreshold", c.CheckpointCreationThreshold);
  Required(in, "MaxCheckpoints", c.MaxCheckpoints);
  Required(in, "MaxWriteCacheSize", c.MaxWriteCacheSize);
  Required(in, "WALBufferSize", c.WALBufferSize);
  Required(in, "WALSegmentSize", c.WALSegmentSize);
  Required(in, "WALNumIORetries", c.WALNumIORetries);
  Required(in, "EnableWAL", c.EnableWAL);
  Required(in, "UseCompression", c.UseCompression);
  Required(in, "UseCheckpointCompression", c.UseCheckpointCompression);
  Required(in, "DumpDebugStats", c.DumpDebugStats);
  Required(in, "NumFlushers", c.NumFlushers);
  Required(in, "NumCompactors", c.NumCompactors);
  Required(in, "MemoryQuota", c.MemoryQuota);
  Required(in, "WriteCacheRatio", c.WriteCacheRatio);
  Required(in, "EnableBlockCache", c.EnableBlockCache);
  Optional(in, "EnableDataBlockCaching", c.EnableDataBlockCaching);
  Optional(in, "BlockCacheNumPartitions", c.BlockCacheNumPartitions);

  Required(in, "EnableDirectIO", c.EnableDirectIO);
  Required(in, "EnableDirectIOWrite", c.EnableDirectIOWrite);
  Required(in, "IOQueueDepth", c.IOQueueDepth);
  Required(in, "MaxCoroutineStackSize", c.MaxCoroutineStackSize);
  Required(in, "EnableLSMTreeVerification", c.EnableLSMTreeVerification);
  Required(in, "BloomFilterAccuracy", c.BloomFilterAccuracy);
  Required(in, "BloomFilterAccuracyForBottomLevel", c.BloomFilterAccuracyForBottomLevel);

  c.EnableGroupCommit = false;
  Optional(in, "EnableGroupCommit", c.EnableGroupCommit);
  if (c.EnableGroupCommit) {
    Required(in, "GroupCommitMaxSyncWaitDuration", c.GroupCommitMaxSyncWaitDuration);
    Required(in, "GroupCommitMaxTransactionCount", c.GroupCommitMaxTransactionCount);
  }

  Required(in, "EnableFileHistograms", c.EnableFileHistograms);
  Required(in, "NumFileHistogramShards", c.NumFileHistogramShards);
  Required(in, "KVStorePurgerInterval", c.KVStorePurgerInterval);
  c.KVStorePurgerInterval *= 60;
  Required(in, "ActivePurgersLimit", c.ActivePurgersLimit);
  Required(in, "EnableUpdateStatusForSet", c.EnableUpdateStatusForSet);
  Required(in, "ExpiryFragThreshold", c.ExpiryFragThreshold);
  Required(in, "LSMNumMemtables", c.LSMNumMemtables);
  Required(in, "LSMMaxSSTableSize", c.LSMMaxSSTableSize);
  Optional(in, "LSMLSDMaxSSTableSize", c.LSMLSDMaxSSTableSize);

  Required(in, "LSMMaxBaseLevelSize", c.LSMMaxBaseLevelSize);
  Required(in, "LSMMaxNumLevel0Tables", c.LSMMaxNumLevel0Tables);
  Required(in, "LSMSizeMultiplierBaseLevel", c.LSMSizeMultiplierBaseLevel);
  Required(in, "KeyTreeBlockSize", c.KeyTreeBlockSize);
  Required(in, "SeqTreeBlockSize", c.SeqTreeBlockSize);
  Required(in, "KeyTreeMaxIndexDepth", c.KeyTreeMaxIndexDepth);
  Required(in, "SeqTreeMaxIndexDepth", c.SeqTreeMaxIndexDepth);
  Required(in, "KeyTreeIndexBlockSize", c.KeyTreeIndexBlockSize);
  Required(in, "SeqTreeIndexBlockSize", c.SeqTreeIndexBlockSize);
  Required(in, "ReadAheadSize", c.ReadAheadSize);
  Required(in, "KeyTreeAlignBlocks", c.KeyTreeAlignBlocks);
  Required(in, "SeqTreeAlignBlocks", c.SeqTreeAlignBlocks);
  Required(in, "LSMLevelSizeMultiplier", c.LSMLevelSizeMultiplier);
  Required(in, "LSMBlockWritesThresholdRatio", c.LSMBlockWritesThresholdRatio);
  Required(in, "MaxSSTableDynamicSizeRatio", c.MaxSSTableDynamicSizeRatio);
  Required(in, "MaxDeltaSSTableDynamicSizeRatio", c.MaxDeltaSSTableDynamicSizeRatio);
  Required(in, "LSMNumLevels", c.LSMNumLevels);
  Required(in, "LSDNumLevels", c.LSDNumLevels);
  Required(in, "LocalNumLevels", c.LocalNumLevels);
  Required(in, "LSMMaxLevel0CompactionTTL", c.LSMMaxLevel0CompactionTTL);

  Optional(in, "EnableFastOpen", c.EnableFastOpen);
  Optional(in, "LSMMinCompactSize", c.LSMMinCompactSize);
  Optional(in, "EnableHistoryCompaction", c.EnableHistoryCompaction);
  Optional(in, "EnableAutoCheckpointing", c.EnableAutoCheckpointing);
  Optional(in, "FusionLogStoreFragmentationThreshold", c.FusionLogStoreFragmentationThreshold);
}

std::pair<Status, Larch::Config> LoadPersistedConfig(const FileSystem::FileConstructor& ctor,
                                                     const std::string& path) {
  auto [text, rs] = ReadChecksummedFile(ctor, path, true);
  if (!rs.ok()) return {rs, Larch::Config()};
  auto [doc, ps] = ParseJSON(text);
  if (!ps.ok()) return {ps, Larch::Config()};
  Larch::Config config;
  try {
    ConfigFromJSON(doc, config);
  } catch (const nlohmann::json::exception& e) {
    return {Status(Status::Corruption, "Invalid '" + path + "': " + e.what()), Larch::Config()};
  }
  return {Status(), std::move(config)};
}

namespace {

// The rules that a reopen checks the configuration by, beyond the persisted
// values it must keep.
Status CheckReopenRules(const Larch::Config& c) {
  if (c.ReadOnly) return Status();
  if (c.UseStableCheckpoint) {
    return Status(Status::Invalid, "UseStableCheckpoint can only be set in ReadOnly mode");
  }
  if (c.MinCheckpointCreationInterval > c.CheckpointCreationInterval) {
    return Status(Status::Invalid, "MinCheckpointCreationInterval:" +
                                       std::to_string(c.MinCheckpointCreationInterval) +
                                       "ms must be <= CheckpointCreationInterval:" +
                                       std::to_string(c.CheckpointCreationInterval) + "ms");
  }
  return Status();
}

// Invalid "<name> must be at least <floor>" for a value below `floor`;
// REQUIRES: floor >= 1.
template <typename T>
Status CheckAtLeast(const char* name, T value, uint64_t floor) {
  if (value > 0 && static_cast<uint64_t>(value) >= floor) return Status();
  return Status(Status::Invalid, std::string(name) + " must be at least " + std::to_string(floor));
}

template <typename T>
Status AtLeastOne(const char* name, T value) {
  return CheckAtLeast(name, value, 1);
}

// A level count from 1 to kMaxNumLevels.
Status CheckNumLevels(const char* name, int32_t value) {
  Status s = AtLeastOne(name, value);
  return s.ok() ? CheckAtMost(name, value, kMaxNumLevels) : s;
}

// REQUIRES: both settings within their own ceilings (the product fits).
Status CheckCoroutineStacks(const Larch::Config& c) {
  if (c.IOQueueDepth * c.MaxCoroutineStackSize <= kMaxCoroutineStacks) return Status();
  return Status(Status::Invalid,
                "IOQueueDepth:" + std::to_string(c.IOQueueDepth) +
                    " * MaxCoroutineStackSize:" + std::to_string(c.MaxCoroutineStackSize) +
                    " must be at most " + std::to_string(kMaxCoroutineStacks));
}

}  // namespace

Status CheckThreadCounts(const Larch::Config& c) {
  Status s = CheckAtMost("NumFlushers", c.NumFlushers, kMaxThreads);
  if (s.ok()) s = CheckAtMost("NumCompactors", c.NumCompactors, kMaxThreads);
  // Started when the fusion log store is set, whether or not at Open.
  if (s.ok()) s = CheckAtMost("NumFusionUploaders", c.NumFusionUploaders, kMaxThreads);
  if (s.ok()) s = CheckAtMost("NumFusionMigrators", c.NumFusionMigrators, kMaxThreads);
  return s;
}

Status CheckSettings(const Larch::Config& c) {
  // Below these bounds the engine cannot write, flush or reopen; above them
  // it wraps (a checkpoint count), runs for minutes (the level scoring is
  // quadratic in the level count) or cannot allocate its buffers. A
  // read-only engine writes no table and starts no compactor, and takes the
  // level counts from the directory.
  if (!c.ReadOnly) {
    Status s = AtLeastOne("KeyTreeMaxIndexDepth", c.KeyTreeMaxIndexDepth);
    if (s.ok()) s = CheckAtMost("KeyTreeMaxIndexDepth", c.KeyTreeMaxIndexDepth, kMaxIndexDepth);
    if (s.ok()) s = AtLeastOne("SeqTreeMaxIndexDepth", c.SeqTreeMaxIndexDepth);
    if (s.ok()) s = CheckAtMost("SeqTreeMaxIndexDepth", c.SeqTreeMaxIndexDepth, kMaxIndexDepth);
    if (s.ok()) s = AtLeastOne("NumCompactors", c.NumCompactors);
    if (s.ok()) s = CheckAtMost("MaxCheckpoints", c.MaxCheckpoints, kMaxCheckpointsLimit);
    if (s.ok()) s = CheckAtMost("TreeTemplateSize", c.TreeTemplateSize, kMaxTreeTemplateSize);
    if (s.ok()) s = CheckAtMost("KeyTreeBlockSize", c.KeyTreeBlockSize, kMaxBlockSize);
    if (s.ok()) s = CheckAtMost("SeqTreeBlockSize", c.SeqTreeBlockSize, kMaxBlockSize);
    if (s.ok()) s = CheckAtMost("KeyTreeIndexBlockSize", c.KeyTreeIndexBlockSize, kMaxBlockSize);
    if (s.ok()) s = CheckAtMost("SeqTreeIndexBlockSize", c.SeqTreeIndexBlockSize, kMaxBlockSize);
    if (s.ok()) s = CheckThreadCounts(c);
    // Past these the time arithmetic wraps: the heartbeat and every level-0
    // TTL or backup would be due at once, over and over.
    if (s.ok()) s = CheckAtMost("HeartbeatInterval", c.HeartbeatInterval, kMaxHeartbeatInterval);
    if (s.ok()) {
      s = CheckAtMost("LSMMaxLevel0CompactionTTL", c.LSMMaxLevel0CompactionTTL,
                      kMaxLevel0CompactionTTL);
    }
    if (s.ok()) s = CheckAtMost("BackupInterval", c.BackupInterval, kMaxBackupInterval);
    if (!s.ok()) return s;
  }
  {
    // Allocated by read-only engines too: above these the engine exhausts
    // memory (a read coroutine's stack is mapped, one per queue slot; a
    // scan's read-ahead buffer is allocated whole).
    Status s = CheckAtMost("BlockCacheNumPartitions", c.BlockCacheNumPartitions,
                           kMaxBlockCacheNumPartitions);
    if (s.ok()) {
      s = CheckAtMost("NumFileHistogramShards", c.NumFileHistogramShards, kMaxFileHistogramShards);
    }
    if (s.ok()) s = CheckAtMost("IOQueueDepth", c.IOQueueDepth, kMaxIOQueueDepth);
    // Departure: below the floor the first batch's routines overrun their
    // stacks.
    if (s.ok()) {
      s = CheckAtLeast("MaxCoroutineStackSize", c.MaxCoroutineStackSize, kMinCoroutineStackSize);
    }
    if (s.ok()) {
      s = CheckAtMost("MaxCoroutineStackSize", c.MaxCoroutineStackSize, kMaxCoroutineStackSize);
    }
    // Departure: their product is bounded too, or a batch maps 64 GiB of stacks.
    if (s.ok()) s = CheckCoroutineStacks(c);
    if (s.ok()) s = CheckAtMost("ReadAheadSize", c.ReadAheadSize, kMaxReadAheadSize);
    if (!s.ok()) return s;
  }
  if (!c.ReadOnly || !c.VerifyConfig) {
    Status s = CheckNumLevels("LSMNumLevels", c.LSMNumLevels);
    if (s.ok()) s = CheckNumLevels("LSDNumLevels", c.LSDNumLevels);
    if (s.ok()) s = CheckAtMost("LocalNumLevels", c.LocalNumLevels, kMaxNumLevels);
    if (!s.ok()) return s;
  }
  if (c.ReadOnly) return Status();
  // What a reopen would refuse, the first open refuses too, so that the
  // host hears of it before it writes, not at its first restart.
  if (c.VerifyConfig) {
    Status s = CheckReopenRules(c);
    if (!s.ok()) return s;
  }
  // Written as null, which no reopen reads back.
  nlohmann::json doc;
  ConfigToJSON(doc, c);
  for (const auto& [name, value] : doc.items()) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
      return Status(Status::Invalid, name + " must be a finite number");
    }
  }
  return Status();
}

Status ValidateConfig(const Larch::Config& p, Larch::Config& c) {
  c.LocalNumLevels = p.LocalNumLevels;
  if (!c.VerifyConfig) return Status();
  const bool ro = c.ReadOnly;
  Status s;
  if (s.ok()) s = CheckImmutable("MaxKVStores", p.MaxKVStores, c.MaxKVStores, ro);
  if (s.ok()) {
    s = CheckImmutable("EnableMetaForDocumentStore", p.EnableMetaForDocumentStore,
                       c.EnableMetaForDocumentStore, ro);
  }
  if (s.ok()) s = CheckImmutable("EnableWAL", p.EnableWAL, c.EnableWAL, ro);
  if (s.ok()) s = CheckImmutable("UseCompression", p.UseCompression, c.UseCompression, ro);
  if (s.ok()) {
    s = CheckImmutable("UseCheckpointCompression", p.UseCheckpointCompression,
                       c.UseCheckpointCompression, ro);
  }
  if (s.ok()) {
    s = CheckImmutable("EnableUpdateStatusForSet", p.EnableUpdateStatusForSet,
                       c.EnableUpdateStatusForSet, ro);
  }
  if (s.ok()) {
    s = CheckImmutable("KeyTreeAlignBlocks", p.KeyTreeAlignBlocks, c.KeyTreeAlignBlocks, ro);
  }
  if (s.ok()) {
    s = CheckImmutable("SeqTreeAlignBlocks", p.SeqTreeAlignBlocks, c.SeqTreeAlignBlocks, ro);
  }
  if (s.ok()) s = CheckImmutable("LSMNumLevels", p.LSMNumLevels, c.LSMNumLevels, ro);
  if (s.ok()) s = CheckImmutable("LSDNumLevels", p.LSDNumLevels, c.LSDNumLevels, ro);
  if (!s.ok()) return s;
  return CheckReopenRules(c);
}

Status PersistConfig(Larch::Config& c, Directory& dir) {
  const std::string path = PathJoin({c.Path, kConfigFileName});
  // Asked of the engine's file system: a stat of the path would take an
  // engine that lives in a host's file system for a fresh one.
  const Status exists = PathExists(c.FileSystem, path);
  if (exists.ok() || c.ReadOnly) {
    auto [ls, persisted] = LoadPersistedConfig(c.FileSystem.fileConstructor, path);
    if (!ls.ok()) return ls;
    return ValidateConfig(persisted, c);
  }
  if (exists.code() != Status::NotFound) return exists;

  // Data without its configuration is not a fresh directory: removing it
  // would lose every store on a lost or misplaced file.
  const std::string walPath = PathJoin({c.Path, "wal"});
  if (PathExists(c.FileSystem, walPath).ok()) {
    return Status(Status::Corruption, "'" + path + "' is missing beside '" + walPath +
                                          "'; refusing to open without it");
  }
  auto [stores, fs] = FindFilesWithPrefix(c.Path, KVStoreDirPrefix());
  if (!fs.ok()) return fs;
  if (!stores.empty()) {
    return Status(Status::Corruption, "'" + path + "' is missing beside '" + stores.front() +
                                          "'; refusing to open without it");
  }

  nlohmann::json doc;
  ConfigToJSON(doc, c);
  std::string text;
  try {
    text = doc.dump(4, ' ', false);
  } catch (const nlohmann::json::exception& e) {
    return Status(Status::Invalid, std::string("Unable to write config.json: ") + e.what());
  }
  auto [size, ws] = WriteChecksummedFile(c.FileSystem, path, Slice(text), true, true);
  if (!ws.ok()) return ws;
  return dir.Sync();
}

}  // namespace larch
