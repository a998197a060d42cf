#include "db/larch_impl.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>

#include "db/config_json.h"
#include "db/dir_util.h"
#include "db/snapshot_impl.h"
#include "lsm/memtable/block_pool.h"
#include "lsm/mvcc/mvcc_key.h"
#include "statistics/histogram_stats.h"
#include "statistics/larch_stats.h"
#include "statistics/wal_stats.h"
#include "util/block_cache.h"
#include "util/encryption/encryption_manager.h"
#include "util/execution_env.h"
#include "util/thread_pool.h"
#include "wal/wal.h"

namespace larch {

Larch::Impl::Impl(const Config& cfg)
    : readOnly(cfg.ReadOnly), config(cfg), hostFileSystem(cfg.FileSystem) {
  ExecutionEnvRegistry::Init(config.ExecutionEnvSwitch);
  ownedEncryptionMgr = std::make_unique<EncryptionManager>(config.GetEncryptionKey);
  encryptionMgr = ownedEncryptionMgr.get();
  init();
  histograms = &engineStats->Histograms();
}

Larch::Impl::Impl(const Config& cfg, WAL* w, LarchHistogramStats* h,
                  KVStoreConfig::EngineServices s)
    : readOnly(cfg.ReadOnly),
      config(cfg),
      wal(w),
      statsWal(w),
      histograms(h),
      services(std::move(s)) {
  ExecutionEnvRegistry::Init(config.ExecutionEnvSwitch);
  encryptionMgr = services.encryptionManager;
  init();
}

void Larch::Impl::init() {
  ownerForkGeneration = ForkGeneration();
  logger = MakeLogger(config.HostLogger, config.Path, config.LogLevel);
  kvstoreSet = std::make_unique<KVStoreSet>(config, *logger);
  // Never more shards or partitions than Open accepts: a count above its
  // ceiling is refused by Open, not by an allocation that exhausts memory.
  engineStats = std::make_unique<EngineStats>(
      &statsView, logger.get(), config.EnableFileHistograms,
      std::min<uint64_t>(config.NumFileHistogramShards, kMaxFileHistogramShards));
  backupInterval.store(config.BackupInterval);
  // A read-only engine never writes checkpoints, not even at close.
  if (config.ReadOnly) config.EnableShutdownCheckpoint = false;
  logger->name = config.InstanceName;
  if (!config.MetaValueHook || !config.GetVBucketReferenceTime) {
    config.MetaValueHook = [](const Slice&) -> uint64_t { return 0; };
    config.GetVBucketReferenceTime = [](uint16_t) -> std::optional<int64_t> {
      return std::nullopt;
    };
  }
  if (!config.CheckDocMeta) config.CheckDocMeta = [](const Slice&) -> int32_t { return 1; };
  setMemoryQuota(config.MemoryQuota);
  fragmentationRatio.store(config.LSDFragmentationRatio);
  blockSizes[int(TreeBlockSizeType::SeqTreeDataBlockSize)].store(config.SeqTreeBlockSize);
  blockSizes[int(TreeBlockSizeType::SeqTreeValueBlockSize)].store(
      static_cast<uint64_t>(config.SeqTreeValueBlockSize));
  blockSizes[int(TreeBlockSizeType::SeqTreeIndexBlockSize)].store(config.SeqTreeIndexBlockSize);
  blockSizes[int(TreeBlockSizeType::KeyTreeDataBlockSize)].store(config.KeyTreeBlockSize);
  blockSizes[int(TreeBlockSizeType::KeyTreeIndexBlockSize)].store(config.KeyTreeIndexBlockSize);
  fusionUploadInterval.store(config.FusionUploadInterval);
  fusionLogCheckpointInterval.store(config.FusionLogCheckpointInterval);
  fusionLogStoreFragmentationThreshold.store(config.FusionLogStoreFragmentationThreshold);
  fusionLogStoreURI.Set(config.FusionLogStoreURI);
  fusionMetadataStoreURI.Set(config.FusionMetadataStoreURI);
  if (!config.KeyComparator) config.KeyComparator = BytewiseCompare;
  blockCache = std::make_unique<BlockCache>(
      std::clamp<uint64_t>(config.BlockCacheNumPartitions, 1, kMaxBlockCacheNumPartitions), 0);
  blockCacheEnabled.store(config.EnableBlockCache);
  memtableBlockPool = std::make_shared<ArenaBlockPool>(kDefaultMemtableBlockSize, 0);
  setWriteCacheLimit(writeCacheLimit.load());
}

Larch::Impl::~Impl() {
  // A destructor that throws ends the host, so a throw of the close
  // (exhausted memory) is caught; what Close leaves undone the store set's
  // shutdown below finishes.
  try {
    closeForDestruction();
  } catch (const std::exception& e) {
    logger->Log(kLogWarn, "Closing larch db failed: {}", e.what());
  }
  // The set stays until the last store is gone: a store's task still
  // running may ask the engine for its stores.
  kvstoreSet->ShutdownAll(false, nullptr);
  // Stores still held elsewhere count here until they are destroyed.
  kvstoreShutdownWg.Wait();
}

std::shared_ptr<KVStore> Larch::Impl::makeKVStore(uint16_t vbid, uint32_t revision) {
  KVStoreConfig::EngineServices s = services;
  s.kvstoreShutdownWg = &kvstoreShutdownWg;
  s.flushWg = &flushWg;
  s.histogramStats = histograms;
  s.initWALOffset = wal != nullptr ? wal->GetSyncOffset() : WALOffset{};
  if (threadPool != nullptr) s.threadPool = threadPool.get();
  if (encryptionMgr != nullptr) s.encryptionManager = encryptionMgr;
  // Only the full engine sizes its cache; an engine over an outside WAL
  // reads through what its services give.
  if (ownedEncryptionMgr != nullptr) s.blockCache = blockCache.get();
  s.backupInterval = static_cast<uint64_t>(backupInterval.load());
  s.keyTreeDataBlockSize = GetBlockSize(TreeBlockSizeType::KeyTreeDataBlockSize);
  s.seqTreeDataBlockSize = GetBlockSize(TreeBlockSizeType::SeqTreeDataBlockSize);
  s.keyTreeIndexBlockSize = GetBlockSize(TreeBlockSizeType::KeyTreeIndexBlockSize);
  s.seqTreeIndexBlockSize = GetBlockSize(TreeBlockSizeType::SeqTreeIndexBlockSize);
  s.seqTreeValueBlockSize = GetBlockSize(TreeBlockSizeType::SeqTreeValueBlockSize);
  s.getExpiryPurgerInterval = [this] { return int64_t(GetExpiryPurgerInterval()); };
  s.getExpiryPurgerNumActiveThreadsLimit = [this] {
    return GetExpiryPurgerNumActiveThreadsLimit();
  };
  s.getFusionUploadInterval = [this] { return GetFusionUploadInterval(); };
  s.getFusionLogCheckpointInterval = [this] { return GetFusionLogCheckpointInterval(); };
  s.getFusionMetadataStoreAuthToken = [this] { return GetFusionMetadataStoreAuthToken(); };
  s.getFusionLogStoreURI = [this] { return GetFusionLogStoreURI(); };
  s.getFusionMetadataStoreURI = [this] { return GetFusionMetadataStoreURI(); };
  s.getCoroutineRuntime = [this] { return getCoroutineRuntime(); };
  s.isWriteCacheLimitZero = [this] { return writeCacheLimit.load() == 0; };
  s.memtableBlockPool = memtableBlockPool;
  s.canSizeRetainHistory = [this](uint64_t bytes) { return canSizeRetainHistory(bytes); };
  s.canTimeRetainHistory = [this, vbid](uint64_t seconds) {
    return canTimeRetainHistory(static_cast<int64_t>(seconds), vbid);
  };
  if (config.BackupMetadataHook) {
    s.getBackupMetadata = [this, vbid]() -> std::pair<Status, std::string> {
      std::unique_ptr<Snapshot> snapshot;
      Status st = GetSnapshot(vbid, snapshot);
      if (st.code() > Status::OkDocNotFound) return {st, std::string()};
      return config.BackupMetadataHook(vbid, *snapshot);
    };
  }
  auto store = std::make_shared<KVStore>(KVStoreConfig(config, vbid, revision, std::move(s)), vbid,
                                         revision);
  std::lock_guard<std::mutex> lock(madeStoresMutex);
  std::erase_if(madeStores, [](const std::weak_ptr<KVStore>& made) { return made.expired(); });
  madeStores.push_back(store);
  return store;
}

Status Larch::Impl::createKVStore(uint16_t vbid, uint32_t revision, std::shared_ptr<KVStore>& out,
                                  const std::optional<CreateUsingMountConfig>& mountConfig) {
  // Completing a mount writes the store's files; a paused engine that did
  // so would fail its Resume, so it refuses before anything is written.
  if (readOnly.load() && mountConfig.has_value()) {
    return Status(Status::ReadOnly, "CreateKVStore unsupported in read only mode");
  }
  if (readOnly.load() &&
      PathExists(config.FileSystem, KVStoreRevisionDirPath(config.Path, vbid, revision)).code() >
          Status::OkDocNotFound) {
    return Status(Status::ReadOnly,
                  "KVStore ID:" + KVStoreRevisionDirName(vbid, revision) +
                      " does not exist; Unable to CreateKVStore in ReadOnly mode");
  }
  if (!mountConfig.has_value()) {
    Status s = kvstoreSet->NewKVStore([&] { return makeKVStore(vbid, revision); });
    if (s.code() > Status::OkDocNotFound) return s;
  }
  Status s = kvstoreSet->OpenKVStore(
      vbid, wal, mountConfig, [this](uint16_t id, uint32_t rev) { return makeKVStore(id, rev); });
  if (s.code() > Status::OkDocNotFound) return s;
  auto [gs, store] = GetKVStore(vbid);
  if (gs.code() > Status::OkDocNotFound) return gs;
  store->SetFragmentationRatio(fragmentationRatio.load());
  store->SetFusionLogStoreFragmentationThreshold(GetFusionLogStoreFragmentationThreshold());
  out = std::move(store);
  adjustMemoryLimits(GetResourceUsage(), false);
  return s;
}

Status Larch::Impl::CreateKVStore(uint16_t vbid, uint32_t revision,
                                  const std::optional<CreateUsingMountConfig>& mountConfig) {
  logger->Log(kLogInfo,
              "Larch::CreateKVstore KVStoreID:{} KVStoreRevision:{} createUsingMountConfig:{}",
              vbid, revision, mountConfig.has_value());
  std::shared_ptr<KVStore> store;
  return createKVStore(vbid, revision, store, mountConfig);
}

Status Larch::Impl::MountKVStore(uint16_t vbid, uint32_t revision,
                                 const KVStoreMountConfig& mountConfig) {
  // A mount makes a store and links files into the directory: a paused
  // engine refuses it, as every call that changes a store, so that Resume
  // finds nothing written.
  if (readOnly.load()) {
    return Status(Status::ReadOnly, "MountKVStore unsupported in read only mode");
  }
  // Before the new store replaces the slot's: a refused mount changes nothing.
  Status s = KVStore::CheckMountSource(config.FileSystem, mountConfig, vbid);
  if (!s.ok()) return s;
  s = kvstoreSet->NewKVStore([&] { return makeKVStore(vbid, revision); });
  if (s.code() > Status::OkDocNotFound) return s;
  return kvstoreSet->MountKVStore(vbid, mountConfig);
}

std::pair<Status, std::shared_ptr<KVStore>> Larch::Impl::GetKVStore(uint16_t vbid) const {
  // A store's locks may have been held by a parent thread at the fork.
  if (InForkedChild()) return {ForkedChildRefusal("KVStore access"), nullptr};
  std::shared_ptr<KVStore> store = kvstoreSet->Get(vbid);
  if (store == nullptr) {
    return {Status(Status::InvalidKVStore, "KVStore ID:" + std::to_string(vbid) + " is invalid"),
            nullptr};
  }
  return {Status(), std::move(store)};
}

std::vector<uint16_t> Larch::Impl::GetKVStoreIDs() const {
  std::vector<uint16_t> ids;
  if (InForkedChild()) return ids;
  for (const auto& store : kvstoreSet->GetKVStoreList()) ids.push_back(store->GetVBID());
  return ids;
}

Status Larch::Impl::DeleteKVStore(uint16_t vbid, uint32_t revision) {
  if (readOnly.load()) {
    return Status(Status::ReadOnly, "DeleteKVStore unsupported in read only mode");
  }
  Status s = kvstoreSet->DestroyKVStore(vbid, revision);
  const std::string name = KVStoreRevisionDirName(vbid, revision);
  if (s.code() <= Status::OkDocNotFound) {
    logger->Log(kLogInfo, "Larch::DeleteKVStore KVStore {} removed", name);
  } else {
    const std::string text = "Larch::DeleteKVStore failed for " + name + " Error:" + s.Message();
    logger->Log(kLogWarn, "{}", text);
    s = Status(s.code(), text);
  }
  ProcessPendingKVStoreCleanup();
  return s;
}

Status Larch::Impl::StartBackup(uint16_t vbid, const std::string& dir) {
  if (!isHistoryEnabled()) {
    return Status(Status::Invalid, "Backup cannot be started if history is not enabled");
  }
  const OwnWritesScope ownWrites(*this);
  auto [s, store] = GetKVStore(vbid);
  if (s.code() > Status::OkDocNotFound) return s;
  return store->StartBackup(dir);
}

Status Larch::Impl::StopBackup(uint16_t vbid) {
  const OwnWritesScope ownWrites(*this);
  auto [s, store] = GetKVStore(vbid);
  if (s.code() > Status::OkDocNotFound) return s;
  return store->StopBackup();
}

Status Larch::Impl::GetSnapshot(uint16_t vbid, std::unique_ptr<Snapshot>& snapshot) {
  auto [s, store] = GetKVStore(vbid);
  if (store == nullptr) return s;
  snapshot = std::make_unique<SnapshotImpl>(std::move(store), numActiveSnapshots);
  return Status();
}

Status Larch::Impl::checkStatus(const Status& s) {
  if (s.code() != Status::Invalid && s.code() != Status::Corruption) return s;
  logger->Log(kLogCritical, "Fatal error: {}", s.Message());
  bool dump = false;
  {
    std::lock_guard<std::mutex> lock(fatalDumpMutex);
    const auto now = fatalClock();
    // One dump per window: a storm of fatal results must not gather the
    // statistics for each.
    if (!lastFatalStatsDumpTime || now - *lastFatalStatsDumpTime >= kFatalStatsDumpWindow) {
      lastFatalStatsDumpTime = now;
      dump = true;
    }
  }
  if (dump) {
    LarchStats stats;
    engineStats->GatherStats(stats);
    std::ostringstream text;
    text << stats;
    logger->Log(kLogInfo, "dbStats {}", text.str());
  }
  fatalPause();
  return s;
}

uint64_t Larch::Impl::MemoryUsedWriteCache() const {
  uint64_t total = 0;
  for (const auto& store : kvstoreSet->GetKVStoreList()) total += store->GetWriteCacheMemUsed();
  return total;
}

bool Larch::Impl::writeCacheHasCapacity(const std::vector<WriteOperation>& docs) const {
  uint64_t charge = 0;
  for (const WriteOperation& op : docs) {
    if (op.type != WriteOperation::Upsert && op.type != WriteOperation::Insert) continue;
    charge += op.value.size() + 2 * (op.key.size() + op.meta.size());
  }
  return MemoryUsedWriteCache() + charge <= writeCacheLimit.load();
}

Status Larch::Impl::WriteDocs(uint16_t vbid, const std::vector<WriteOperation>& docs,
                              uint32_t kvsRevision, UpdateStatusCallback updateStatusCallback,
                              PostWriteDocsCallback postWriteDocsCallback,
                              DocTransformCallback docTransformCallback, HistoryMode historyMode) {
  if (readOnly.load()) {
    return Status(Status::ReadOnly, "WriteDocs cannot be invoked in read only mode");
  }
  std::shared_ptr<KVStore> store = kvstoreSet->Get(vbid);
  if (store == nullptr || store->GetRevision() != kvsRevision) {
    store.reset();
    Status s = createKVStore(vbid, kvsRevision, store, std::nullopt);
    if (s.code() > Status::OkDocNotFound) return s;
  }
  const bool memoryOptimised = config.EnableWriteCacheCapacityCheck && !writeCacheHasCapacity(docs);
  const Status status =
      checkStatus(store->WriteDocs(wal, docs, updateStatusCallback, postWriteDocsCallback,
                                   docTransformCallback, historyMode, memoryOptimised));
  store.reset();

  const auto start = std::chrono::steady_clock::now();
  tryThrottleForWriteCache();
  if (histograms != nullptr) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    histograms->FlushWaitTime.addValueAndCount(static_cast<uint64_t>(ns) / 1000, 1);
  }
  return status;
}

