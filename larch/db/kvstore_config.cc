#include "db/kvstore_config.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "db/dir_util.h"
#include "kvstore/format.h"
#include "platform/precondition.h"
#include "platform/uuid.h"
#include "statistics/histogram_stats.h"
#include "util/checksummed_file.h"
#include "util/json_utils.h"
#include "util/logger.h"
#include "util/thread_pool.h"
#include "util/utils.h"

namespace larch {
namespace {

constexpr char kLockFile[] = "file.lock";
constexpr char kMountingFile[] = "mounting.json";
constexpr char kMountFile[] = "mount.json";

// Asked of the store's file system: a stat of the path would pass a host's
// by.
std::pair<bool, Status> Exists(const FileSystem& fs, const std::string& path) {
  Status s = PathExists(fs, path);
  if (s.code() == Status::NotFound) return {false, Status()};
  if (s.code() <= Status::OkDocNotFound) return {true, Status()};
  return {false, s};
}

Slice AsSlice(const IOBuf& b) { return Slice(reinterpret_cast<const char*>(b.data()), b.length()); }

}  // namespace

KVStoreConfig::KVStoreConfig(const Larch::Config& cfg, uint16_t vbid, uint32_t revision,
                             EngineServices s)
    : getFusionMetadataStoreAuthToken(std::move(s.getFusionMetadataStoreAuthToken)),
      getFusionLogStoreURI(std::move(s.getFusionLogStoreURI)),
      getFusionMetadataStoreURI(std::move(s.getFusionMetadataStoreURI)),
      isWriteCacheLimitZero(std::move(s.isWriteCacheLimitZero)),
      memtableBlockPool(std::move(s.memtableBlockPool)),
      seqnoFromMetaHook(&cfg.GetSeqnoFromMeta),
      treeHookA(&cfg.TreeHookA),
      sliceToIntHook(&cfg.CheckDocMeta),
      metaToU64Hook(&cfg.MetaValueHook),
      treeHookB(&cfg.TreeHookB),
      threeArgHook(&cfg.WriteEncodingHook),
      userStatsFactory(&cfg.MakeUserStats),
      compactionCallbackFactory(&cfg.MakeCompactionCallback),
      keyComparator(&cfg.KeyComparator),
      storeHook(&cfg.StoreHook),
      kvstorePath(KVStoreRevisionDirPath(cfg.Path, vbid, revision)),
      kvstoreRelPath(KVStoreRevisionDirName(vbid, revision)),
      kvstoreName(PathJoin({cfg.InstanceName, kvstoreRelPath})),
      config(&cfg),
      threadPool(s.threadPool),
      taskGroupId(threadPool != nullptr ? threadPool->NewGroupId().value : -1),
      initWALOffset(s.initWALOffset),
      kvstoreShutdownWg(s.kvstoreShutdownWg),
      getExpiryPurgerInterval(std::move(s.getExpiryPurgerInterval)),
      getFusionUploadInterval(std::move(s.getFusionUploadInterval)),
      getFusionLogCheckpointInterval(std::move(s.getFusionLogCheckpointInterval)),
      getExpiryPurgerNumActiveThreadsLimit(std::move(s.getExpiryPurgerNumActiveThreadsLimit)),
      histogramStats(s.histogramStats),
      getCoroutineRuntime(std::move(s.getCoroutineRuntime)),
      flushWg(s.flushWg),
      canSizeRetainHistory(std::move(s.canSizeRetainHistory)),
      canTimeRetainHistory(std::move(s.canTimeRetainHistory)),
      backupInterval(s.backupInterval),
      getBackupMetadata(std::move(s.getBackupMetadata)),
      encryptionManager(s.encryptionManager),
      blockCache(s.blockCache),
      fileSystem(cfg.FileSystem),
      keyTreeDataBlockSize(s.keyTreeDataBlockSize),
      seqTreeDataBlockSize(s.seqTreeDataBlockSize),
      keyTreeIndexBlockSize(s.keyTreeIndexBlockSize),
      seqTreeIndexBlockSize(s.seqTreeIndexBlockSize),
      seqTreeValueBlockSize(s.seqTreeValueBlockSize) {}

int64_t KVStoreConfig::CallConfigHook(const Slice& a, const Slice& b, const Slice& c) const {
  return *threeArgHook ? (*threeArgHook)(a, b, c) : 1;
}

bool KVStoreConfig::schedule(int workerType, std::function<void()> run,
                             std::function<void()> cancel, WaitGroup* wg) const {
  HD_EXPECTS(threadPool != nullptr);
  Task task{config->ExecutionEnv, std::move(run), std::move(cancel), wg, Task::Normal};
  TaskGroupId group;
  group.value = taskGroupId;
  return threadPool->Submit(static_cast<ThreadPool::WorkerType>(workerType), task, group);
}

bool KVStoreConfig::ScheduleFlushTask(std::function<void()> run, std::function<void()> cancel,
                                      WaitGroup* wg) const {
  return schedule(0, std::move(run), std::move(cancel), wg);
}
bool KVStoreConfig::ScheduleFusionSyncTask(std::function<void()> run, std::function<void()> cancel,
                                           WaitGroup* wg) const {
  return schedule(2, std::move(run), std::move(cancel), wg);
}
bool KVStoreConfig::ScheduleFusionHydrationTask(std::function<void()> run,
                                                std::function<void()> cancel, WaitGroup* wg) const {
  return schedule(3, std::move(run), std::move(cancel), wg);
}

LSMTreeConfig KVStoreConfig::getTreeConfigTemplate() const {
  const Larch::Config& c = *config;
  LSMTreeConfig t;
  t.UUID = hd::uuid::to_string(hd::uuid::random());
  t.EnableWAL = c.EnableWAL;
  t.ReadOnly = c.ReadOnly;
  t.UseCompression = c.UseCompression;
  t.UseCheckpointCompression = false;
  t.CompressionAlgo = CompressionAlgoFromString(c.CompressionAlgo);
  t.DataCompressionAlgo = t.CompressionAlgo;
  t.NumMemtables = c.LSMNumMemtables;
  t.AuxHook4 = c.TreeCallback;
  t.MemtableSizeFn = [size = t.MemtableSizeDefault, zero = isWriteCacheLimitZero]() {
    return zero && zero() ? uint64_t{0} : size;
  };
  t.MemtableBlockPool = memtableBlockPool;
  t.MaxMemtableSize = c.MaxWriteCacheSize;
  t.MaxSSTableSize = c.LSMMaxSSTableSize;
  t.MaxBaseLevelSize = c.LSMMaxBaseLevelSize;
  t.MaxNumLevel0Tables = c.LSMMaxNumLevel0Tables;
  t.SizeMultiplierBaseLevel = c.LSMSizeMultiplierBaseLevel;
  t.LevelSizeMultiplier = c.LSMLevelSizeMultiplier;
  t.HostLogger = c.HostLogger;
  t.LogLevel = c.LogLevel;
  t.MaxCheckpoints = c.MaxCheckpoints;
  t.EnableCompactVerification = c.EnableLSMTreeVerification;
  t.ReadAheadSize = c.ReadAheadSize;
  t.BlockWritesThresholdRatio = c.LSMBlockWritesThresholdRatio;
  t.MaxSSTableDynamicSizeRatio = c.MaxSSTableDynamicSizeRatio;
  t.MaxDeltaSSTableDynamicSizeRatio = c.MaxDeltaSSTableDynamicSizeRatio;
  t.NumLevels = c.LSMNumLevels;
  if (c.KeyComparator) t.KeyComparator = c.KeyComparator;
  t.BlockCacheRef = blockCache;
  t.EncryptionMgr = encryptionManager;
  t.ExecEnv = c.ExecutionEnv;
  t.EnableDirectIO = c.EnableDirectIO;
  t.EnableDirectIOWrite = c.EnableDirectIOWrite;
  t.FS = fileSystem;
  t.EnableDataBlockCaching = true;
  t.EnableSSTablePreallocation = c.EnableSSTablePreallocation;
  t.AuxSize1 = c.TreeTemplateSize;
  t.UseStableCheckpoint = c.UseStableCheckpoint;
  t.MaxLevel0CompactionTTL = std::max<int64_t>(0, c.LSMMaxLevel0CompactionTTL);
  t.LockFilePath = LockFilePath();
  t.EnableFastOpen = c.EnableFastOpen;
  t.MinCompactSize = c.LSMMinCompactSize;
  t.EnableHistoryCompaction = c.EnableHistoryCompaction;
  if (threadPool != nullptr) t.Pool = threadPool;
  t.InitWALOffset = initWALOffset;
  t.InitMeta.assign(1, '0');  // not = "0": GCC 12 warns falsely (-Wrestrict)
  t.VerifyConfig = c.VerifyConfig;
  t.DiskSnapshotLockWaitTime = std::max<int64_t>(0, c.DiskSnapshotLockWaitTime);
  t.EnableAutoCheckpointing = c.EnableAutoCheckpointing;
  return t;
}

LSMTreeConfig KVStoreConfig::indexTreeConfig(Larch::StoreType type, bool alignBlocks,
                                             uint64_t dataBlockSize, uint64_t indexBlockSize,
                                             uint64_t maxIndexDepth, double bloomAccuracy,
                                             double bottomBloomAccuracy) const {
  LSMTreeConfig t = treeConfig(type);
  t.BloomFilterAccuracy = bloomAccuracy;
  t.BloomFilterAccuracyForBottomLevel = bottomBloomAccuracy;
  t.AlignBlocks = alignBlocks;
  t.SSTableDataBlockSize = dataBlockSize;
  t.IndexBlockSize = indexBlockSize;
  t.MaxIndexDepth = static_cast<int32_t>(maxIndexDepth);
  return t;
}

LSMTreeConfig KVStoreConfig::treeConfig(Larch::StoreType type) const {
  LSMTreeConfig t = getTreeConfigTemplate();
  const std::string dir = StoreTypeDirName(type);
  t.Name = PathJoin({kvstoreName, dir});
  t.Path = PathJoin({kvstorePath, dir});
  return t;
}

LSMTreeConfig KVStoreConfig::GetKeyTreeConfig() const {
  const Larch::Config& c = *config;
  LSMTreeConfig t = indexTreeConfig(
      Larch::StoreType::KeyIndex, c.KeyTreeAlignBlocks, keyTreeDataBlockSize, keyTreeIndexBlockSize,
      c.KeyTreeMaxIndexDepth, c.BloomFilterAccuracy, c.BloomFilterAccuracyForBottomLevel);
  t.EnableKeyPrefixMode = c.EnableKeyPrefixMode;
  t.KeyPrefixSize = c.KeyPrefixSize;
  if (histogramStats != nullptr) {
    t.LatencyHistogram = &histogramStats->KeyIndexWriteBlockingCompactTime;
  }
  return t;
}

LSMTreeConfig KVStoreConfig::GetSeqTreeConfig() const {
  const Larch::Config& c = *config;
  LSMTreeConfig t =
      indexTreeConfig(Larch::StoreType::SeqIndex, c.SeqTreeAlignBlocks, seqTreeDataBlockSize,
                      seqTreeIndexBlockSize, c.SeqTreeMaxIndexDepth, 0.0, 0.0);  // no bloom filter
  t.EnableDataBlockCaching = c.EnableDataBlockCaching;
  t.ValueBlockSize = static_cast<int64_t>(std::max(seqTreeDataBlockSize, seqTreeValueBlockSize));
  t.NumLevels = c.LSDNumLevels;
  t.DataCompressionAlgo = CompressionAlgoFromString(c.DataCompressionAlgo);
  t.EnableLSD = true;
  t.LSDMaxSSTableSize = c.LSMLSDMaxSSTableSize;
  t.LSDFragmentationRatio = c.LSDFragmentationRatio;
  t.AuxSwitch1 = c.EnableSeqTreeOption;
  if (histogramStats != nullptr && c.EnableFileHistograms) {
    t.LatencyHistogram = &histogramStats->SeqIndexWriteBlockingCompactTime;
  }

  t.KeyFormatter = [](const Slice& key) -> std::string {
    if (key.size() < 8) return KeyLenJSON(key);
    return nlohmann::json{{"Seqno", DecodeSeqnoKey(key)}}.dump();
  };
  t.DeltaMergeFn = [](const std::vector<Slice>& deltas, const IOBuf* base, std::string&,
                      IOBuf* result, bool* isDelta) {
    if (base != nullptr) return true;
    if (!deltas.empty())
      *result = std::move(*IOBuf::CopyBuffer(deltas[0].data(), deltas[0].size()));
    *isDelta = true;
    return false;
  };
  t.ItemSizeFn = [](const Slice&, const IOBuf& value) -> uint64_t {
    ValueFormat f;
    const auto [size, s] = f.Decode(value);
    if (s.ok() && size) return *size;
    return value.computeChainDataLength();
  };
  t.MarkerTestFn = [](const IOBuf& value) {
    return value.length() > 0 && ValueFormat::HasMarkerFlag(AsSlice(value));
  };
  if (*metaToU64Hook) {
    t.MetaNumberFn = [hook = *metaToU64Hook](const IOBuf& value) -> uint64_t {
      ValueFormat f;
      if (!f.Decode(value).second.ok() || !f.Has(ValueFormat::Meta)) return 0;
      return hook(f.meta());
    };
  }
  t.CanSizeRetainHistoryFn = canSizeRetainHistory;
  t.CanTimeRetainHistoryFn = canTimeRetainHistory;
  return t;
}

LSMTreeConfig KVStoreConfig::GetLocalTreeConfig() const {
  const Larch::Config& c = *config;
  LSMTreeConfig t = treeConfig(Larch::StoreType::LocalIndex);
  t.EnableDataBlockCaching = c.EnableDataBlockCaching;
  t.NumLevels = c.LocalNumLevels;
  t.MaxNumLevel0Tables = c.LocalMaxNumLevel0Tables;
  t.SizeMultiplierBaseLevel = c.LocalSizeMultiplierBaseLevel;
  t.LevelSizeMultiplier = static_cast<int32_t>(c.LocalLevelSizeMultiplier);
  t.MaxSSTableDynamicSizeRatio = c.LocalMaxSSTableDynamicSizeRatio;
  return t;
}

std::unique_ptr<Logger> KVStoreConfig::MakeLogger() const {
  std::unique_ptr<Logger> logger =
      larch::MakeLogger(config->HostLogger, config->Path, config->LogLevel);
  logger->name = kvstoreName;
  return logger;
}

std::string KVStoreConfig::storeFile(const char* name) const {
  return PathJoin({kvstorePath, name});
}

std::string KVStoreConfig::LockFilePath() const { return storeFile(kLockFile); }

Status KVStoreConfig::CreateLockFile() const {
  const std::string path = LockFilePath();
  if (PathExists(fileSystem, path).ok())
    return Status(Status::Invalid, "File already exists:" + path);
  std::unique_ptr<File> f = fileSystem.fileConstructor(path);
  Status s = f->Open(OpenMode::Create | OpenMode::WriteOnly);
  if (!s.ok()) return s;
  return f->Close();
}

std::pair<bool, Status> KVStoreConfig::MountingFileExists() const {
  return Exists(fileSystem, storeFile(kMountingFile));
}

std::pair<bool, Status> KVStoreConfig::MountFileExists() const {
  return Exists(fileSystem, storeFile(kMountFile));
}

Status KVStoreConfig::CreateMountingFile() const {
  if (config->ReadOnly) return Status();
  return WriteChecksummedFile(fileSystem, storeFile(kMountingFile), Slice(), true, false).second;
}

Status KVStoreConfig::removeStoreFile(const char* name) const {
  return fileSystem.removeAll(storeFile(name), true, nullptr);
}

Status KVStoreConfig::RemoveMountingFile() const {
  if (config->ReadOnly) return Status();
  return removeStoreFile(kMountingFile);
}

Status KVStoreConfig::RemoveMountState() const {
  if (config->ReadOnly) return Status();
  return removeStoreFile(kMountFile);
}

std::string KVStoreConfig::MountStateText(const WALOffset& offset, uint64_t version) {
  nlohmann::ordered_json j;
  j["InitCheckpointVersion"] = version;
  j["InitWALOffset"] =
      nlohmann::ordered_json{{"SegID", offset.SegID}, {"SegOffset", offset.SegOffset}};
  return j.dump(4);
}

Status KVStoreConfig::WriteMountState(const WALOffset& offset, uint64_t version) {
  const std::string text = MountStateText(offset, version);
  Status s =
      WriteChecksummedFile(fileSystem, storeFile(kMountFile), Slice(text), true, true).second;
  if (!s.ok()) return s;
  initWALOffset = offset;
  initCheckpointVersion = version;
  return Status();
}

Status KVStoreConfig::ReadMountState() {
  const std::string path = storeFile(kMountFile);
  auto [text, s] = ReadChecksummedFile(fileSystem.fileConstructor, path, true);
  if (!s.ok()) return s;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  auto bad = [&](const std::string& why) {
    return Status(Status::Corruption, "Invalid mount state " + path + ": " + why);
  };
  if (j.is_discarded() || !j.is_object()) return bad("not a JSON object");
  auto version = j.find("InitCheckpointVersion");
  auto offset = j.find("InitWALOffset");
  if (version == j.end() || !version->is_number_unsigned()) return bad("no InitCheckpointVersion");
  if (offset == j.end() || !offset->is_object()) return bad("no InitWALOffset");
  for (const char* k : {"SegID", "SegOffset"}) {
    auto it = offset->find(k);
    if (it == offset->end() || !it->is_number_unsigned()) return bad(std::string("no ") + k);
  }
  initCheckpointVersion = version->get<uint64_t>();
  initWALOffset.SegID = (*offset)["SegID"].get<uint64_t>();
  initWALOffset.SegOffset = (*offset)["SegOffset"].get<uint64_t>();
  return Status();
}

std::pair<uint64_t, Status> KVStoreConfig::GetMountFilesSize() const {
  auto sizeOf = [&](const std::string& path) -> std::pair<uint64_t, Status> {
    std::unique_ptr<File> f = fileSystem.fileConstructor(path);
    uint64_t size = 0;
    Status s = f->GetSize(size);
    if (s.code() == Status::NotFound) return {0, Status()};
    return {size, s};
  };
  auto [marker, ms] = sizeOf(storeFile(kMountingFile));
  if (!ms.ok()) return {0, ms};
  if (marker != 0) {
    return {0, Status(Status::Corruption, storeFile(kMountingFile) + " is not empty")};
  }
  return sizeOf(storeFile(kMountFile));
}

}  // namespace larch
