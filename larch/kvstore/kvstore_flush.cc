// The KV store's flush: the memtables of its three trees become tables in
// one step, with the WAL position and store state they cover, and, when
// asked or due, a state file or checkpoint of all three trees.

#include <fmt/format.h>

#include "kvstore/kvstore.h"
#include "statistics/histogram_stats.h"
#include "util/scope_utils.h"
#include "util/thread_pool.h"
#include "wal/wal.h"

namespace larch {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Status KVStore::Flush(WAL* wal, FlushMode mode, BlockingMode blocking) {
  return flushMemTables(wal, WALOffset{}, mode, blocking, {});
}

Status KVStore::FlushForRecovery(WALOffset offset, FlushMode mode, BlockingMode blocking) {
  return flushMemTables(nullptr, offset, mode, blocking, {});
}

bool KVStore::tryBeginFlush() {
  std::lock_guard<std::mutex> g(flushGateMutex);
  // A waiting caller goes first.
  if (flushInProgress.load() || flushGateServing != flushGateTickets) return false;
  ++flushGateTickets;
  ++flushGateServing;
  flushInProgress.store(true);
  flushCounted = config.flushWg != nullptr && config.flushWg->Add(1);
  return true;
}

void KVStore::beginFlush() {
  std::unique_lock<std::mutex> l(flushGateMutex);
  // Callers enter in arrival order, so a batch waiting for the gate is not
  // overtaken by flushes asked for after it.
  const uint64_t ticket = flushGateTickets++;
  flushGateCond.wait(l, [&] { return !flushInProgress.load() && flushGateServing == ticket; });
  ++flushGateServing;
  flushInProgress.store(true);
  flushCounted = config.flushWg != nullptr && config.flushWg->Add(1);
}

void KVStore::endFlush() {
  bool counted = false;
  {
    std::lock_guard<std::mutex> g(flushGateMutex);
    flushInProgress.store(false);
    std::swap(counted, flushCounted);
  }
  flushGateCond.notify_all();
  if (counted) config.flushWg->Add(-1);
}

bool KVStore::NeedsCheckpoint() {
  if (flushInProgress.load()) return false;
  std::lock_guard<std::mutex> w(writeMutex);
  return decideFlushMode(FlushMode::Normal) != FlushMode::Normal;
}

bool KVStore::HoldsMoreThanItsNewestCheckpoint() const {
  for (const LSMTree* t : {keyTree.get(), seqTree.get(), localTree.get()}) {
    if (t->HoldsMoreThanItsNewestCheckpoint()) return true;
  }
  return false;
}

Status KVStore::GetLastAsyncFlushStatus() const {
  std::lock_guard<std::mutex> g(asyncFlushMutex);
  return lastAsyncFlushStatus;
}

void KVStore::noteAsyncFlushResult(const Status& s) {
  std::lock_guard<std::mutex> g(asyncFlushMutex);
  lastAsyncFlushStatus = s;
  if (s.ok()) return;
  flushStats.NumFailedAsyncFlushes++;
  logger->Log(kLogError, "{}: queued flush failed: {}", name, s.String());
}

std::pair<Status, WALOffset> KVStore::getSyncedWALOffset(WAL* wal) {
  if (wal == nullptr) return {Status(), WALOffset{}};
  const WALOffset synced = wal->GetSyncOffset();
  const WALOffset replay = GetReplayOffset();
  if (synced < replay) {
    return {Status(Status::Invalid,
                   fmt::format("WAL offset must monotonically increase in the KVStore. sync "
                               "offset:{} restart offset:{}",
                               synced.String(), replay.String())),
            synced};
  }
  return {Status(), synced};
}

bool KVStore::IsCheckpointCreationDue() const {
  return NowMs() - lastCheckpointTime.load() >= config.config->CheckpointCreationInterval;
}

KVStore::FlushMode KVStore::decideFlushMode(FlushMode r) {
  const Larch::Config& c = *config.config;
  const auto fusionDue = [this] {
    return IsFusionUploader() && isFusionCheckpointDue() && !fusionCheckpointInProgress.load();
  };
  if (!c.EnableAutoCheckpointing || r == FlushMode::Persistent ||
      r == FlushMode::PersistentWithFusion) {
    return r == FlushMode::Persistent && fusionDue() ? FlushMode::PersistentWithFusion : r;
  }
  if (r == FlushMode::SyncDropCheckpoints) return r;
  // A sync its caller asked for (a rollback's, SyncKVStore's, Shutdown's,
  // an engine-wide Sync's) is that caller's durability: it waits for
  // whoever lists, clones or checkpoints the store. Only the policy's own
  // promotion of a Normal flush gives way to them.
  std::unique_lock<std::mutex> g(checkpointMutex, std::defer_lock);
  if (r == FlushMode::Sync) {
    g.lock();
  } else if (!g.try_lock()) {
    return FlushMode::Normal;
  }
  const int64_t elapsed = NowMs() - lastCheckpointTime.load();
  if (c.MinCheckpointCreationInterval > elapsed) return r;
  uint64_t sizeSum = 0;
  uint64_t overhead = 0;
  uint64_t total = 0;
  for (const LSMTree* t : {keyTree.get(), seqTree.get(), localTree.get()}) {
    sizeSum += t->GetCheckpointSizeSum();
    overhead += t->GetCheckpointOverhead().first;
    total += t->GetActiveDiskUsage();
  }
  bool ratios = false;
  if (overhead > 0) {
    if (c.MaxRecoveryBytes < overhead) r = FlushMode::Sync;
    ratios = overhead > c.MinCheckpointOverheadSizeThreshold ||
             c.MinCheckpointOverheadSizeThreshold * c.MaxCheckpoints < sizeSum;
  } else if (sizeSum > 0) {
    ratios = c.MinCheckpointOverheadSizeThreshold * c.MaxCheckpoints < sizeSum;
  } else if (c.CheckpointCreationInterval > 0) {
    return r;
  }
  double overheadRatio = 0;
  double sizeRatio = 0;
  if (ratios && total > 0) {
    overheadRatio = static_cast<double>(overhead) / static_cast<double>(total);
    sizeRatio = static_cast<double>(sizeSum) / static_cast<double>(total);
  }
  const bool due =
      elapsed >= c.CheckpointCreationInterval || overheadRatio > c.CheckpointCreationThreshold ||
      sizeRatio > static_cast<double>(c.MaxCheckpoints) * c.CheckpointCreationThreshold;
  if (due && c.MaxCheckpoints > 0) {
    return fusionDue() ? FlushMode::PersistentWithFusion : FlushMode::Persistent;
  }
  return r;
}

Status KVStore::cleanupCheckpoints() {
  Status s = verifyCheckpointQueue();
  if (!s.ok()) return s;
  const Larch::Config& c = *config.config;
  if (!c.EnableAutoCheckpointing) return Status();
  std::lock_guard<std::mutex> g(checkpointMutex);
  if (keyTree->GetNumCheckpoints() <= c.MaxCheckpoints) return Status();
  for (LSMTree* t : {keyTree.get(), seqTree.get(), localTree.get()}) {
    const uint64_t m = std::min<uint64_t>(t->GetNumCheckpoints(), c.MaxCheckpoints);
    if (m == 0) continue;
    (void)t->SetMaxCheckpoints(m - 1);
    (void)t->SetMaxCheckpoints(m);
  }
  return Status();
}

Status KVStore::flushMemTables(WAL* wal, WALOffset offset, FlushMode mode, BlockingMode blocking,
                               const bulkLoadArgs& args) {
  const bool committing = args.ops != nullptr;
  const State at = state.load();
  if (at == State::Initializing || at == State::Mounted) {
    return Status(Status::Invalid, name + " is not open");
  }
  if (blocking == BlockingMode::TryAsync) {
    if (!tryBeginFlush()) return Status();
  } else if (!committing) {
    beginFlush();
  }
  defer gate([this, committing] {
    if (!committing) endFlush();
  });

  std::unique_lock<std::mutex> w(writeMutex, std::defer_lock);
  if (blocking == BlockingMode::TryAsync) {
    if (!w.try_lock()) return Status(Status::RetryLater, "A flush already in progress");
  } else if (!committing) {
    w.lock();
  }
  if (blocking != BlockingMode::BlockingOnShutdown && state.load() == State::ShutDown) {
    return Status(Status::InternalError, "shutdown");
  }
  if (wal != nullptr) {
    Status s = wal->Sync();
    if (!s.ok()) return s;
    auto [gs, synced] = getSyncedWALOffset(wal);
    if (!gs.ok()) return gs;
    offset = synced;
  }
  lastFlushTime.store(NowMs());
  mode = decideFlushMode(mode);
  switch (mode) {
    case FlushMode::Normal:
      flushStats.NumNormalFlushes++;
      break;
    case FlushMode::Sync:
      flushStats.NumSyncFlushes++;
      break;
    case FlushMode::Persistent:
      flushStats.NumPersistentFlushes++;
      break;
    default:
      break;
  }
  if (!config.config->EnableAutoCheckpointing &&
      (mode == FlushMode::Sync || mode == FlushMode::SyncDropCheckpoints)) {
    return Status(Status::Invalid,
                  fmt::format("Flush mode cannot be {} if IsAutoCheckpointingEnabled is disabled",
                              static_cast<int>(mode)));
  }
  KVStoreState storeState;
  storeState.SetHighSeqno(highSeqno.load());
  storeState.SetHistoryEnabledSeqno(historyEnabledSeqno.load());
  const std::string meta = storeState.Encode().ToString();
  for (LSMTree* t : {keyTree.get(), seqTree.get(), localTree.get()}) (void)t->setMeta(meta, offset);
  Status s = cleanupCheckpoints();
  if (!s.ok()) return s;

  FlushWorks works;
  works.key = std::make_shared<FlushWork>(keyTree->NewFlush());
  works.seq = std::make_shared<FlushWork>(seqTree->NewFlush());
  works.local = std::make_shared<FlushWork>(localTree->NewFlush());
  const auto scheduled = std::chrono::steady_clock::now();
  if (w.owns_lock()) w.unlock();
  if (committing) writeStats.NMemoryOptimisedCommitBatches++;
  flushStats.NFlushes++;
  // From here the task owns the gate.
  gate.reset();

  const bool queued = blocking == BlockingMode::Async || blocking == BlockingMode::TryAsync;
  if (!queued || config.GetThreadPool() == nullptr) {
    return runFlushTask(works, mode, blocking, scheduled, args);
  }
  auto cancel = [this, works] {
    for (const auto& work : {works.key, works.seq, works.local}) work->Complete();
    endFlush();
  };
  bool accepted = false;
  try {
    accepted = config.ScheduleFlushTask(
        [this, works, mode, blocking, scheduled] {
          (void)runFlushTask(works, mode, blocking, scheduled, {});
        },
        cancel, &flusherWg);
  } catch (...) {
    // Nothing was queued (exhausted memory): the flush ends here.
    cancel();
    return CurrentExceptionStatus();
  }
  if (!accepted) {
    cancel();
    return Status(Status::Invalid, "Unable to schedule flush task");
  }
  return Status();
}

void KVStore::attachBulkLoad(const FlushWorks& works, const bulkLoadArgs& args) {
  const std::vector<WriteOperation>& ops = *args.ops;
  works.key->AddDocSequenceBuffer(std::make_unique<KeyIndexWriteBatchIterator>(
      ops, [this](const Slice& a, const Slice& b) { return compareKeys(a, b); }, placementCheck(),
      recordSizeFn(), markerCheck(), args.transform));
  works.seq->AddDocSequenceBuffer(std::make_unique<SeqIndexWriteBatchIterator>(
      args.seqOps != nullptr ? *args.seqOps : ops, *config.seqnoFromMetaHook, placementCheck(),
      markerCheck(), config.config->EnableMetaForDocumentStore, args.transform));
  if (args.entries != nullptr && !args.entries->empty()) {
    auto superseded = std::make_unique<DocSequenceBuffer>();
    superseded->AddBorrowedChunk(args.entries);
    superseded->Build();
    works.seq->AddDocSequenceBuffer(std::move(superseded));
  }
  works.local->AddDocSequenceBuffer(std::make_unique<LocalIndexWriteBatchIterator>(ops));
}

Status KVStore::executeFlush(const FlushWorks& works, const bulkLoadArgs& args) {
  const bool bulk = args.ops != nullptr;
  if (bulk) attachBulkLoad(works, args);
  Status result;
  for (const auto& work : {works.key, works.seq, works.local}) {
    // The versions the key index's flush just dropped leave the seq index
    // with this flush.
    if (work == works.seq) addDroppedVersions(*work);
    const Status s = work->Run();
    if (result.ok() && !s.ok()) result = s;
  }
  if (!bulk) return result;
  for (const auto& work : {works.key, works.seq, works.local}) {
    // A tree whose flush failed keeps the batch in its write cache; one
    // whose tables were installed already holds it. The attached iterators
    // point into the batch and go before it does.
    if (work->GetStatus().ok()) {
      work->ClearExtraIterators();
      continue;
    }
    const Status loaded = work->BulkLoadExtraIterators();
    if (!loaded.ok()) {
      work->ClearExtraIterators();
      logger->Log(kLogCritical, "{}: memory-optimised batch not loaded into the write cache: {}",
                  name, loaded.String());
    }
  }
  return result;
}

Status KVStore::runFlushTask(const FlushWorks& works, FlushMode mode, BlockingMode blocking,
                             std::chrono::steady_clock::time_point scheduled,
                             const bulkLoadArgs& args) {
  const bool committing = args.ops != nullptr;
  if (config.histogramStats != nullptr) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - scheduled)
                        .count();
    config.histogramStats->FlushQueueTime.addValueAndCount(static_cast<uint64_t>(us), 1);
  }
  defer complete([this, &works, committing] {
    for (const auto& work : {works.key, works.seq, works.local}) work->CompleteTxn();
    // A committing batch holds the gate and writeMutex and makes its own
    // snapshot.
    if (committing) return;
    endFlush();
    // A writer or the next flush holding writeMutex refreshes the read
    // snapshot itself; this thread never holds it here.
    std::unique_lock<std::mutex> w(writeMutex, std::try_to_lock);
    if (w.owns_lock()) makeSnapshot();
  });
  // The outcome of a queued flush is noted before the gate opens, so that
  // whoever waits for the gate sees it.
  Status result;
  // A throw (exhausted memory, a host file system) is the flush's failure,
  // for a queued flush as for the caller that runs it.
  try {
    result = flushAndPublish(works, mode, blocking, args);
  } catch (...) {
    result = CurrentExceptionStatus();
  }
  if (blocking == BlockingMode::Async || blocking == BlockingMode::TryAsync) {
    noteAsyncFlushResult(result);
  }
  return result;
}

