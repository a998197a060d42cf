#include "kvstore/kvstore.h"

#include <algorithm>
#include <new>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/dir_util.h"
#include "kvstore/backup/backup_manager.h"
#include "kvstore/format.h"
#include "lsm/lsm_tree_config.h"
#include "platform/precondition.h"
#include "util/scope_utils.h"
#include "util/thread_pool.h"
#include "util/utils.h"
#include "wal/wal.h"

namespace larch {
namespace {

std::string MountConfigJSON(const Larch::KVStoreMountConfig& m) {
  const char* source = m.Source == Larch::KVStoreMountConfig::SourceType::Fusion  ? "Fusion"
                       : m.Source == Larch::KVStoreMountConfig::SourceType::Local ? "Local"
                                                                                  : "";
  nlohmann::ordered_json j;
  j["MountPaths"] = m.MountPaths;
  j["Source"] = source;
  return j.dump();
}

// Entries of `dir` named exactly `name`: a prefix listing alone would take
// "kvstore-50" for "kvstore-5".
std::pair<std::vector<std::string>, Status> FindEntriesNamed(const std::string& dir,
                                                             const std::string& name) {
  auto [paths, s] = FindFilesWithPrefix(dir, name);
  if (!s.ok()) {
    if (s.code() == Status::NotFound) return {{}, Status()};
    return {{}, s};
  }
  std::vector<std::string> exact;
  for (std::string& p : paths) {
    if (p.size() >= name.size() && p.compare(p.size() - name.size(), name.size(), name) == 0 &&
        (p.size() == name.size() || p[p.size() - name.size() - 1] == '/')) {
      exact.push_back(std::move(p));
    }
  }
  return {std::move(exact), Status()};
}

// The one revision directory of store `vbid` under a mount path.
std::pair<std::string, Status> FindMountSource(const Larch::KVStoreMountConfig& m, uint16_t vbid) {
  if (m.MountPaths.size() != 1) {
    return {"", Status(Status::Invalid, "Expected exactly one mount path")};
  }
  auto [stores, s] = FindEntriesNamed(m.MountPaths[0], KVStoreDirName(vbid));
  if (!s.ok()) return {"", s};
  if (stores.size() != 1) {
    return {"", Status(Status::Invalid, "Expected a kvstore directory in given mount path")};
  }
  auto [revisions, rs] = FindFilesWithPrefix(stores[0], kRevisionDirPrefix);
  if (!rs.ok() && rs.code() != Status::NotFound) return {"", rs};
  if (!rs.ok() || revisions.size() != 1) {
    return {"", Status(Status::Invalid, "Expected a rev directory in given mount path")};
  }
  return {revisions[0], Status()};
}

// Whether `a` and `b` name one file, as the file system's files tell; none
// when a file cannot say which file it is.
std::optional<bool> SameFile(const FileSystem& fs, const std::string& a, const std::string& b) {
  std::unique_ptr<File> fa = fs.fileConstructor(a);
  std::unique_ptr<File> fb = fs.fileConstructor(b);
  FileIdentitySource* ia = fa != nullptr ? IdentitySourceOf(*fa) : nullptr;
  FileIdentitySource* ib = fb != nullptr ? IdentitySourceOf(*fb) : nullptr;
  if (ia == nullptr || ib == nullptr) return std::nullopt;
  FileIdentity ida, idb;
  return ia->GetIdentity(ida).ok() && ib->GetIdentity(idb).ok() && ida == idb;
}

// Keeps the generations present in all three lists, in order.
std::vector<StateFileEntry> Aligned(const std::vector<StateFileEntry>& files,
                                    const std::set<uint64_t>& common) {
  std::vector<StateFileEntry> out;
  for (const auto& f : files) {
    if (common.count(f.generation) != 0) out.push_back(f);
  }
  return out;
}

}  // namespace

KVStore::KVStore(const KVStoreConfig& cfg, uint16_t id, uint32_t rev)
    : config(cfg),
      vbid(id),
      revision(rev),
      name(fmt::format("{}{}/{}{}", kKVStoreDirPrefix, id, kRevisionDirPrefix, rev)),
      replayOffset(cfg.GetInitWALOffset()),
      logger(cfg.MakeLogger()),
      expiryFragThreshold(cfg.config->ExpiryFragThreshold),
      lastPurgeTime(SteadyNowNanos()),
      backupManager(
          std::make_unique<BackupManager>(static_cast<int64_t>(cfg.backupInterval), logger.get())),
      fusionFS(makeFusionOptions()),
      lastFusionCheckpointTime(SteadyNowNanos()) {
  txnHeader.SetKVStoreID(id);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  lastFlushTime.store(now);
  lastCheckpointTime.store(now);
  if (config.kvstoreShutdownWg != nullptr) config.kvstoreShutdownWg->Add(1);
}

KVStore::~KVStore() {
  fusionUploaderWg.Deactivate();
  fusionMigratorWg.Deactivate();
  flusherWg.Deactivate();
  fileRemoverWg.Deactivate();
  fileRemover.Close();
  if (config.GetThreadPool() != nullptr) {
    TaskGroupId group;
    group.value = config.GetTaskGroupId();
    config.GetThreadPool()->CancelGroup(group);
  }
  fusionUploaderWg.Wait();
  fusionMigratorWg.Wait();
  flusherWg.Wait();
  fileRemoverWg.Wait();
  {
    std::lock_guard<std::mutex> g(snapshotMutex);
    currentSnapshot.reset();
    latestDiskSnapshot.reset();
  }
  backupManager.reset();
  keyTree.reset();
  seqTree.reset();
  localTree.reset();
  {
    std::lock_guard<std::mutex> g(destroyCallbackMutex);
    if (destroyCallback) {
      logger->Log(kLogInfo, "KVStore::~KVStore Destroying {}", config.kvstorePath);
      destroyCallback(vbid, revision);
    }
  }
  logger->Log(kLogInfo, "KVStore::~KVStore Destructor completed");
  if (config.kvstoreShutdownWg != nullptr) config.kvstoreShutdownWg->Add(-1);
}

void KVStore::SetDestroyCallback(std::function<void(uint16_t, uint32_t)> cb) {
  std::lock_guard<std::mutex> g(destroyCallbackMutex);
  destroyCallback = std::move(cb);
}

void KVStore::createLSMTrees() {
  if (keyTree != nullptr) return;
  // Every tree's tables report their memory here; the count never goes
  // below 0, whatever order reports arrive in.
  auto tracking = [bytes = trackedBytes](unsigned long n, bool subtract) {
    int64_t cur = bytes->load();
    int64_t next;
    do {
      next = subtract ? std::max<int64_t>(0, cur - static_cast<int64_t>(n))
                      : cur + static_cast<int64_t>(n);
    } while (!bytes->compare_exchange_weak(cur, next));
  };
  // Made from the file system as it is now: mounting may have replaced it.
  fileRemover = ASyncFileRemover(&config.fileSystem, config.GetThreadPool(),
                                 TaskGroupId(config.GetTaskGroupId()), config.config->ExecutionEnv,
                                 &fileRemoverWg);
  LSMTreeConfig key = config.GetKeyTreeConfig();
  if (*config.userStatsFactory) key.AuxHook5 = *config.userStatsFactory;
  installPurger(key);
  LSMTreeConfig seq = config.GetSeqTreeConfig();
  seq.AuxHook6 = [this] { return historyEnabledSeqno.load() != 0; };
  seq.AuxHook7 = [this](const std::shared_ptr<Table>& t) { backupManager->AddTable(t); };
  LSMTreeConfig local = config.GetLocalTreeConfig();
  for (LSMTreeConfig* c : {&key, &seq, &local}) {
    c->trackingCb = tracking;
    c->FS.removeAll = fileRemover;
  }
  keyTree = std::make_unique<LSMTree>(std::move(key));
  seqTree = std::make_shared<LSMTree>(std::move(seq));
  localTree = std::make_unique<LSMTree>(std::move(local));
}

Status KVStore::openStoreDir() {
  if (storeDir != nullptr) return Status();
  std::unique_ptr<Directory> dir = config.fileSystem.directoryConstructor(config.kvstorePath);
  Status s = dir->Open(config.config->ReadOnly ? DirectoryMode::ReadOnly : DirectoryMode::Create);
  if (!s.ok()) return s;
  storeDir = std::move(dir);
  return Status();
}

Status KVStore::Open(WAL* wal, const std::optional<Larch::CreateUsingMountConfig>& mountConfig) {
  logger->Log(kLogInfo, "KVStore::Open started name:{} path:{} createUsingMountConfig:{}", name,
              config.kvstorePath, mountConfig.has_value());
  if (state.load() == State::Opened) {
    return Status(Status::NotFound, "KVStore already open - " + name);
  }
  // A Mount that failed part-way leaves its marker over some of the source's
  // files only, which never open as the mounted store.
  if (mountConfig.has_value() && state.load() != State::Mounted) {
    auto [marker, ms] = config.MountingFileExists();
    if (!ms.ok()) return ms;
    if (marker) {
      return Status(Status::Invalid,
                    "Cannot call KVStore::Open with createUsingMountConfig set: KVStore::Mount "
                    "did not complete");
    }
  }
  Status s = openFusionIfHydrating();
  if (s.ok()) s = openLocked(wal, mountConfig);
  if (!s.ok()) {
    logger->Log(kLogError, "KVStore::Open failed name:{} status:{}", name, s.String());
    // A failed Open leaves the directory to whoever opens it next.
    storeLock.Release();
  }
  return s;
}

bool KVStore::uncompletedCheckpointsOnly(const std::vector<StateFileEntry> (&files)[3],
                                         WAL* wal) const {
  auto [mounted, ms] = config.MountFileExists();
  if (!ms.ok()) return false;
  auto [mounting, gs] = config.MountingFileExists();
  if (!gs.ok()) return false;
  if (mounted || mounting) {
    const uint64_t first = std::max<uint64_t>(1, config.GetInitCheckpointVersion());
    for (const auto& f : files) {
      if (f.size() > 1) return false;
      if (f.size() == 1 && f[0].generation != first) return false;
    }
  }
  if (wal == nullptr) return false;
  const WALOffset start = wal->GetStartOffset();
  if (start == kNoWALOffset) return false;
  // The trees persist the position they start from; one that cannot be
  // read proves nothing.
  for (const LSMTreeConfig& tc :
       {config.GetKeyTreeConfig(), config.GetSeqTreeConfig(), config.GetLocalTreeConfig()}) {
    auto [persisted, ls] = LoadTreeConfigFile(tc);
    if (!ls.ok() || persisted.InitWALOffset < start) return false;
  }
  return true;
}

Status KVStore::openLocked(WAL* wal,
                           const std::optional<Larch::CreateUsingMountConfig>& mountConfig) {
  const bool readOnly = config.config->ReadOnly;
  createLSMTrees();
  Status s = openStoreDir();
  if (!s.ok()) return s;

  const std::string lockPath = config.LockFilePath();
  if (!PathExists(config.fileSystem, lockPath).ok()) {
    if (readOnly) {
      return Status(Status::NotFound,
                    fmt::format("KVStore::Open Lock File does not exist kvid:{}", vbid));
    }
    s = config.CreateLockFile();
    if (!s.ok()) return s;
  }
  if (!readOnly && !storeLock.Held()) {
    s = storeLock.Acquire(config.fileSystem, lockPath);
    if (!s.ok()) return s;
  }

  // Only generations that all three trees hold are recovered; the others
  // are what a crash or a failed write between the trees' states left
  // behind. A listing that fails refuses the Open: a tree opened with part
  // of its states would remove the others as misaligned, which the other
  // trees still share.
  std::vector<StateFileEntry> files[3];
  LSMTree* trees[3] = {keyTree.get(), seqTree.get(), localTree.get()};
  for (int i = 0; i < 3; ++i) {
    auto [f, ls] = trees[i]->ListStateFiles();
    // A tree opened on what a failed listing found would remove every state
    // it did not list (a read that failed is no damage), taking the tree
    // back to a position the log may no longer reach.
    if (!ls.ok()) return ls;
    files[i] = std::move(f);
    for (const auto& e : files[i]) {
      nextCheckpointVersion.store(std::max(nextCheckpointVersion.load(), e.generation + 1));
    }
  }
  {
    std::set<uint64_t> common;
    for (const auto& e : files[0]) common.insert(e.generation);
    for (int i = 1; i < 3; ++i) {
      std::set<uint64_t> next;
      for (const auto& e : files[i]) {
        if (common.count(e.generation) != 0) next.insert(e.generation);
      }
      common = std::move(next);
    }
    bool any = false;
    for (const auto& f : files) any = any || !f.empty();
    if (common.empty() && any) {
      // Removing every state whenever no generation is common would throw
      // away two trees' data when the third lost its states to damage,
      // unless the log still holds all of it.
      if (!uncompletedCheckpointsOnly(files, wal)) {
        return Status(Status::Corruption,
                      fmt::format("KVStore::Open kvid:{} the key, seq and local index hold no "
                                  "common state generation",
                                  vbid));
      }
      // No checkpoint completed in all three trees and the log still holds
      // everything from the trees' initial position, so those states go and
      // the trees start empty.
      for (const auto& f : files) {
        for (const auto& e : f) {
          if (readOnly) continue;
          logger->Log(kLogWarn, "KVStore::Open removing {} of a checkpoint that never completed",
                      e.path);
          s = config.fileSystem.RemoveAll(e.path, true);
          if (!s.ok()) return s;
        }
      }
    }
    for (auto& f : files) f = Aligned(f, common);
  }

  {
    auto [marker, ms] = config.MountingFileExists();
    if (!ms.ok()) return ms;
    if (mountConfig.has_value() && !marker) {
      return Status(Status::Invalid,
                    "Cannot call KVStore::Open with createUsingMountConfig set without calling "
                    "KVStore::Mount");
    }
    // An ordinary open of a store whose mount is not complete would take
    // the mounted trees' log positions for this engine's, and the next
    // engine Open passes over the marked directory: the store and what is
    // written to it would be lost.
    if (!mountConfig.has_value() && marker) {
      return Status(Status::Invalid,
                    "Cannot call KVStore::Open without createUsingMountConfig before the "
                    "KVStore::Mount is completed");
    }
  }
  auto [mountFile, mfs] = config.MountFileExists();
  if (!mfs.ok()) return mfs;
  bool useMountState = false;
  // A first open that fails must not leave "mount.json", the mark of a
  // completed mount, or a retry with the mount configuration is refused.
  // Until the marker is removed, a failure takes it back: the store stays
  // mounted.
  std::optional<defer> undoMountState;
  if (mountFile && mountConfig.has_value()) {
    return Status(Status::Invalid,
                  "There should be no mount config if we are mounting the KVStore");
  }
  if (mountFile) {
    s = config.ReadMountState();
    if (!s.ok()) return s;
    nextCheckpointVersion.store(
        std::max(nextCheckpointVersion.load(), config.GetInitCheckpointVersion()));
    useMountState = true;
  } else if (mountConfig.has_value()) {
    s = config.WriteMountState(config.GetInitWALOffset(), nextCheckpointVersion.load());
    if (!s.ok()) return s;
    undoMountState.emplace([this] {
      if (config.RemoveMountState().ok() && storeDir != nullptr) (void)storeDir->Sync();
    });
    useMountState = true;
  }

  KVStoreState localState, seqState, keyState;
  s = localTree->Open(files[2]);
  if (s.ok()) s = localState.Decode(Slice(localTree->GetLatestMeta()));
  if (!s.ok()) return s;
  historyEnabledSeqno.store(localState.GetHistoryEnabledSeqno());
  s = seqTree->Open(files[1]);
  if (s.ok()) s = seqState.Decode(Slice(seqTree->GetLatestMeta()));
  if (!s.ok()) return s;
  s = keyTree->Open(files[0]);
  if (s.ok()) s = keyState.Decode(Slice(keyTree->GetLatestMeta()));
  if (!s.ok()) return s;

  initWALOffset = useMountState ? config.GetInitWALOffset() : keyTree->GetInitWALOffset();
  auto [mountBytes, mbs] = config.GetMountFilesSize();
  if (!mbs.ok()) return mbs;
  mountFileBytes = mountBytes;
  highSeqno.store(keyState.GetHighSeqno());
  makeSnapshot();
  updateReplayOffset();
  s = verifyCheckpointQueue();
  if (!s.ok()) return s;

  if (mountConfig.has_value()) {
    if (mountConfig->MountFn) {
      HD_EXPECTS(wal);
      mountCallbackRunning.store(true);
      defer running([this] { mountCallbackRunning.store(false); });
      s = mountConfig->MountFn(
          [this](const Slice& key, std::string& value) { return readLocalForMount(key, value); },
          [this, wal](const WriteOperation& op) { return writeForMount(op, wal); });
      if (!s.ok()) return s;
    }
    s = config.RemoveMountingFile();
    if (!s.ok()) return s;
    if (undoMountState) undoMountState->reset();
  }
  if (!readOnly) {
    s = storeDir->Sync();
    if (!s.ok()) return s;
  }

  std::string line = fmt::format(
      "KVStore::Open completed name:{} highSeqno:{} replayOffset:{} historyEnabledSeqno:{} "
      "useMountConfig:{}",
      name, highSeqno.load(), GetReplayOffset().String(), historyEnabledSeqno.load(),
      useMountState);
  if (useMountState) {
    line += fmt::format(" initWALOffset:{}, initCheckpointVersion:{}",
                        config.GetInitWALOffset().String(), config.GetInitCheckpointVersion());
  }
  logger->Log(kLogInfo, "{}", line);
  state.store(State::Opened);
  return Status();
}

Status KVStore::Mount(const Larch::KVStoreMountConfig& mountConfig) {
  logger->Log(kLogInfo, "KVStore::Mount started name:{} path:{} mountConfig:{}", name,
              config.kvstorePath, MountConfigJSON(mountConfig));
  // A half-made clone is refused before anything is written: it holds part
  // of the source's files at most.
  if (Status s = CheckMountSource(config.fileSystem, mountConfig, vbid); !s.ok()) return s;
  // Mounted only once this Mount succeeds, or when it fails and leaves the
  // directory as an earlier successful one made it; one failing part-way
  // with a link it could not remove leaves another mix of files.
  const State before = state.load();
  state.store(State::Initializing);
  if (mountConfig.Source == Larch::KVStoreMountConfig::SourceType::Fusion) {
    Status s = mountFusion();
    if (!s.ok()) {
      state.store(before);
      return s;
    }
    createLSMTrees();
    s = openStoreDir();
    if (s.ok()) s = config.CreateMountingFile();
    if (s.ok()) s = openFusionForMount(mountConfig.MountPaths);
    state.store(s.ok() ? State::Mounted : before);
    logger->Log(kLogInfo, "KVStore::Mount completed name:{} status:{}", name, s.String());
    return s;
  }
  createLSMTrees();
  Status s = openStoreDir();
  if (s.ok()) s = config.CreateMountingFile();
  bool undone = true;
  if (s.ok()) {
    auto [source, fs] = FindMountSource(mountConfig, vbid);
    // A Mount that fails part-way removes the links it made, so that its
    // retry links every file again whatever the host's files can tell. A
    // file still linked to the same source file (its removal failed) counts
    // as linked; a name held by another file still fails the link.
    std::vector<std::string> linked;
    FileSystem relinking = config.fileSystem;
    relinking.link = [files = config.fileSystem, &linked](const std::string& from,
                                                          const std::string& to) {
      const Status ls = files.link(from, to);
      if (ls.ok()) {
        linked.push_back(to);
        return ls;
      }
      const std::optional<bool> same = SameFile(files, from, to);
      if (same == true) return Status();
      if (!same.has_value() && PathExists(files, to).ok()) {
        return Status(ls.code(),
                      fmt::format("KVStore::Mount cannot tell whether {}, which exists, is {}: "
                                  "the file system's files do not say which file they are; {}",
                                  to, from, ls.Message()));
      }
      return ls;
    };
    s = fs.ok() ? CloneDirectory(relinking, source, config.kvstorePath) : fs;
    if (!s.ok()) {
      for (auto it = linked.rbegin(); it != linked.rend(); ++it) {
        const Status rs = config.fileSystem.RemoveAll(*it, true);
        if (!rs.ok()) {
          undone = false;
          logger->Log(kLogWarn, "KVStore::Mount name:{} could not remove {} it linked: {}", name,
                      *it, rs.String());
        }
      }
    }
  }
  state.store(s.ok() ? State::Mounted : undone ? before : State::Initializing);
  logger->Log(kLogInfo, "KVStore::Mount completed name:{} status:{}", name, s.String());
  return s;
}

Status KVStore::CheckMountSource(const FileSystem& fs, const Larch::KVStoreMountConfig& m,
                                 uint16_t vbid) {
  // Other faults of the source are left to Mount, which reports them in its
  // own order.
  if (m.Source != Larch::KVStoreMountConfig::SourceType::Local || m.MountPaths.size() != 1) {
    return Status();
  }
  const std::string& path = m.MountPaths[0];
  auto [marked, ms] = HoldsCloningMark(fs, path);
  if (!ms.ok()) return ms;
  if (marked) {
    return Status(Status::Invalid, "Expected a kvstore directory in given mount path: " + path +
                                       " is a clone that did not complete");
  }
  auto [stores, s] = FindEntriesNamed(path, KVStoreDirName(vbid));
  if (!s.ok()) return Status();
  for (const std::string& store : stores) {
    const std::string revision = FindCloneWorkingRevision(store);
    if (!revision.empty()) {
      return Status(Status::Invalid, "Expected a rev directory in given mount path: " + revision +
                                         " is a clone that did not complete");
    }
  }
  return Status();
}

void KVStore::stopBackgroundWork() {
  if (config.GetThreadPool() != nullptr) {
    TaskGroupId group;
    group.value = config.GetTaskGroupId();
    config.GetThreadPool()->CancelGroup(group);
  }
  for (LSMTree* t : {keyTree.get(), seqTree.get(), localTree.get()}) {
    if (t != nullptr) t->StopBackgroundWork(BackgroundWorkKind::All, true);
  }
}

void KVStore::Pause() {
  std::lock_guard<std::mutex> g(stateMutex);
  HD_EXPECTS(state == State::Opened);
  for (LSMTree* t : {keyTree.get(), seqTree.get(), localTree.get()}) {
    t->StopBackgroundWork(BackgroundWorkKind::All, false);
  }
  // A table whose last reader lets go while paused keeps its file until
  // Resume. Departure: removed at once, it would be a change that Resume
  // refuses.
  fileRemover.Hold();
  fileRemoverWg.Deactivate();
  fileRemoverWg.Wait();
  state.store(State::Paused);
}

void KVStore::Resume() {
  std::lock_guard<std::mutex> g(stateMutex);
  HD_EXPECTS(!fileRemoverWg.IsActive());
  fileRemoverWg.Activate();
  fileRemover.Release();
  for (LSMTree* t : {keyTree.get(), seqTree.get(), localTree.get()}) {
    t->ResumeBackgroundWork(BackgroundWorkKind::All);
  }
  state.store(State::Opened);
}

void KVStore::Shutdown(bool createCheckpoint, WAL* wal) {
  std::lock_guard<std::mutex> g(shutdownMutex);
  State was = state.load();
  if (was == State::Initializing) {
    state.store(State::ShutDown);
    return;
  }
  if (was == State::Paused) {
    Resume();
    HD_EXPECTS(state != State::Paused);
    was = State::Opened;
  }
  if (was == State::ShutDown) return;
  stopBackgroundWork();
  state.store(State::ShutDown);
  StopFusionUploader();
  if (wal != nullptr && createCheckpoint && was == State::Opened) {
    Status s;
    try {
      s = Flush(wal, FlushMode::Sync, BlockingMode::BlockingOnShutdown);
    } catch (const std::bad_alloc&) {
      // The WAL still holds what the checkpoint would have saved; a
      // shutdown that throws ends a host that closes from a destructor.
      s = Status::WithoutMessage(Status::RetryLater);
    }
    if (!s.ok()) {
      logger->Log(kLogWarn, "{}: Checkpoint creation on Shutdown failed with error:{}", name,
                  s.String());
    }
  }
  storeLock.Release();
  if (lockFile != nullptr) {
    lockFile->Unlock();
    lockFile.reset();
  }
  logger->Log(kLogInfo, "KVStore::Shutdown");
}

Status KVStore::Destroy(const std::string& path, const FileSystem& fs) {
  const std::string keyDir = PathJoin({path, "keyIndex"});
  const std::string configPath = PathJoin({keyDir, "config.json"});
  auto failed = [](const char* what, const std::string& p, const Status& s) {
    return Status(s.code(),
                  std::string("KVStore::Destroy ") + what + p + " failed: " + s.Message());
  };
  if (PathExists(fs, configPath).ok()) {
    Status s = fs.rename(configPath, PathJoin({keyDir, kDestroyedKeyConfigFile}));
    if (!s.ok()) return failed("rename ", configPath, s);
  }
  std::unique_ptr<Directory> dir = fs.directoryConstructor(keyDir);
  Status s = dir->Open(DirectoryMode::Create);
  if (!s.ok()) return failed("directory open ", keyDir, s);
  s = dir->Sync();
  if (!s.ok()) return failed("directory fsync ", keyDir, s);
  return Status();
}

bool KVStore::IsKVStoreDir(const std::string& path) { return larch::IsKVStoreDir(path); }

void KVStore::makeSnapshot() {
  std::lock_guard<std::mutex> g(snapshotMutex);
  auto snap = std::make_shared<KVStoreSnapshot>();
  snap->store = this;
  snap->localSnapshot = localTree->NewSnapshot();
  snap->seqSnapshot = seqTree->NewSnapshot();
  snap->keySnapshot = keyTree->NewSnapshot();
  snap->historyEnabledSeqno = historyEnabledSeqno.load();
  currentSnapshot = std::move(snap);
}

void KVStore::UpdateSnapshot() {
  std::lock_guard<std::mutex> g(writeMutex);
  makeSnapshot();
}

std::shared_ptr<KVStoreSnapshot> KVStore::GetSnapshot() const {
  std::lock_guard<std::mutex> g(snapshotMutex);
  if (currentSnapshot == nullptr) throw std::logic_error(name + " snapshot cannot be null");
  return currentSnapshot;
}

void KVStore::updateReplayOffset() {
  const uint64_t version = config.GetInitCheckpointVersion();
  const WALOffset key = keyTree->GetPersistedWALOffset(version);
  const WALOffset seq = seqTree->GetPersistedWALOffset(version);
  const WALOffset local = localTree->GetPersistedWALOffset(version);
  const WALOffset none{};
  WALOffset result;
  if (key == none && seq == none && local == none) {
    result = initWALOffset;
  } else {
    // Trees aligned at Open report all or none; a {0, 0} among others means
    // that tree has nothing to replay and is passed over.
    bool found = false;
    for (const WALOffset& o : {key, seq, local}) {
      if (o == none) continue;
      if (!found || o < result) result = o;
      found = true;
    }
  }
  std::lock_guard<std::mutex> g(replayOffsetMutex);
  replayOffset = result;
}

WALOffset KVStore::GetReplayOffset() const {
  std::lock_guard<std::mutex> g(replayOffsetMutex);
  return replayOffset;
}

KVStoreStats KVStore::GetStats() {
  KVStoreStats out;
  out.NGets = nGets.load();
  out.NSets = writeStats.NSets.load();
  out.NInserts = writeStats.NInserts.load();
  out.NDeletes = writeStats.NDeletes.load();
  out.NDocTransforms = writeStats.NDocTransforms.load();
  out.NCommitBatches = writeStats.NCommitBatches.load();
  out.NMemoryOptimisedCommitBatches = writeStats.NMemoryOptimisedCommitBatches.load();
  out.NFlushes = flushStats.NFlushes.load();
  out.NumNormalFlushes = flushStats.NumNormalFlushes.load();
  out.NumSyncFlushes = flushStats.NumSyncFlushes.load();
  out.NumPersistentFlushes = flushStats.NumPersistentFlushes.load();
  out.BytesIncoming = writeStats.BytesIncoming.load();
  out.BytesOutgoing = bytesOutgoing.load();
  out.IteratorMemUsed = iteratorMemUsed.load();
  backupManager->GetStats(out.BackupStats);
  out.FusionFSStats = GetFusionFSStats();
  {
    std::lock_guard<std::mutex> g(statsMutex);
    out.SetReader = readStats;
  }
  uint64_t extraDiskBytes = mountFileBytes;
  if (keyTree != nullptr) {
    keyTree->GetStats(out.keyStats);
    seqTree->GetStats(out.seqStats);
    localTree->GetStats(out.localStats);
    for (const LSMTree* t : {keyTree.get(), seqTree.get(), localTree.get()}) {
      extraDiskBytes += t->GetConfigFileSize();
    }
  }
  out.FillFromTrees(extraDiskBytes,
                    static_cast<uint64_t>(std::max<int64_t>(0, trackedBytes->load())));
  return out;
}

}  // namespace larch
