// Purging: rewriting, table by table, the tables that hold data to remove.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "lsm/lsm_tree.h"
#include "util/thread_pool.h"

namespace larch {

Status LSMTree::RunPurger(std::function<void()> done, bool synchronous,
                          const std::vector<std::string>& keys) {
  {
    std::unique_lock<std::mutex> p(purgerMutex);
    if (!synchronous && purgerRunning.load()) {
      return Status(Status::RetryLater, "Purger is already running");
    }
    purgerCond.wait(p, [this] { return !purgerRunning.load(); });
    purgerRunning.store(true);
    purgeResumeTable = 0;
    purgeLevel.store(0);
    purgerDone = std::move(done);
    purgeSync = synchronous;
    keysToDrop = std::set<std::string>(keys.begin(), keys.end());
    purgeStats.bytesRead.store(0);
    purgeStats.bytesWritten.store(0);
    purgeStats.durationMs = 0;
    purgeStatus = Status();
  }
  std::lock_guard<std::mutex> bg(backgroundWorkMutex);
  if (!keys.empty()) {
    // Compactions that started before the purge finish first; later ones
    // see it and rewrite instead of moving tables. The table the flushes
    // keep open is closed, so that every candidate is final.
    stopBackgroundWork(BackgroundWorkKind::Compaction, false);
    resumeBackgroundWork(BackgroundWorkKind::Compaction);
    refreshTreeSnapshotAfterFlush();
  }
  purgeMaxTable = nextTableNumber.load();
  Status s;
  if (synchronous) {
    s = doPurge();
    if (!keys.empty()) {
      logger->Log(kLogInfo,
                  "Compaction complete dropEncryptionKeys:{} bytesRead:{} bytesWritten:{} "
                  "duration:{}ms status:{}",
                  nlohmann::json(keys).dump(), purgeStats.bytesRead.load(),
                  purgeStats.bytesWritten.load(), purgeStats.durationMs, s.String());
    }
  } else {
    s = queuePurgingWork();
  }
  return s;
}

Status LSMTree::GetLastPurgeStatus() const {
  std::lock_guard<std::mutex> p(purgerMutex);
  return purgeStatus;
}

Status LSMTree::queuePurgingWork() {
  Status s;
  if (pool == nullptr) {
    s = Status(Status::Invalid, "Cannot queue task in bg as no thread pool has been configured");
  } else {
    Task task;
    task.env = cfg.ExecEnv;
    task.run = [this] { (void)doPurge(); };
    task.cancel = [this] { finishPurge(Status(Status::Cancelled, "Purger task cancelled")); };
    task.waitGroup = &compactionTaskWg;
    if (!pool->Submit(ThreadPool::WorkerType::Compactor, task, TaskGroupId(taskGroup))) {
      s = Status(Status::RetryLater, "Failed to queue purger task");
    }
  }
  if (!s.ok()) finishPurge(s);
  return s;
}

Status LSMTree::doPurge() {
  std::unique_lock<std::mutex> l(treeMutex);
  const CompactionTrigger trigger{0.0, keysToDrop.empty() ? CompactionTrigger::External
                                                          : CompactionTrigger::DropEncryptionKeys};
  Status s;
  try {
    for (const PurgeCandidate& c : getTablesForPurging()) {
      // A table that left its level meanwhile is no longer this purge's.
      const TableList now = treeSnapshot->GetLevelTables(c.level);
      if (std::find(now.begin(), now.end(), c.table) == now.end()) continue;
      s = compactTable(c.level, l, c.table, trigger, &purgeStats);
      if (s.code() == Status::RetryLater) {
        const TableState state = c.table->GetState();
        if (state == TableState::Compacting || state == TableState::Deleted ||
            (state == TableState::History && trigger.reason == CompactionTrigger::External)) {
          s = Status();
        }
      }
      if (!s.ok()) break;
    }
  } catch (const std::exception& e) {
    s = Status(Status::InternalError, std::string("Purge failed: ") + e.what());
  }
  if (s.ok() && purgeLevel.load() < cfg.NumLevels) {
    s = queuePurgingWork();
  } else {
    finishPurge(s);
  }
  return s;
}

std::vector<LSMTree::PurgeCandidate> LSMTree::getTablesForPurging() {
  std::vector<PurgeCandidate> result;
  ReaderStats read;
  uint64_t count = 0;
  const int levels = std::min(cfg.NumLevels, treeSnapshot->NumLevels());
  while (purgeLevel.load() < levels) {
    const int level = purgeLevel.load();
    TableList tables = treeSnapshot->GetLevelTables(level);
    std::sort(tables.begin(), tables.end(),
              [](const auto& a, const auto& b) { return a->GetID() < b->GetID(); });
    for (const auto& t : tables) {
      const uint64_t id = t->GetID();
      if (id > purgeMaxTable || id < purgeResumeTable) continue;
      if (!purgeSync && count == cfg.AuxCount2) {
        purgeResumeTable = id;
        addReaderStats(read);
        return result;
      }
      if (needsPurging(*t, read)) {
        result.push_back({level, t});
        count++;
      }
    }
    purgeLevel.fetch_add(1);
    purgeResumeTable = 0;
  }
  purgeLevel.store(cfg.NumLevels);
  addReaderStats(read);
  return result;
}

bool LSMTree::needsPurging(Table& t, ReaderStats& read) {
  if (!keysToDrop.empty() && keysToDrop.count(t.GetEncryptionKeyID().ToString()) != 0) {
    // A table still being written is closed first; one that stays open is
    // left for the next purge rather than failing this one.
    if (stateForSelection(t) == TableState::Writing) {
      logger->Log(kLogWarn, "LSMTree::needsPurging table {} is still being written", t.GetID());
      return false;
    }
    return true;
  }
  auto [userStatsText, s] = t.GetUserStats(read);
  if (!s.ok()) return false;
  return cfg.AuxHook3 && !userStatsText.empty() && cfg.AuxHook3(userStatsText);
}

void LSMTree::finishPurge(const Status& status) {
  {
    std::lock_guard<std::mutex> p(purgerMutex);
    purgeStatus = status;
    if (!status.ok()) {
      logger->Log(kLogError, "LSMTree::finishPurge the purge failed: {}", status.String());
    }
    if (purgerDone) {
      purgerDone();
      purgerDone = nullptr;
    }
    keysToDrop.clear();
    purgerRunning.store(false);
  }
  purgerCond.notify_all();
}

}  // namespace larch