Status KVStore::flushAndPublish(const FlushWorks& works, FlushMode mode, BlockingMode blocking,
                                const bulkLoadArgs& args) {
  Status s = executeFlush(works, args);
  if (!s.ok()) return s;

  auto disk = std::make_shared<KVStoreSnapshot>();
  disk->store = this;
  disk->seqSnapshot = works.seq->NewSnapshot();
  disk->localSnapshot = works.local->NewSnapshot();
  disk->keySnapshot = works.key->NewSnapshot();
  if (disk->seqSnapshot != nullptr && disk->seqSnapshot->treeSnapshot != nullptr) {
    KVStoreState seqState;
    if (seqState.Decode(Slice(disk->seqSnapshot->treeSnapshot->meta)).ok()) {
      disk->historyEnabledSeqno = seqState.GetHistoryEnabledSeqno();
    }
  }
  {
    std::lock_guard<std::mutex> g(snapshotMutex);
    latestDiskSnapshot = std::move(disk);
  }
  if (mode == FlushMode::Normal) {
    std::lock_guard<std::mutex> g(checkpointMutex);
    updateReplayOffset();
    return Status();
  }
  return writeFlushStates(works, mode, blocking);
}

Status KVStore::writeFlushStates(const FlushWorks& works, FlushMode mode, BlockingMode blocking) {
  const bool retained = mode == FlushMode::Persistent || mode == FlushMode::PersistentWithFusion;
  const TreeSnapshot::Type type =
      retained ? TreeSnapshot::Type::Rollback : TreeSnapshot::Type::Sync;
  Status result;
  {
    std::lock_guard<std::mutex> g(checkpointMutex);
    const uint64_t v = nextCheckpointVersion.fetch_add(1);
    for (const auto& work : {works.seq, works.key, works.local}) {
      result = work->WriteTreeState(v, type, mode == FlushMode::SyncDropCheckpoints);
      if (!result.ok()) break;
    }
    if (!result.ok()) {
      for (const auto& work : {works.key, works.seq, works.local}) work->QueueSnapshot();
      updateReplayOffset();
      return result;
    }
    for (const auto& work : {works.key, works.seq, works.local}) work->AddSnapshot();
    if (retained) lastCheckpointTime.store(NowMs());
    if (mode == FlushMode::PersistentWithFusion) {
      const Status fusion = createFusionCheckpoint(blocking == BlockingMode::Blocking);
      if (blocking == BlockingMode::Blocking) result = fusion;
    }
    updateReplayOffset();
  }
  (void)verifyCheckpointQueue();
  return result;
}

void KVStore::UpdateHistoryRetention(bool dropPendingGC) {
  seqTree->refreshTreeSnapshot(dropPendingGC);
  std::unique_lock<std::mutex> w(writeMutex, std::try_to_lock);
  if (w.owns_lock()) makeSnapshot();
}

bool KVStore::tryBeginFusionCheckpoint() {
  std::lock_guard<std::mutex> g(fusionGateMutex);
  if (fusionCheckpointInProgress.load()) return false;
  fusionCheckpointInProgress.store(true);
  return true;
}

void KVStore::beginFusionCheckpoint() {
  std::unique_lock<std::mutex> l(fusionGateMutex);
  fusionGateCond.wait(l, [this] { return !fusionCheckpointInProgress.load(); });
  fusionCheckpointInProgress.store(true);
}

void KVStore::endFusionCheckpoint() {
  {
    std::lock_guard<std::mutex> g(fusionGateMutex);
    if (!fusionCheckpointInProgress.load()) return;
    fusionCheckpointInProgress.store(false);
  }
  fusionGateCond.notify_all();
}

}  // namespace larch