void Larch::Impl::tryThrottleForWriteCache() {
  if (wal != nullptr) {
    const uint64_t logged = wal->GetLoggedBytes();
    uint64_t mark = lastThrottleWALBytes.load();
    if (logged - mark < config.WriteCacheThrottleStep) return;
    // One writer claims each step; the others go on writing.
    if (!lastThrottleWALBytes.compare_exchange_strong(mark, logged)) return;
  }
  ResourceUsage usage = usageForLimits();
  adjustMemoryLimits(usage, false);
  // Stores flushed in this round and found no smaller: a write cache that
  // flushing cannot shrink must not hold the writer for ever.
  std::vector<const KVStore*> tried;
  while (usage.WriteCacheMemUsed > writeCacheLimit.load()) {
    std::shared_ptr<KVStore> best;
    uint64_t bestBytes = 0;
    for (const auto& store : kvstoreSet->GetKVStoreList()) {
      if (store->IsFlushInProgress()) continue;
      if (std::find(tried.begin(), tried.end(), store.get()) != tried.end()) continue;
      const uint64_t bytes = store->GetWriteCacheMemUsed();
      if (bytes > bestBytes) {
        best = store;
        bestBytes = bytes;
      }
    }
    if (best != nullptr) {
      (void)best->Flush(wal, KVStore::FlushMode::Normal, BlockingMode::TryAsync);
      if (!best->IsFlushInProgress() && best->GetWriteCacheMemUsed() >= bestBytes) {
        tried.push_back(best.get());
      }
    } else {
      if (flushWg.Count() == 0) break;
      flushWg.WaitForChange();
      tried.clear();
    }
    usage = usageForLimits();
    adjustMemoryLimits(usage, false);
  }
  if (walOverSize()) (void)tryWriteCacheFlush(BlockingMode::Async, KVStore::FlushMode::Normal);
}

Status Larch::Impl::tryWALTrim(bool rollOver) {
  if (wal == nullptr || readOnly.load()) return Status();
  WALOffset offset = kvstoreSet->GetOldestWALOffset(wal);
  // A store on disk that this Open left out needs what its log holds of it,
  // wherever the open stores stand.
  const bool leftOut = leftOutLogStart.SegID != kNoWALOffset.SegID;
  if (leftOut) offset = offset == WALOffset{} ? leftOutLogStart : std::min(offset, leftOutLogStart);
  const bool empty = kvstoreSet->HasNoKVStores() && !leftOut;
  if (offset == WALOffset{}) return Status();
  return wal->Trim(offset, empty ? 2 : (rollOver ? 1 : 0));
}

}  // namespace larch
