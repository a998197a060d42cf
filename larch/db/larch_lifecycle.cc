// The engine's life: Open, Close, Pause, Resume and the heartbeat.

#include <array>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>

#include "db/config_json.h"
#include "db/dir_util.h"
#include "db/larch_impl.h"
#include "platform/fork_generation.h"
#include "platform/thread.h"
#include "statistics/file_stats.h"
#include "statistics/histogram_stats.h"
#include "statistics/larch_stats.h"
#include "util/block_cache.h"
#include "util/default_file_system.h"
#include "util/encryption/encryption_manager.h"
#include "util/execution_env.h"
#include "util/file_with_stats.h"
#include "util/thread_pool.h"
#include "util/utils.h"
#include "wal/wal.h"

namespace larch {
namespace {

// How many admitted calls this thread is inside, of any engine: a call that
// a host callback makes from within one must not wait for a drain that may
// wait for the call around it.
thread_local int admittedDepth = 0;

// How deep this thread is inside each engine's admitted calls and reads
// with host callbacks (see ReadScope). Counted per engine: a Close or Pause
// of engine B from a callback of engine A goes ahead, as B's drain does not
// wait for A's call; one of A's own would, and is refused.
class EngineDepths {
 public:
  enum Kind { kAdmitted = 0, kRead = 1 };

  void Enter(const void* engine, Kind kind) {
    Entry* free = nullptr;
    for (Entry& e : entries) {
      if (e.engine == engine) {
        ++e.depth[kind];
        return;
      }
      if (free == nullptr && e.engine == nullptr) free = &e;
    }
    if (free == nullptr) {
      ++overflow[kind];
      return;
    }
    free->engine = engine;
    ++free->depth[kind];
  }

  void Leave(const void* engine, Kind kind) {
    for (Entry& e : entries) {
      if (e.engine == engine && e.depth[kind] > 0) {
        if (--e.depth[kind] == 0 && e.depth[1 - kind] == 0) e.engine = nullptr;
        return;
      }
    }
    --overflow[kind];
  }

  int Depth(const void* engine, Kind kind) const {
    int depth = overflow[kind];
    for (const Entry& e : entries) {
      if (e.engine == engine) depth += e.depth[kind];
    }
    return depth;
  }

