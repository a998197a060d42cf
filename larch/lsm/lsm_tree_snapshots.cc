// Read snapshots, installation of tree snapshots, checkpoint and level
// figures of a tree.
#include <limits>

#include "lsm/lsm_tree.h"
#include "lsm/memtable/memtable.h"
#include "lsm/snapshot_iterator.h"
#include "platform/precondition.h"

namespace larch {

std::shared_ptr<Snapshot> LSMTree::NewSnapshot() {
  nextSeqno.fetch_add(1);
  // Waits instead of refusing: the writer's transaction ends soon, and a
  // snapshot inside it would see its uncommitted records.
  std::unique_lock<std::mutex> tl(txnMutex);
  txnCond.wait(tl, [this] { return !txnActive.load(); });
  auto fresh = std::make_shared<Snapshot>(0, MemtableList{}, nullptr);
  fresh->lowWater = &snapshotSeqno;
  std::shared_ptr<Snapshot> out = pendingSnapshot;
  out->lowWater = &snapshotSeqno;
  if (cfg.AuxSwitch5) {
    std::lock_guard<std::mutex> l(treeMutex);
    out->memtables = memtables;
    out->treeSnapshot = treeSnapshot;
    out->userStats.reset();
    if (cfg.AuxHook5) {
      std::unique_ptr<UserStats> merged = cfg.AuxHook5();
      if (userStats) merged->Merge(*userStats);
      for (const auto& m : memtables) {
        if (m->userStats) merged->Merge(*m->userStats);
      }
      if (treeSnapshot->userStats) merged->Merge(*treeSnapshot->userStats);
      out->userStats = std::move(merged);
    }
  } else {
    out->next = fresh;
  }
  out->bound = nextSeqno.load();
  pendingSnapshot = std::move(fresh);
  return out;
}

std::unique_ptr<SnapshotIterator> LSMTree::NewIterator(const std::shared_ptr<Snapshot>& snapshot,
                                                       bool deltaFilterMode) {
  HD_EXPECTS(!cfg.EnableKeyPrefixMode);
  ReadView view = readView(snapshot);
  std::shared_ptr<Snapshot> read = snapshot;
  if (!read) {
    read = std::make_shared<Snapshot>(view.bound, MemtableList{}, nullptr);
  }
  HistoryPredicate history = cfg.EnableHistoryCompaction ? cfg.MarkerTestFn : nullptr;
  auto it = std::make_unique<SnapshotIterator>(
      comparator, std::move(view.memtables), std::move(view.treeSnapshot), std::move(read), &stats,
      cfg.DeltaMergeFn, std::move(history), deltaFilterMode);
  it->SetKeyHash(sstableConfig.keyHash);
  // Point reads of an ordinary tree stop at the newest source holding the
  // key; a data tree's flushes may put newer versions in its last level.
  if (!cfg.EnableLSD) it->SetSourcesByAge();
  return it;
}

void LSMTree::setTreeSnapshot(std::shared_ptr<TreeSnapshot> snapshot) {
  treeSnapshot = std::move(snapshot);
  scoreEpoch.fetch_add(1);
  updateHistoryFigures();
  LSMStatsRefresh();
}

void LSMTree::updateHistoryFigures() {
  TreeSnapshot& s = *treeSnapshot;
  const int deepest = s.NumLevels() - 1;
  TableSetSizes sums;
  if (!s.historyStartKey.empty() && deepest >= 0) {
    const TreeSnapshot::TableList tables = s.GetLevelTables(deepest);
    const Slice start(s.historyStartKey);
    bool dropped = false;
    std::string candidateKey;
    uint64_t candidateTimestamp = 0;
    bool haveCandidate = false;
    for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
      Table& t = **it;
      if (keyCompare(t.GetMinKey(), start) < 0) break;
      const TableState state = t.GetState();
      if (state == TableState::Available) continue;
      const bool enabled = cfg.AuxHook6 && cfg.AuxHook6();
      const uint64_t physical = t.GetDataFileSize();
      const bool sizeOk =
          cfg.CanSizeRetainHistoryFn && cfg.CanSizeRetainHistoryFn(sums.PhysicalSize + physical);
      const bool timeOk =
          cfg.CanTimeRetainHistoryFn &&
          cfg.CanTimeRetainHistoryFn(static_cast<uint64_t>(t.GetHistoryHighTimestamp()));
      bool keep;
      if (cfg.ReadOnly) {
        keep = true;
      } else if (dropped) {
        keep = false;
      } else if (state == TableState::History) {
        keep = (enabled && sizeOk && timeOk) || (it == tables.rbegin() && enabled);
      } else {
        keep = true;
      }
      if (!keep) {
        if (!sizeOk) {
          stats.HistorySizeBytesEvicted.fetch_add(physical);
        } else if (!timeOk) {
          stats.HistoryTimeBytesEvicted.fetch_add(physical);
        }
        const bool found = state == TableState::History || dropped;
        HD_EXPECTS(found);
        if (state == TableState::History) t.SetState(TableState::Available);
        dropped = true;
        continue;
      }
      candidateKey = t.GetMinKey().ToString();
      candidateTimestamp = static_cast<uint64_t>(t.GetHistoryLowTimestamp());
      haveCandidate = true;
      if (state == TableState::History || state == TableState::Writing) {
        sums.PhysicalSize += physical;
        sums.LogicalSize += t.GetLogicalSize();
        sums.HistoryWindowSize += t.GetLogicalSize();
        sums.HistorySize += t.GetRecordedLogicalSize();
        sums.WastedSize += t.GetExtraFileBytes();
        sums.Tables++;
      }
    }
    if (haveCandidate) {
      const Slice lastHistoryTableLowKey(candidateKey);
      const Slice historyStartKey(s.historyStartKey);
      HD_EXPECTS(keyCompare(historyStartKey, lastHistoryTableLowKey) <= 0);
      s.SetHistoryStartKey(std::move(candidateKey));
      s.SetHistoryStartTimestamp(candidateTimestamp);
    } else {
      s.SetHistoryStartKey("");
      s.SetHistoryStartTimestamp(0);
    }
  }
  if (deepest >= 0 && static_cast<size_t>(deepest) < levelStates.size()) {
    levelStates[deepest].history = sums;
  }
}

