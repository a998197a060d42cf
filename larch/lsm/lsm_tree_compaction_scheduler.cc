// When and where a tree compacts: background tasks, the writer's own
// compaction, requested compactions, and stopping and resuming background
// work.
#include <chrono>

#include "lsm/lsm_tree.h"
#include "platform/hdr_histogram.h"
#include "platform/precondition.h"
#include "util/scope_utils.h"
#include "util/thread_pool.h"

namespace larch {

void LSMTree::queueCompaction() {
  if (pool == nullptr) return;
  Task task;
  task.env = cfg.ExecEnv;
  task.run = [this] { compactionTask(); };
  task.waitGroup = &compactionTaskWg;
  for (int64_t n = cfg.MaxConcurrentCompactions - compactionTaskWg.Count(); n > 0; n--) {
    (void)pool->Submit(ThreadPool::WorkerType::Compactor, task, TaskGroupId(taskGroup));
  }
}

void LSMTree::compactionTask() {
  std::unique_lock<std::mutex> l(treeMutex);
  auto needed = [this] {
    const LevelScorer sc = scorer();
    return picker(sc).IsCompactionNeeded();
  };
  try {
    if (needed() && runCompactionPass(l) && needed()) queueCompaction();
  } catch (...) {
    // Choosing or queueing the next compaction only allocates: running out
    // of memory there fails this compaction, counted here, not by the pool.
    countFailedCompaction(CurrentExceptionStatus());
  }
  if (l.owns_lock()) l.unlock();
  stateCond.notify_all();
}

void LSMTree::queueCompactionIfNeeded() noexcept {
  try {
    if (isCompactionNeeded()) queueCompaction();
  } catch (...) {
    countFailedCompaction(CurrentExceptionStatus());
  }
}

void LSMTree::countFailedCompaction(const Status& s) noexcept {
  stats.NFailedCompacts.fetch_add(1);
  try {
    logger->Log(kLogWarn, "Error occurred during compaction ({})", s.String());
  } catch (...) {
    // The count stands when memory is too short for the line.
  }
}

bool LSMTree::runCompactionPass(std::unique_lock<std::mutex>& lock) {
  std::vector<CompactionTriggerEntry> entries;
  try {
    const LevelScorer sc = scorer();
    entries = picker(sc).GetCompactionTriggers();
  } catch (...) {
    countFailedCompaction(CurrentExceptionStatus());
    return false;
  }
  for (const CompactionTriggerEntry& e : entries) {
    Status s;
    bool threw = false;
    try {
      s = compactLevel(e.level, lock, {e.Ratio, e.reason}, nullptr);
    } catch (...) {
      // A throw is a failed compaction, exhausted memory included: counted
      // and logged, never only dropped by the pool.
      s = CurrentExceptionStatus();
      threw = true;
    }
    if (s.code() <= Status::OkDocNotFound) return true;
    if (s.code() == Status::Cancelled && !threw) {
      logger->Log(kLogDebug, "Compaction cancelled due to the reason: {}", s.String());
    } else if (s.code() == Status::RetryLater && !threw) {
      logger->Log(kLogTrace, "Compaction needs to be retried due to the reason: {}", s.String());
    } else {
      countFailedCompaction(s);
    }
  }
  return false;
}

bool LSMTree::runCompactions() {
  std::unique_lock<std::mutex> l(treeMutex);
  return runCompactionPass(l);
}

Status LSMTree::tryCompactOnWrite(std::unique_lock<std::mutex>& lock) {
  if (!compactionTaskWg.Add(1)) return Status();
  defer leave([this] { compactionTaskWg.Add(-1); });
  const Status s = compactLevel(0, lock, {0.0, CompactionTrigger::External}, nullptr);
  if (s.code() == Status::InternalError || s.code() == Status::Cancelled) return Status();
  return s;
}

Status LSMTree::compactInWriter() {
  using Clock = std::chrono::steady_clock;
  // Below the threshold at this epoch: nothing the score reads has changed
  // since, so there is no lock to take and no level to score. Not under a
  // threshold a level-0 age can reach, as time alone changes that score.
  const bool ageless = cfg.BlockWritesThresholdRatio >= 1.001;
  const uint64_t quiet = writerQuietEpoch.load(std::memory_order_relaxed);
  if (ageless && quiet != 0 && quiet == scoreEpoch.load()) return Status();
  std::unique_lock<std::mutex> l(treeMutex);
  if (cfg.ReadOnly) return Status();
  auto ratio = [this] { return scorer().GetCompactionTrigger(0).Ratio; };
  const uint64_t epoch = scoreEpoch.load();
  if (ratio() <= cfg.BlockWritesThresholdRatio) {
    writerQuietEpoch.store(ageless ? epoch : 0, std::memory_order_relaxed);
    return Status();
  }
  writerQuietEpoch.store(0, std::memory_order_relaxed);
  const Clock::time_point start = Clock::now();
  Clock::time_point warned = start;
  // The background tasks that met the writer's compaction gave up with
  // RetryLater and queue no successor; what it leaves to do (the level it
  // filled above all) is handed to them again here, not at the next flush.
  defer handOver([&] {
    if (l.owns_lock()) l.unlock();
    queueCompactionIfNeeded();
  });
  auto record = [&] {
    if (cfg.LatencyHistogram == nullptr) return;
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    cfg.LatencyHistogram->addValueAndCount(static_cast<uint64_t>(us), 1);
  };
  while (!cfg.ReadOnly) {
    const double r = ratio();
    if (r <= cfg.BlockWritesThresholdRatio) break;
    logger->Log(kLogTrace, "Performing compaction in writer (size ratio: {})", r);
    const Status s = tryCompactOnWrite(l);
    if (s.code() != Status::RetryLater) {
      record();
      return s;
    }
    stateCond.wait_for(l, std::chrono::microseconds(cfg.CompactionWaitMicros));
    const Clock::time_point now = Clock::now();
    if (now - warned > std::chrono::seconds(60)) {
      const LevelScorer sc = scorer();
      logger->Log(kLogWarn,
                  "Writer compaction attempted for more than 1 minute. LevelSizeRatio:{}, "
                  "levelSize:{}, numTables:{}",
                  sc.GetCompactionTrigger(0).Ratio,
                  sc.LevelLogicalSize(0, true, false, HistoryExclusion::IncludeAll),
                  sc.LevelTableCount(0, 1));
      warned = now;
    }
    // The writer never waits without bound: past the limit it gets the
    // compaction's answer and may try again later.
    if (now - start >= std::chrono::microseconds(cfg.WriterCompactionMaxWaitMicros)) {
      record();
      return s;
    }
  }
  stats.NWriterCompacts.fetch_add(1);
  record();
  return Status();
}

void LSMTree::waitForCompactionProgress() {
  std::unique_lock<std::mutex> l(treeMutex);
  stateCond.wait_for(l, std::chrono::microseconds(cfg.CompactionWaitMicros));
}

Status LSMTree::CompactAll(const GCContextFactory& factory) {
  std::lock_guard<std::mutex> bg(backgroundWorkMutex);
  Status s;
  for (int level = 0; level < cfg.NumLevels; level++) {
    s = compactAll(level, factory);
    if (s.code() > Status::OkDocNotFound) break;
  }
  return s;
}

Status LSMTree::CompactLevel(int level, const GCContextFactory& factory) {
  std::lock_guard<std::mutex> bg(backgroundWorkMutex);
  return compactAll(level, factory);
}

Status LSMTree::compactAll(int level, const GCContextFactory& factory) {
  stopBackgroundWork(BackgroundWorkKind::Compaction, false);
  defer resume([this] { resumeBackgroundWork(BackgroundWorkKind::Compaction); });
  refreshTreeSnapshotAfterFlush();
  std::unique_lock<std::mutex> l(treeMutex);
  if (level >= treeSnapshot->NumLevels()) return Status();
  const uint64_t size =
      scorer().LevelLogicalSize(level, false, false, HistoryExclusion::ExcludeHistory);
  if (size == 0) return Status();
  return compactLevel(level, l, {0.0, CompactionTrigger::ExternalCompactAll}, factory);
}

Status LSMTree::CompactRange(const Slice& start, const Slice& end,
                             const GCContextFactory& factory) {
  std::lock_guard<std::mutex> bg(backgroundWorkMutex);
  stopBackgroundWork(BackgroundWorkKind::Compaction, false);
  defer resume([this] { resumeBackgroundWork(BackgroundWorkKind::Compaction); });
  refreshTreeSnapshotAfterFlush();
  std::unique_lock<std::mutex> l(treeMutex);
  const std::shared_ptr<TreeSnapshot> snapshot = treeSnapshot;
  Status s;
  for (int i = 0; i < snapshot->NumLevels() && s.code() <= Status::OkDocNotFound; i++) {
    KeyComparator bytewise = [](const Slice& a, const Slice& b) { return a.compare(b); };
    const TableList tables = snapshot->GetTables(i, start, end, -1, bytewise);
    for (const TableList& group : RangeCompactionGroups(i, tables)) {
      s = compactLevelForInputs(i, i, l, {0.0, CompactionTrigger::External}, group, {}, factory,
                                nullptr);
      if (s.code() > Status::OkDocNotFound) break;
    }
  }
  return s;
}

void LSMTree::StopBackgroundWork(BackgroundWorkKind kind, bool cancel) {
  std::lock_guard<std::mutex> bg(backgroundWorkMutex);
  stopBackgroundWork(kind, cancel);
}

void LSMTree::ResumeBackgroundWork(BackgroundWorkKind kind) {
  std::lock_guard<std::mutex> bg(backgroundWorkMutex);
  resumeBackgroundWork(kind);
}

void LSMTree::stopBackgroundWork(BackgroundWorkKind kind, bool cancel) {
  const bool flush = kind == BackgroundWorkKind::Flush || kind == BackgroundWorkKind::All;
  const bool compaction = kind == BackgroundWorkKind::Compaction || kind == BackgroundWorkKind::All;
  if (flush) {
    const bool stopped = flusherTaskWg.Deactivate();
    HD_EXPECTS(stopped == (flushStoppedCount == 0));
    flushStoppedCount++;
  }
  if (compaction) {
    const bool stopped = compactionTaskWg.Deactivate();
    HD_EXPECTS(stopped == (compactionStoppedCount == 0));
    compactionStoppedCount++;
  }
  if (cancel) {
    if (pool != nullptr && taskGroup >= 0) pool->CancelGroup(TaskGroupId(taskGroup));
    cancelTableWrites.store(true);
  }
  if (flush) flusherTaskWg.Wait();
  if (compaction) compactionTaskWg.Wait();
  cancelTableWrites.store(false);
}

void LSMTree::resumeBackgroundWork(BackgroundWorkKind kind) {
  if (kind == BackgroundWorkKind::Flush || kind == BackgroundWorkKind::All) {
    HD_EXPECTS(flushStoppedCount > 0);
    if (--flushStoppedCount == 0) {
      HD_EXPECTS(!flusherTaskWg.IsActive());
      flusherTaskWg.Activate();
    }
  }
  if (kind == BackgroundWorkKind::Compaction || kind == BackgroundWorkKind::All) {
    HD_EXPECTS(compactionStoppedCount > 0);
    if (--compactionStoppedCount == 0) {
      HD_EXPECTS(!compactionTaskWg.IsActive());
      compactionTaskWg.Activate();
    }
  }
}

}  // namespace larch