 private:
  struct Entry {
    const void* engine = nullptr;
    int depth[2] = {0, 0};
  };
  // Few engines nest on one thread; past these, what enters counts for
  // every engine, as one count shared by all engines would. No allocation,
  // so admitting a call never fails.
  std::array<Entry, 8> entries{};
  int overflow[2] = {0, 0};
};

thread_local EngineDepths engineDepths;

// How often a Close waiting for stores still held says which they are.
constexpr std::chrono::milliseconds kCloseWaitReportInterval(5000);

std::string StatsText(const LarchStats& stats) {
  std::ostringstream os;
  os << stats;
  return os.str();
}

}  // namespace

uint64_t Larch::Impl::ForkGeneration() { return hd::ForkGeneration(); }

bool Larch::Impl::InForkedChild() const { return ForkGeneration() != ownerForkGeneration; }

Status Larch::Impl::ForkedChildRefusal(const char* operation) {
  return Status(Status::Invalid,
                std::string(operation) +
                    " refused in a forked child: the engine belongs to the process that opened it");
}

Status Larch::Impl::Open() {
  // A throwing key provider, host hook or file-system call (a path the
  // system cannot take) is answered as a Status, and the open undone: the
  // engine is closed and its directory unlocked.
  try {
    std::optional<EncryptionManager::PassOnLookupFailures> passOn;
    if (encryptionMgr != nullptr) passOn.emplace(*encryptionMgr);
    return openOrUndo();
  } catch (...) {
    return CurrentExceptionStatus();
  }
}

Status Larch::Impl::openOrUndo() {
  if (InForkedChild()) {
    // A child's open would share the directory's lock with its parent's
    // engine, and with it the parent's files.
    if (opened) return ForkedChildRefusal("Open");
    ownerForkGeneration = ForkGeneration();
  }
  if (opened) return Status(Status::Invalid, "Database is already open");
  // Every file is named by this absolute path while the engine is open, so
  // that a host's chdir() moves none of them: the log's checks and cuts and
  // new stores stay in the directory that was opened.
  if (!config.Path.empty()) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(config.Path, ec);
    if (!ec) config.Path = absolute.string();
  }
  // Each Open builds on the file system the host configured, so its hook
  // changes each file once however often the engine is opened.
  config.FileSystem = hostFileSystem;
  if (config.FileSystem.IsUninitialized()) {
    config.FileSystem = config.ReadOnly ? ReadOnlyFileSystem() : DefaultFileSystem();
  }
  if (config.EnableFileHistograms) {
    config.FileSystem = FileSystemWithHistogram(config.FileSystem, &engineStats->GetFileShards());
  }
  if (config.EnableKeyPrefixMode && config.EnableUpdateStatusForSet) {
    return Status(Status::Invalid, "Cannot set EnableUpdateStatusForSet in key prefix mode");
  }
  if (config.FSHook) {
    config.FSHook(config.FileSystem);
    if (config.FileSystem.IsUninitialized()) {
      return Status(Status::Invalid, "FSHook returned an uninitialized FS");
    }
  }
  // A host's file system may throw on any thread, inside a call or in
  // background work: each throw fails only the operation that made it.
  config.FileSystem = AnsweringThrows(config.FileSystem);
  if (!config.EnableAutoCheckpointing && config.EnableWAL) {
    return Status(Status::Invalid,
                  "EnableAutoCheckpointing cannot be disabled while the WAL is enabled");
  }
  if (config.LSMNumMemtables == 0) {
    return Status(Status::Invalid, "LSMNumMemtables must be at least 1");
  }
  // Every write and replay calls it: refused here, before anything is
  // written, rather than thrown as std::bad_function_call.
  if (!config.GetSeqnoFromMeta) {
    return Status(Status::Invalid,
                  "GetSeqnoFromMeta must be set: the engine reads every document's seqno "
                  "through it");
  }
  if (Status s = CheckSettings(config); !s.ok()) return s;
  if (encryptionMgr != nullptr) {
    // The key the lookup answered for the empty id at construction.
    Status s = EncryptionManager::CheckHostKey(encryptionMgr->GetCurrentKey());
    if (!s.ok()) return s;
  }

  WALConfig walConfig;
  walConfig.ReadOnly = config.ReadOnly;
  walConfig.Path = PathJoin({config.Path, "wal"});
  walConfig.FileSystem = config.FileSystem;
  walConfig.WALBufferSize = config.WALBufferSize;
  walConfig.WALSegmentSize = config.WALSegmentSize;
  walConfig.WALNumIORetries = static_cast<uint32_t>(config.WALNumIORetries);
  walConfig.EnableAdaptiveBufferSize = config.EnableAdaptiveWALBuffer;
  walConfig.EnableDirectIOWrite = config.EnableDirectIOWrite;
  walConfig.EnableWALPreallocation = config.EnableWALPreallocation;
  walConfig.Logger = config.HostLogger;
  walConfig.LogLevel = config.LogLevel;
  walConfig.LoggerName = config.InstanceName;
  walConfig.EnableGroupCommit = config.EnableGroupCommit;
  walConfig.GroupCommitMaxSyncWaitDuration = config.GroupCommitMaxSyncWaitDuration;
  walConfig.GroupCommitMaxTransactionCount = config.GroupCommitMaxTransactionCount;
  walConfig.EncryptionMgr = encryptionMgr;
  {
    // Nothing can have been logged in a directory that holds no store yet.
    const KVStoreDirListing stores = ListKVStoreDirs(config.Path);
    walConfig.StartUnmadeFirstSegment =
        stores.status.code() == Status::NotFound || (stores.status.ok() && stores.valid.empty());
  }
  logConfig = walConfig;
  publishWAL(nullptr);
  if (config.EnableWAL && !(config.UseStableCheckpoint && config.ReadOnly)) {
    ownedWal = std::make_unique<WAL>(walConfig);
    wal = ownedWal.get();
  }