void LSMTree::refreshTreeSnapshot(bool discardDataLevelWriter) {
  std::lock_guard<std::mutex> l(treeMutex);
  if (discardDataLevelWriter && !flushInProgress.load()) dataLevelWriter.reset();
  setTreeSnapshot(TreeSnapshot::Clone(*treeSnapshot, false));
}

void LSMTree::refreshTreeSnapshotAfterFlush() {
  std::unique_lock<std::mutex> l(treeMutex);
  flushCond.wait(l, [this] { return !flushInProgress.load(); });
  dataLevelWriter.reset();
  setTreeSnapshot(TreeSnapshot::Clone(*treeSnapshot, false));
}

void LSMTree::DropMemtables() {
  {
    std::lock_guard<std::mutex> l(treeMutex);
    activeMemtable.reset();
    memtables.clear();
  }
  refreshTreeSnapshotAfterFlush();
}

// Checkpoint figures.

uint64_t LSMTree::GetCheckpointSizeSum() const {
  return checkpointManager->GetCheckpointOverhead();
}

uint64_t LSMTree::GetCheckpointPeriod() const { return checkpointManager->GetCheckpointPeriod(); }

std::pair<uint64_t, uint64_t> LSMTree::GetCheckpointOverhead() const {
  const uint64_t latest = checkpointManager->GetLatestTableBytes();
  int64_t current = 0;
  {
    std::lock_guard<std::mutex> l(treeMutex);
    current = treeSnapshot->tableBytesAdded + treeSnapshot->tableBytesRemoved;
  }
  const uint64_t c = current < 0 ? 0 : static_cast<uint64_t>(current);
  return {c > latest ? c - latest : 0, latest};
}

bool LSMTree::HoldsMoreThanItsNewestCheckpoint() const {
  {
    std::lock_guard<std::mutex> l(treeMutex);
    for (const auto& m : memtables) {
      if (!m->IsEmpty()) return true;
    }
  }
  return GetCheckpointOverhead().first != 0;
}

size_t LSMTree::GetNumCheckpoints() const { return checkpointManager->GetNumCheckpoints(); }

Status LSMTree::SetMaxCheckpoints(uint64_t n) { return checkpointManager->Resize(n); }

Status LSMTree::RemoveCheckpoint(const Checkpoint& c) {
  return checkpointManager->RemoveCheckpoint(c);
}

WALOffset LSMTree::GetPersistedWALOffset(uint64_t version) const {
  return checkpointManager->GetPersistedWALOffset(version);
}

std::shared_ptr<TreeSnapshot> LSMTree::GetOldestCheckpoint() const {
  std::shared_ptr<Snapshot> s = checkpointManager->GetOldestSnapshot();
  return s ? s->treeSnapshot : nullptr;
}

std::string LSMTree::GetLatestMeta() const {
  std::shared_ptr<TreeSnapshot> latest = checkpointManager->GetLatestCheckpoint();
  return latest ? latest->meta : cfg.InitMeta;
}

// Level figures.

LevelScorer LSMTree::scorer() const {
  return LevelScorer(cfg, *treeSnapshot, levelStates, fragmentationRatio.load(),
                     lastL0CompactionTime);
}

CompactionTrigger LSMTree::GetCompactionTrigger(int level) const {
  std::lock_guard<std::mutex> l(treeMutex);
  return scorer().GetCompactionTrigger(level);
}

uint64_t LSMTree::FlushTableSize() const {
  std::lock_guard<std::mutex> l(treeMutex);
  return scorer().FlushTableSize();
}

uint64_t LSMTree::DynamicFlushTableSize() const {
  std::lock_guard<std::mutex> l(treeMutex);
  return scorer().DynamicFlushTableSize();
}

bool LSMTree::L0TTLExpired() const {
  std::lock_guard<std::mutex> l(treeMutex);
  return scorer().L0TTLExpired();
}

std::vector<LevelState> LSMTree::GetLevelStates() const {
  std::lock_guard<std::mutex> l(treeMutex);
  return levelStates;
}

uint64_t LSMTree::GetMemtableMemUsed() const {
  std::lock_guard<std::mutex> l(treeMutex);
  return activeMemtable ? activeMemtable->MemoryUsed() : 0;
}

uint64_t LSMTree::GetMemtablesMemUsed() const {
  std::lock_guard<std::mutex> l(treeMutex);
  // The list holds the active memtable and the frozen ones not yet flushed.
  uint64_t total = 0;
  for (const auto& m : memtables) total += m->MemoryUsed();
  return total;
}

uint64_t LSMTree::GetTotalSize() const {
  return static_cast<uint64_t>(std::max<int64_t>(totalBytes.load(), 0)) +
         (checkpointManager ? checkpointManager->GetHeldBytes() : 0);
}

size_t LSMTree::GetNumMemtables() const {
  std::lock_guard<std::mutex> l(treeMutex);
  return memtables.size();
}

}  // namespace larch
