#include "lsm/lsm_tree.h"

#include <algorithm>
#include <stdexcept>

#include "lsm/key_functions.h"
#include "lsm/memtable/memtable.h"
#include "lsm/mvcc/mvcc_key.h"
#include "util/thread_pool.h"

namespace larch {

LSMTree::LSMTree(LSMTreeConfig config)
    : lastL0CompactionTime(std::chrono::steady_clock::now()), cfg(std::move(config)) {
  dataBlockSize.store(cfg.SSTableDataBlockSize);
  indexBlockSize.store(cfg.IndexBlockSize);
  valueBlockSize.store(static_cast<uint64_t>(cfg.ValueBlockSize));
  // Without snapshot capture values are never split into value blocks by
  // size; the tree still reports the configured value block size.
  if (!cfg.AuxSwitch5) cfg.ValueBlockSize = -1;

  logger = MakeLogger(cfg.HostLogger, cfg.Name, cfg.LogLevel);
  logger->name = cfg.Name;

  comparator = cfg.KeyComparator;
  versionCompare = KeyVersionCompare(comparator);
  keyCompare = KeyOnlyCompare(comparator);
  if (cfg.EnableKeyPrefixMode) {
    const uint64_t n = cfg.KeyPrefixSize;
    prefixCompare =
        KeyOnlyCompare([n](const Slice& a, const Slice& b) { return PrefixCompareN(a, b, n); });
  }

  TrackingCallback hostTracking = std::move(cfg.AuxHook4);
  cfg.AuxHook4 = [this, hostTracking](unsigned long amount, bool allocated) {
    if (hostTracking) hostTracking(amount, allocated);
    if (allocated) {
      memTracked.fetch_add(amount);
    } else {
      memTracked.fetch_sub(amount);
    }
  };
  writerBytesCallback = [this](int64_t delta) { writerBytes.fetch_add(delta); };
  readerBytesCallback = [this](int64_t delta) { readerBytes.fetch_add(delta); };

  dir = cfg.FS.directoryConstructor(cfg.Path);
  fragmentationRatio.store(cfg.LSDFragmentationRatio);
  initSSTableConfig();
  makeLevelStates();
}

void LSMTree::makeLevelStates() {
  levelStates.clear();
  levelStates.reserve(static_cast<size_t>(std::max(cfg.NumLevels, 0)));
  for (int32_t i = 0; i < cfg.NumLevels; i++) levelStates.emplace_back(keyCompare);
  std::lock_guard<std::mutex> g(statsMutex);
  levelStats.assign(levelStates.size(), LSMLevelStats());
  for (size_t i = 0; i < levelStats.size(); i++) levelStats[i].Level = i;
}

LSMTree::~LSMTree() {
  if (isOpen) {
    Status s = Close();
    if (!s.ok()) logger->Log(kLogError, "{}", s.String());
  }
}

void LSMTree::initSSTableConfig() {
  SSTableConfig c;
  c.dirPath = cfg.Path;
  c.readOnly = cfg.ReadOnly;
  c.blockCache = cfg.BlockCacheRef;
  c.encryptionManager = cfg.EncryptionMgr;
  c.cacheDataBlocks = cfg.EnableDataBlockCaching;
  // All ones (no value is large enough) when the tree keeps no value blocks.
  c.maxValueSize = static_cast<uint64_t>(cfg.ValueBlockSize);
  c.preallocate = cfg.EnableSSTablePreallocation;
  c.fullDescriptors = cfg.EnableFastOpen;
  // Bloom filters load on first use.
  c.loadBloomFilterAtOpen = false;
  c.readAheadSize = cfg.ReadAheadSize;
  c.indexLevels = static_cast<uint64_t>(cfg.MaxIndexDepth);
  c.logger = logger.get();

  c.dataComparator = versionCompare;
  c.indexComparator = cfg.EnableKeyPrefixMode ? prefixCompare : keyCompare;
  c.keyToString = [this](const Slice& key) { return MVCCKeyToString(key); };
  c.directWrites = cfg.EnableDirectIOWrite;
  c.directReads = cfg.EnableDirectIO;
  c.writeBufferSize = cfg.AuxSize1;
  c.alignBlocks = cfg.AlignBlocks;
  c.operationOf = [](const Slice& key) {
    return key.empty() ? Operation::Update : static_cast<Operation>(key[key.size() - 1]);
  };

  const uint64_t prefixSize = cfg.EnableKeyPrefixMode ? cfg.KeyPrefixSize : 0;
  c.keyHash = [prefixSize](const Slice& key) { return TreeKeyHash(key, prefixSize); };

  c.historyTimestamp = cfg.MetaNumberFn;
  c.userStatsFactory = cfg.AuxHook2;
  c.valuePredicate = cfg.MarkerTestFn;
  c.itemSize = cfg.ItemSizeFn;
  c.writerMemoryCallback = writerBytesCallback;
  c.footerReaderMemoryCallback = readerBytesCallback;
  c.readAheadMemoryCallback = readerBytesCallback;
  c.counters = tableCounters;
  c.fs = cfg.FS;

  c.dataBlockSize = [this] { return dataBlockSize.load(); };
  c.indexBlockSize = [this] { return indexBlockSize.load(); };
  c.valueSizeFn = [this] { return valueBlockSize.load(); };
  c.trackingCb = cfg.trackingCb;
  sstableConfig = std::move(c);

  const uint8_t algo = cfg.CompressionAlgo;
  defaultCompression = {cfg.UseCompression, algo, algo};
  uncompressed = {false, algo, algo};
  dataCompression = {cfg.UseCompression, algo, cfg.DataCompressionAlgo};
}

std::string LSMTree::MVCCKeyToString(const Slice& mvccKey) const {
  return larch::MVCCKeyToString(
      [this](const Slice& userKey) { return std::make_pair(cfg.KeyFormatter(userKey), Status()); },
      mvccKey);
}

CheckpointTree LSMTree::checkpointTree() {
  CheckpointTree t;
  t.name = &cfg.Name;
  t.dir = &cfg.Path;
  t.lockFilePath = &cfg.LockFilePath;
  t.fs = &cfg.FS;
  t.directory = dir.get();
  t.logger = logger.get();
  t.comparator = versionCompare;
  t.numLevels = cfg.NumLevels;
  t.lockWaitTime = cfg.DiskSnapshotLockWaitTime;
  t.encryptionManager = cfg.EncryptionMgr;
  t.readOnly = cfg.ReadOnly;
  t.cfg.UseCheckpointCompression = cfg.UseCheckpointCompression;
  t.cfg.MaxCheckpoints = cfg.MaxCheckpoints;
  t.cfg.InitMeta = cfg.InitMeta;
  t.cfg.InitWALOffset = cfg.InitWALOffset;
  t.cfg.userStatsFactory = cfg.AuxHook5;
  t.sstableConfig = &sstableConfig;
  t.env = cfg.ExecEnv;
  t.pool = pool;
  t.taskGroup = TaskGroupId(taskGroup);
  t.nextTableNumber = &nextTableNumber;
  t.stats = &stats;
  t.checkpointManager = &checkpointManager;
  t.setMeta = [this](const std::string& m, const WALOffset& offset) {
    meta = m;
    walOffset = offset;
    return Status();
  };
  t.setTreeSnapshot = [this](std::shared_ptr<TreeSnapshot> s) {
    std::lock_guard<std::mutex> g(treeMutex);
    setTreeSnapshot(std::move(s));
  };
  return t;
}

std::shared_ptr<TreeSnapshot> LSMTree::GetTreeSnapshot() const {
  std::lock_guard<std::mutex> g(treeMutex);
  return treeSnapshot;
}

void LSMTree::resetState() {
  std::lock_guard<std::mutex> g(treeMutex);
  nextSeqno.store(static_cast<int64_t>(treeSnapshot ? treeSnapshot->maxSn : 0) + 1);
  snapshotSeqno.store(nextSeqno.load());
  pendingSnapshot = std::make_shared<Snapshot>(snapshotSeqno.load(), MemtableList{}, nullptr);
  activeMemtable = newMemtable();
  memtables.push_back(activeMemtable);
  for (LevelState& l : levelStates) l.Reset();
  if (cfg.AuxHook5) userStats = cfg.AuxHook5();
}

Status LSMTree::createLockFile() {
  cfg.LockFilePath = GetTreeLockPath(cfg.Path);
  if (PathExists(cfg.FS, cfg.LockFilePath).ok()) return Status();
  std::unique_ptr<File> f = cfg.FS.fileConstructor(cfg.LockFilePath);
  Status s = f->Open(OpenMode::WriteOnly | OpenMode::Create);
  if (s.ok()) s = f->Close();
  return s;
}

Status LSMTree::measureConfigFile(uint64_t& size) {
  size = 0;
  std::unique_ptr<File> f = cfg.FS.fileConstructor(GetConfigPath());
  Status s = f->GetSize(size);
  if (s.code() == Status::NotFound) {
    size = 0;
    return Status();
  }
  return s;
}

std::pair<std::vector<StateFileEntry>, Status> LSMTree::ListStateFiles() {
  CheckpointTree t = checkpointTree();
  return larch::ListStateFiles(t);
}

Status LSMTree::Open() { return openWith(nullptr); }

Status LSMTree::Open(const std::vector<StateFileEntry>& stateFiles) {
  return openWith(&stateFiles);
}

Status LSMTree::openWith(const std::vector<StateFileEntry>* stateFiles) {
  if (isOpen) return Status(Status::Invalid, cfg.Name + " is already Open");

  if (!cfg.ReadOnly) {
    if (cfg.Pool != nullptr) {
      pool = cfg.Pool;
    } else if ((cfg.AuxFlags & (kTreeAuxFlagFlusherThread | kTreeAuxFlagCompactorThreads)) != 0) {
      const bool flusher = (cfg.AuxFlags & kTreeAuxFlagFlusherThread) != 0;
      const bool compactors = (cfg.AuxFlags & kTreeAuxFlagCompactorThreads) != 0;
      poolRef = ThreadPool::GetOrCreate(
          flusher ? 1 : 0, compactors ? static_cast<uint64_t>(cfg.MaxConcurrentCompactions) : 0, 0,
          0);
      pool = poolRef.get();
    } else {
      pool = nullptr;
    }
    if (pool != nullptr) taskGroup = pool->NewGroupId().value;

    // The owner lock is taken before the state files are listed or
    // recovered, so that a second writer never removes what the first uses.
    Status s = dir->Open(DirectoryMode::Create);
    if (!s.ok()) return s;
    dirOpened = true;
    if (cfg.LockFilePath.empty() || ownsLockFile) {
      s = createLockFile();
      if (!s.ok()) {
        logger->Log(kLogError, "LSMTree::Open lock file creation failed. status:{}", s.String());
        return s;
      }
      ownsLockFile = true;
      s = ownerLock.Acquire(cfg.FS, cfg.LockFilePath);
      if (!s.ok()) {
        logger->Log(kLogError, "LSMTree::Open. status:{}", s.String());
        return s;
      }
    }
  }

  Status s;
  if (stateFiles != nullptr) {
    s = openLocked(*stateFiles);
  } else {
    CheckpointTree t = checkpointTree();
    auto [files, ls] = larch::ListStateFiles(t);
    s = ls.ok() ? openLocked(files) : ls;
  }
  if (!s.ok()) ownerLock.Release();
  return s;
}

Status LSMTree::openLocked(const std::vector<StateFileEntry>& stateFiles) {
  // The persisted states hold as many levels as the tree had when they were
  // written; a tree configured with fewer keeps the persisted count so that
  // no table of a deeper level is lost or addressed past the level list.
  if (PathExists(cfg.FS, GetConfigPath()).ok()) {
    auto [persisted, s] = LoadTreeConfigFile(cfg);
    // A count no real tree has is not adopted: the states then fail to decode
    // rather than the level lists growing without bound.
    constexpr int32_t kMaxAdoptedLevels = 64;
    if (s.ok() && persisted.NumLevels > cfg.NumLevels && persisted.NumLevels <= kMaxAdoptedLevels) {
      logger->Log(kLogWarn, "LSMTree::Open keeps the persisted NumLevels {} over the configured {}",
                  persisted.NumLevels, cfg.NumLevels);
      cfg.NumLevels = persisted.NumLevels;
      makeLevelStates();
    }
  }

  std::vector<Checkpoint> states;
  {
    CheckpointTree t = checkpointTree();
    Status s = RecoverTreeState(t, stateFiles, states);
    if (!s.ok()) return s;
  }

  Status exists = PathExists(cfg.FS, GetConfigPath());
  if (states.empty() && !exists.ok()) {
    if (exists.code() != Status::NotFound) {
      logger->Log(kLogError, "LSMTree::Open. status:{}", exists.String());
      return exists;
    }
  } else {
    Status s = readPersistedConfig().second;
    if (!s.ok() && (cfg.VerifyConfig || !cfg.ReadOnly)) {
      logger->Log(kLogError, "Config file corrupted. status:{}", s.String());
      return s;
    }
  }

  {
    CheckpointTree t = checkpointTree();
    Status s = CheckpointManager::Load(t, states);
    if (!s.ok()) return s;
  }
  fixedMemory = sizeof(LSMTree) + sizeof(CheckpointManager) +
                levelStates.capacity() * sizeof(LevelState) +
                levelStats.capacity() * sizeof(LSMLevelStats);
  resetState();

  if (!dirOpened) {
    Status s = dir->Open(cfg.ReadOnly ? DirectoryMode::ReadOnly : DirectoryMode::Create);
    if (!s.ok()) return s;
    dirOpened = true;
  }
  if (!cfg.ReadOnly) {
    Status s = persistConfig();
    if (!s.ok()) {
      logger->Log(kLogError, "{} Unable to persist config:{}", cfg.Name, s.String());
      return s;
    }
  }
  // A store is found at the next Open by its trees' "config.json" as the
  // system lists them: a tree whose files the file system keeps elsewhere
  // takes no write that the next Open would pass over.
  if (PathExists(cfg.FS, GetConfigPath()).ok()) {
    Status s = CheckSystemSeesPath(cfg.FS, GetConfigPath(), "Tree config file");
    if (!s.ok()) {
      logger->Log(kLogError, "{} {}", cfg.Name, s.String());
      return s;
    }
  }

  Status s = measureConfigFile(configFileSize);
  if (!s.ok()) return s;
  AddSaturating(totalBytes, static_cast<int64_t>(configFileSize));
  flushStoppedCount = 0;
  compactionStoppedCount = 0;
  flusherTaskWg.Activate();
  compactionTaskWg.Activate();
  isOpen = true;
  return Status();
}

Status LSMTree::Close() {
  if (!isOpen) return Status(Status::Invalid, cfg.Name + " is already Closed");
  // No new background work: queued tasks are cancelled, running merges end
  // at their next item, and what runs has finished. Never resumed.
  StopBackgroundWork(BackgroundWorkKind::All, true);
  {
    std::lock_guard<std::mutex> g(treeMutex);
    activeMemtable.reset();
    memtables.clear();
    // Closing the kept writer makes its last table final.
    dataLevelWriter.reset();
  }
  poolRef.reset();
  uint64_t size = 0;
  Status s = measureConfigFile(size);
  if (!s.ok()) return s;
  AddSaturating(totalBytes, -static_cast<int64_t>(size));
  isOpen = false;
  ownerLock.Release();
  return Status();
}

Status LSMTree::persistConfig() { return PersistTreeConfig(cfg, *dir, *logger); }

std::pair<LSMTreeConfig, Status> LSMTree::readPersistedConfig() {
  return ReadPersistedTreeConfig(cfg);
}

Status LSMTree::verifyConfig(const LSMTreeConfig& persisted) {
  return VerifyTreeConfig(cfg, persisted);
}

}  // namespace larch