  dbDir = config.FileSystem.directoryConstructor(config.Path);
  opened = true;
  openAttempted.store(true);
  // No checkpoint at the close of a failed open; restored on success.
  const bool shutdownCheckpoint = config.EnableShutdownCheckpoint;
  config.EnableShutdownCheckpoint = false;
  Status s;
  try {
    s = openEngine();
  } catch (...) {
    s = CurrentExceptionStatus();
  }
  if (!s.ok()) {
    // Undo what this attempt built, so the host can correct the directory
    // and open again.
    Close();
    publishWAL(nullptr);
    ownedWal.reset();
    wal = nullptr;
    dbDir.reset();
  }
  config.EnableShutdownCheckpoint = shutdownCheckpoint;
  {
    std::lock_guard<std::mutex> lock(callGateMutex);
    serving = s.ok();
  }
  return s;
}

Status Larch::Impl::openEngine() {
  // A clone killed before its rename holds part of its source at most: it
  // is refused before anything is written, so it never opens as an engine
  // without the rest and gets no lock, log or store directory of its own.
  auto [unfinished, us] = UnfinishedCloneReason(config.FileSystem, config.Path);
  if (!us.ok()) return us;
  if (!unfinished.empty()) {
    return Status(Status::Invalid, "Larch directory " + config.Path +
                                       " is a clone that did not complete: " + unfinished);
  }
  Status s = dbDir->Open(config.ReadOnly ? DirectoryMode::ReadOnly : DirectoryMode::Create);
  if (!s.ok()) return s;
  if (!config.ReadOnly) {
    // Two engines writing one directory lose each other's acknowledged
    // writes through the shared log: the second is refused before it
    // writes anything.
    const std::string lockPath = PathJoin({config.Path, kEngineLockFile});
    auto [ls, locked] = dirLock.TryAcquire(config.FileSystem, lockPath, true);
    if (!ls.ok()) return ls;
    if (!locked) {
      return Status(Status::IOError, "Larch directory " + config.Path +
                                         " is in use by another engine: " + lockPath +
                                         " is locked");
    }
    const bool fusion = isFusionConfigured();
    std::shared_ptr<ThreadPool> pool = ThreadPool::GetOrCreate(
        config.NumFlushers, config.NumCompactors, fusion ? config.NumFusionUploaders : 0,
        fusion ? config.NumFusionMigrators : 0);
    groupId = pool->NewGroupId();
    std::unique_lock<std::shared_mutex> lock(stateMutex);
    threadPool = std::move(pool);
  }
  s = PersistConfig(config, *dbDir);
  if (!s.ok()) return s;
  {
    std::unique_ptr<File> file =
        config.FileSystem.fileConstructor(PathJoin({config.Path, kConfigFileName}));
    uint64_t size = 0;
    s = file->GetSize(size);
    if (s.code() == Status::NotFound) {
      size = 0;
    } else if (!s.ok()) {
      return s;
    }
    configFileSize = size;
  }
  logger->Log(kLogInfo, "Recovering with CurrentEncryptionKeyID:{} Config:{}",
              encryptionMgr->GetCurrentKeyId(), config.ToString());
  if (wal != nullptr) {
    s = wal->Open();
    if (!s.ok()) return s;
  }
  s = checkStatus(recovery());
  if (!s.ok()) return s;
  adjustMemoryLimits(GetResourceUsage(), false);
  if (!config.ReadOnly) {
    heartBeatWg.Activate();
    scheduleHeartbeat();
  }
  SetExpiryPurgerInterval(config.KVStorePurgerInterval, true);
  SetExpiryPurgerNumActiveThreadsLimit(config.ActivePurgersLimit);
  publishWAL(wal);
  return Status();
}

void Larch::Impl::publishWAL(WAL* log) {
  std::unique_lock<std::shared_mutex> lock(stateMutex);
  statsWal = log;
}

Larch::Impl::ReadScope::ReadScope(const Impl& engine) : engine(&engine) {
  engineDepths.Enter(&engine, EngineDepths::kRead);
}

Larch::Impl::ReadScope::~ReadScope() { engineDepths.Leave(engine, EngineDepths::kRead); }

Larch::Impl::CallPass::~CallPass() {
  if (impl == nullptr) return;
  --admittedDepth;
  engineDepths.Leave(impl, EngineDepths::kAdmitted);
  std::lock_guard<std::mutex> lock(impl->callGateMutex);
  if (--impl->callsRunning == 0) impl->callGateCv.notify_all();
}

Larch::Impl::CallPass Larch::Impl::Admit(const char* operation, bool answersItself) {
  if (InForkedChild()) return CallPass(nullptr, ForkedChildRefusal(operation));
  const auto notOpen = [operation] {
    return Status(Status::Invalid,
                  std::string(operation) + " can only be called on an opened larch instance");
  };
  std::unique_lock<std::mutex> lock(callGateMutex);
  // Nothing is admitted once Close has begun: a write then would make a new
  // store that nothing shuts down, and Close would wait for it for ever.
  if (closing) return CallPass(nullptr, notOpen());
  if (admittedDepth == 0) callGateCv.wait(lock, [this] { return !draining; });
  if (serving) {
    ++callsRunning;
    ++admittedDepth;
    engineDepths.Enter(this, EngineDepths::kAdmitted);
    return CallPass(this, Status());
  }
  if (answersItself && wal == nullptr) return CallPass(nullptr, Status());
  return CallPass(nullptr, notOpen());
}

void Larch::Impl::drainCalls(std::unique_lock<std::mutex>& lock) {
  draining = true;
  callGateCv.wait(lock, [this] { return callsRunning == 0; });
  draining = false;
  callGateCv.notify_all();
}

Status Larch::Impl::CallbackRefusal(const char* operation) {
  return Status(Status::Invalid, std::string(operation) +
                                     " cannot be called from within a callback of a running call");
}

Status Larch::Impl::OwnThreadRefusal(const char* operation) {
  return Status(Status::Invalid,
                std::string(operation) + " cannot be called on a thread of the engine library");
}

Status Larch::Impl::ClosingRefusal(const char* operation) {
  return Status(Status::Invalid, std::string(operation) + " refused: Close is in progress");
}

void Larch::Impl::endPauseOrResume() {
  std::lock_guard<std::mutex> lock(callGateMutex);
  pausingOrResuming = false;
  callGateCv.notify_all();
}

Status Larch::Impl::Close() {
  // The child has none of the parent's threads to wait for, and its
  // flushes and checkpoints would write into the parent's live files.
  if (InForkedChild()) return ForkedChildRefusal("Close");
  // Close waits for the pool's tasks and may end the pool: on one of its
  // threads (a host callback there) it would wait for itself.
  if (hd::OnCreatedThread()) return OwnThreadRefusal("Close");
  {
    std::unique_lock<std::mutex> lock(callGateMutex);
    // A second Close beside the first would shut the same stores down twice.
    if (closing) return ClosingRefusal("Close");
    // From a host callback of an admitted call, or of a read holding its
    // store, Close would wait for the call around it for ever. A failed
    // Open cleans up through Close and serves nothing yet.
    if (serving && (engineDepths.Depth(this, EngineDepths::kAdmitted) > 0 ||
                    engineDepths.Depth(this, EngineDepths::kRead) > 0)) {
      return CallbackRefusal("Close");
    }
    // A Pause or Resume still stopping or restarting the stores would meet
    // stores that Close shuts down.
    callGateCv.wait(lock, [this] { return !pausingOrResuming; });
    if (closing) return ClosingRefusal("Close");
    closing = true;
    closingThread = std::this_thread::get_id();
    if (opened) {
      serving = false;
      drainCalls(lock);
    }
  }
  // Two Closes overlapped at the end, both releasing the pool: `closing`
  // stays set until this Close touches nothing more.
  CloseEnd end{this};
  Status closed;
  if (opened) {
    logger->Log(kLogInfo, "Closing larch db (thread pool refcount {})",
                static_cast<int64_t>(threadPool.use_count()));
    stopHeartbeat();
    if (threadPool != nullptr) threadPool->CancelGroup(groupId);
    // A refused batch whose cut failed is still in the log: cut it as every
    // later call does, and answer its failure, never OK over a log that
    // would bring the batch back at the next Open.
    if (wal != nullptr && wal->IsFatal()) {
      closed = wal->Sync();
      if (!closed.ok()) {
        logger->Log(kLogError, "Close could not cut a refused transaction from the log: {}",
                    closed.String());
      }
    }
    {
      // The stores' shutdown checkpoints log under their locks.
      const LogDeferral deferral;
      tryBackup(true);
      kvstoreSet->ShutdownAll(config.EnableShutdownCheckpoint, wal);
    }
    // Snapshots and iterators the host still holds keep their stores; the
    // engine's state they point into must outlive them. Close says every
    // interval which stores are still held.
    while (!kvstoreShutdownWg.WaitFor(kCloseWaitReportInterval)) reportHeldKVStores();
    dirLock.Release();
    opened = false;
    logger->Log(kLogInfo, "Completed closing larch db");
  }
  std::shared_ptr<ThreadPool> released;
  {
    std::unique_lock<std::shared_mutex> lock(stateMutex);
    released = std::move(threadPool);
  }
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  released.reset();
  return closed;
}

bool Larch::Impl::MustCloseElsewhere() {
  if (hd::OnCreatedThread()) return true;
  // Inside a call or read of this engine whatever its state: a Close on
  // another thread may be waiting for that very call.
  if (engineDepths.Depth(this, EngineDepths::kAdmitted) > 0 ||
      engineDepths.Depth(this, EngineDepths::kRead) > 0) {
    return true;
  }
  std::lock_guard<std::mutex> lock(callGateMutex);
  return closing && closingThread == std::this_thread::get_id();
}

void Larch::Impl::DestroyElsewhere(std::unique_ptr<Impl> impl) {
  impl->logger->Log(kLogWarn,
                    "Larch destroyed from within one of its own calls or threads: it is closed "
                    "and freed on a thread of its own once what runs there has returned");
  Impl* const engine = impl.release();
  try {
    // Not a library thread: its Close may wait for the pool.
    std::thread([engine] { delete engine; }).detach();
  } catch (...) {
    // Freeing it here would free it under the running call.
    engine->logger->Log(kLogCritical,
                        "Larch destroyed from within one of its own calls or threads: no thread "
                        "could be started to close it; it stays open until the process ends");
  }
}

void Larch::Impl::closeForDestruction() {
  const auto closingElsewhere = [this] {
    return closing && closingThread != std::this_thread::get_id();
  };
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(callGateMutex);
      // A destructor waits for another thread's Close: going on beside it
      // would free the members that Close still uses.
      for (bool first = true; closingElsewhere(); first = false) {
        if (!first && callGateCv.wait_for(lock, kCloseWaitReportInterval,
                                          [&] { return !closingElsewhere(); })) {
          break;
        }
        lock.unlock();
        logger->Log(kLogWarn, "Larch destruction waits for the Close running on another thread");
        lock.lock();
      }
    }
    const Status s = Close();
    // A Close that closed answers a failure only for the log's cut, which
    // it logged.
    if (s.ok() || !opened) return;
    std::unique_lock<std::mutex> lock(callGateMutex);
    if (closingElsewhere()) continue;
    lock.unlock();
    logger->Log(kLogCritical, "Larch destruction could not close the engine: {}", s.Message());
    return;
  }
}

void Larch::Impl::endClose() {
  std::lock_guard<std::mutex> lock(callGateMutex);
  closing = false;
  callGateCv.notify_all();
}

void Larch::Impl::reportHeldKVStores() {
  std::vector<std::weak_ptr<KVStore>> made;
  {
    std::lock_guard<std::mutex> lock(madeStoresMutex);
    made = madeStores;
  }
  for (const std::weak_ptr<KVStore>& weak : made) {
    const std::shared_ptr<KVStore> store = weak.lock();
    if (store == nullptr) continue;
    logger->Log(kLogWarn,
                "Close waits for KVStore kvID:{} revision:{}: {} snapshots and {} iterators "
                "still live",
                store->GetVBID(), store->GetRevision(), store->GetNumLiveSnapshots(),
                store->GetNumLiveIterators());
  }
}

Status Larch::Impl::Pause() {
  if (InForkedChild()) return ForkedChildRefusal("Pause");
  // Its stores' Pause waits for their tasks on the pool.
  if (hd::OnCreatedThread()) return OwnThreadRefusal("Pause");
  // Its drain waits for every admitted call of this engine, the one running
  // the host's callback too.
  if (engineDepths.Depth(this, EngineDepths::kAdmitted) > 0) return CallbackRefusal("Pause");
  {
    std::lock_guard<std::mutex> lock(callGateMutex);
    // A Pause beside a Close would pause stores that Close shuts down.
    if (closing) return ClosingRefusal("Pause");
    if (!opened) {
      return Status(Status::Invalid, "Pause can only called on an opened larch instance");
    }
    if (readOnly.load() || pausingOrResuming) {
      return Status(Status::ReadOnly, "Pause unsupported in read only mode");
    }
    pausingOrResuming = true;
  }
  PauseOrResumeEnd end{this};
  logger->Log(kLogInfo, "{}:Pausing all background work and switching to ReadOnly mode",
              config.InstanceName);
  readOnly.store(true);
  {
    // Calls already past their read-only check would write after the
    // statistics are taken, and Resume would refuse for good.
    std::unique_lock<std::mutex> lock(callGateMutex);
    drainCalls(lock);
  }
  // The engine's own work changes files too: a heartbeat pass that began
  // before the engine turned read-only, and the flushes and checkpoints it
  // or a drained call queued, end before the stores stop theirs, and no
  // heartbeat runs until Resume. Departure: left running, they would change
  // files after Pause returns, and Resume would refuse writes the host
  // never made.
  stopHeartbeat();
  flushWg.Wait();
  for (const auto& store : kvstoreSet->GetKVStoreList()) store->Pause();
  std::unique_lock<std::shared_mutex> figures(pausedFiguresMutex);
  pausedLarchStatsPtr = std::make_unique<LarchStats>();
  engineStats->GetStats(*pausedLarchStatsPtr, 0);
  pausedLarchFileStatsPtr = std::make_unique<LarchFileStats>();
  engineStats->GetFileStats(*pausedLarchFileStatsPtr);
  ownWritesMoved = {};
  return Status();
}

Larch::Impl::PauseFigures Larch::Impl::figuresOf(const LarchStats& s, const LarchFileStats& f) {
  return {s.NumKVStores, s.ActiveDiskUsage, s.TotalDiskUsage, s.BytesIncoming,
          s.NWriteBytes, s.NTablesCreated,  s.NTablesDeleted, f.WriteBytes.load()};
}

Larch::Impl::PauseFigures Larch::Impl::takePauseFigures() {
  LarchStats stats;
  engineStats->GetStats(stats, 0);
  LarchFileStats files;
  engineStats->GetFileStats(files);
  return figuresOf(stats, files);
}

// A clone or a backup that the paused engine takes writes files of its own;
// Resume refuses only the writes the engine did not take.
Larch::Impl::OwnWritesScope::OwnWritesScope(Impl& e) : engine(e), lock(e.pausedFiguresMutex) {
  std::lock_guard<std::mutex> g(engine.ownWritesMutex);
  if (engine.pausedLarchStatsPtr == nullptr) return;
  counted = true;
  if (engine.ownWritesRunning++ == 0) engine.ownWritesStart = engine.takePauseFigures();
}

Larch::Impl::OwnWritesScope::~OwnWritesScope() {
  if (!counted) return;
  std::lock_guard<std::mutex> g(engine.ownWritesMutex);
  if (--engine.ownWritesRunning > 0) return;
  try {
    const PauseFigures now = engine.takePauseFigures();
    // Unsigned: a figure that fell moves by its wrapped difference, which
    // the sum in Resume undoes.
    for (size_t i = 0; i < now.size(); ++i) {
      engine.ownWritesMoved[i] += now[i] - engine.ownWritesStart[i];
    }
  } catch (...) {
    // Without the figures Resume compares as if the call wrote nothing of
    // its own; a destructor must not throw.
  }
}

Status Larch::Impl::Resume() {
  if (InForkedChild()) return ForkedChildRefusal("Resume");
  // It waits for a running clone or backup, which may be the call whose
  // host callback this is.
  if (engineDepths.Depth(this, EngineDepths::kAdmitted) > 0) return CallbackRefusal("Resume");
  {
    std::lock_guard<std::mutex> lock(callGateMutex);
    if (closing) return ClosingRefusal("Resume");
    // Answered as a Status: the interface announces no exception. A Pause
    // still pausing has not paused yet.
    if (pausingOrResuming || !pausedLarchStatsPtr || !pausedLarchFileStatsPtr) {
      return Status(Status::Invalid, "Resume can only be called on a paused larch instance");
    }
    pausingOrResuming = true;
  }
  PauseOrResumeEnd end{this};
  std::unique_lock<std::shared_mutex> figures(pausedFiguresMutex);
  auto now = std::make_unique<LarchStats>();
  engineStats->GetStats(*now, 0);
  auto nowFiles = std::make_unique<LarchFileStats>();
  engineStats->GetFileStats(*nowFiles);
  const LarchStats& old = *pausedLarchStatsPtr;
  PauseFigures expected = figuresOf(old, *pausedLarchFileStatsPtr);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] += ownWritesMoved[i];
  const bool same = figuresOf(*now, *nowFiles) == expected;
  if (!same) {
    logger->Log(kLogCritical, "Expected no writes between Larch pause and resume");
    logger->Log(kLogCritical, "Old LarchStats:{} New LarchStats:{}", StatsText(old),
                StatsText(*now));
    logger->Log(kLogCritical,
                "Old LarchFileStats.TotalBytesWritten:{} New LarchFileStats.TotalBytesWritten:{}",
                pausedLarchFileStatsPtr->WriteBytes.load(), nowFiles->WriteBytes.load());
    // The next Resume compares against these figures, so that the engine
    // resumes once the writes have stopped.
    pausedLarchStatsPtr = std::move(now);
    pausedLarchFileStatsPtr = std::move(nowFiles);
    ownWritesMoved = {};
    return Status(Status::Invalid, "Expected no writes between Larch pause and resume");
  }
  pausedLarchStatsPtr.reset();
  pausedLarchFileStatsPtr.reset();
  figures.unlock();
  logger->Log(kLogInfo, "{}:Resuming and switching to configured ReadOnly mode:{}",
              config.InstanceName, config.ReadOnly);
  readOnly.store(config.ReadOnly);
  for (const auto& store : kvstoreSet->GetKVStoreList()) store->Resume();
  if (!config.ReadOnly && opened) {
    heartBeatWg.Activate();
    scheduleHeartbeat();
  }
  return Status();
}

void Larch::Impl::scheduleHeartbeat() {
  if (threadPool == nullptr) return;
  Task task;
  task.env = config.ExecutionEnv;
  task.run = [this] { heartbeatCallback(); };
  task.waitGroup = &heartBeatWg;
  auto [handle, queued] = threadPool->Schedule(ThreadPool::WorkerType::Flusher, task, groupId,
                                               std::chrono::milliseconds(config.HeartbeatInterval));
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  TaskHandle previous;
  {
    std::lock_guard<std::mutex> lock(heartbeatMutex);
    heartbeatTask.Cancel();
    previous = std::move(heartbeatTask);
    // Queued just before stopHeartbeat deactivated the group, and after it
    // cancelled the armed one: cancelled here, so that its wait ends now.
    if (queued && !heartBeatWg.IsActive()) handle.Cancel();
    if (queued) heartbeatTask = std::move(handle);
  }
}

void Larch::Impl::stopHeartbeat() {
  heartBeatWg.Deactivate();
  {
    std::lock_guard<std::mutex> lock(heartbeatMutex);
    heartbeatTask.Cancel();
  }
  heartBeatWg.Wait();
}

void Larch::Impl::heartbeatCallback() {
  if (readOnly.load()) return;
  // A throw of one pass (exhausted memory, a host file system) is logged,
  // and the next pass is scheduled all the same: the periodic flushes,
  // checkpoints and clean-ups go on.
  try {
    (void)tryWriteCacheFlush(BlockingMode::TryAsync, KVStore::FlushMode::Persistent);
    ProcessPendingKVStoreCleanup();
    engineStats->RefreshPeriodic();
    tryEvictBloomFilters();
    blockCache->HeartbeatTrim();
    tryBackup(false);
  } catch (...) {
    logger->Log(kLogError, "Heartbeat failed: {}", CurrentExceptionStatus().String());
  }
  try {
    scheduleHeartbeat();
  } catch (...) {
    logger->Log(kLogCritical, "Heartbeat not scheduled again: {}",
                CurrentExceptionStatus().String());
  }
}

void Larch::Impl::tryBackup(bool force) {
  for (const auto& store : kvstoreSet->GetKVStoreList()) {
    if (!store->IsBackupEnabled() || !store->IsBackupDue(force)) continue;
    const auto start = std::chrono::steady_clock::now();
    const Status s = store->GenerateBackup();
    if (s.code() > Status::OkDocNotFound) {
      logger->Log(kLogWarn, "Failed to backup kvID:{} status:{}", store->GetVBID(), s.String());
    }
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    if (histograms != nullptr) histograms->BackupTime.addValueAndCount(uint64_t(us), 1);
  }
}

}  // namespace larch
