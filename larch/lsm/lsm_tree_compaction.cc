// One compaction of a tree: marking its inputs, merging or moving them, and
// installing the outputs.
#include <chrono>
#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "lsm/lsm_tree.h"
#include "platform/precondition.h"
#include "util/scope_utils.h"

namespace larch {

namespace {

// Outputs of a failed compaction: marked Deleted, their files go with the
// last reference.
void DropOutputs(TreeSnapshot::TableList& outputs) {
  for (const auto& t : outputs) t->SetState(TableState::Deleted);
  outputs.clear();
}

std::string TriggerJSON(CompactionTrigger trigger) {
  nlohmann::json j;
  j["Ratio"] = trigger.Ratio;
  j["Reason"] = CompactionTrigger::ReasonName(trigger.reason);
  return j.dump();
}

}  // namespace

CompactionPicker LSMTree::picker(const LevelScorer& scorer) {
  if (void (*hook)() = pickerHook.load()) hook();
  // Pickers live one at a time under treeMutex: the last one is done.
  pickerSnapshot.reset();
  return CompactionPicker(cfg, *treeSnapshot, levelStates, scorer, keyCompare,
                          [this](Table& t) { return stateForSelection(t); });
}

TableState LSMTree::stateForSelection(Table& table) {
  // A running flush owns the kept writer outside treeMutex: it is not even
  // read until the flush slot is known to be free.
  if (table.GetState() == TableState::Writing && !flushInProgress.load() && dataLevelWriter) {
    // Closing the kept writer makes its last table final; the picker goes on
    // with the snapshot it holds, whose tables are the same objects.
    dataLevelWriter.reset();
    pickerSnapshot = treeSnapshot;
    setTreeSnapshot(TreeSnapshot::Clone(*treeSnapshot, false));
  }
  return table.GetState();
}

bool LSMTree::isCompactionNeeded() const {
  std::lock_guard<std::mutex> l(treeMutex);
  const LevelScorer sc = scorer();
  auto& self = const_cast<LSMTree&>(*this);
  return self.picker(sc).IsCompactionNeeded();
}

std::vector<CompactionTriggerEntry> LSMTree::getCompactionTriggers() const {
  std::lock_guard<std::mutex> l(treeMutex);
  const LevelScorer sc = scorer();
  auto& self = const_cast<LSMTree&>(*this);
  return self.picker(sc).GetCompactionTriggers();
}

void LSMTree::markTables(TableState state, int level, const TableList& tables,
                         const std::string& historyStartKey) {
  TableSetSizes sums;
  for (const auto& t : tables) {
    const uint64_t logical = t->GetLogicalSize();
    if (!historyStartKey.empty() && keyCompare(t->GetMinKey(), Slice(historyStartKey)) >= 0) {
      sums.HistoryWindowSize += logical;
      sums.HistorySize += t->GetRecordedLogicalSize();
    }
    sums.LogicalSize += logical;
    sums.PhysicalSize += t->GetFileSize();
    sums.WastedSize += t->GetExtraFileBytes();
    sums.Tables++;
    t->SetState(state);
  }
  TableSetSizes& c = levelStates[level].compacting;
  scoreEpoch.fetch_add(1);
  if (state == TableState::Compacting) {
    c.LogicalSize += sums.LogicalSize;
    c.HistoryWindowSize += sums.HistoryWindowSize;
    c.HistorySize += sums.HistorySize;
    c.PhysicalSize += sums.PhysicalSize;
    c.WastedSize += sums.WastedSize;
    c.Tables += sums.Tables;
  } else {
    c.LogicalSize -= sums.LogicalSize;
    c.HistoryWindowSize -= sums.HistoryWindowSize;
    c.HistorySize -= sums.HistorySize;
    c.PhysicalSize -= sums.PhysicalSize;
    c.WastedSize -= sums.WastedSize;
    c.Tables -= sums.Tables;
  }
}

void LSMTree::restoreTableStates(int srcLevel, const TableList& srcTables, int dstLevel,
                                 const TableList& dstTables, const std::string& historyStartKey) {
  markTables(TableState::Available, srcLevel, srcTables, historyStartKey);
  markTables(TableState::Available, dstLevel, dstTables, historyStartKey);
  if (historyStartKey.empty()) return;
  const std::string start = treeSnapshot->GetHistoryStartKey();
  for (const auto& t : dstTables) {
    if (!start.empty() && keyCompare(t->GetMinKey(), Slice(start)) >= 0) {
      t->SetState(TableState::History);
    }
  }
  updateHistoryFigures();
}

bool LSMTree::checkTableOrder(const TreeSnapshot& snapshot) {
  const std::string start = snapshot.GetHistoryStartKey();
  for (int i = 1; i < snapshot.NumLevels(); i++) {
    const TableList tables = snapshot.GetLevelTables(i);
    const bool lastLSD = cfg.EnableLSD && i == cfg.NumLevels - 1;
    for (size_t j = 0; j + 1 < tables.size(); j++) {
      Table& t = *tables[j];
      Table& n = *tables[j + 1];
      if (versionCompare(t.GetMaxKey(), n.GetMinKey()) >= 0) {
        logger->Log(kLogCritical, "TableID: {} out of order", n.GetID());
        return false;
      }
      const TableState state = t.GetState();
      if (lastLSD && !start.empty()) {
        const bool behind = keyCompare(t.GetMinKey(), Slice(start)) < 0;
        if (behind && state == TableState::History) {
          logger->Log(kLogCritical,
                      "TableID:{} has history state despite being behind "
                      "historyStartKey:{}",
                      t.GetID(), MVCCKeyToString(Slice(start)));
          return false;
        }
        if (!behind && state == TableState::Available) {
          logger->Log(kLogCritical,
                      "TableID:{} has available state despite being ahead of "
                      "historyStartKey:{}",
                      t.GetID(), MVCCKeyToString(Slice(start)));
          return false;
        }
      }
      if (!lastLSD && state == TableState::History) {
        logger->Log(kLogCritical, "TableID:{} has history state despite not being in history level",
                    t.GetID());
        return false;
      }
    }
  }
  return true;
}

void LSMTree::verifyAfterCompaction(const TreeSnapshot& snapshot, CompactionTrigger trigger) {
  if (!checkTableOrder(snapshot)) {
    throw std::runtime_error("Compaction verification failed for trigger " + TriggerJSON(trigger));
  }
}

Status LSMTree::compactLevel(int level, std::unique_lock<std::mutex>& lock,
                             CompactionTrigger trigger, const GCContextFactory& factory) {
  CompactionCandidates c;
  Status s;
  {
    const LevelScorer sc = scorer();
    s = picker(sc).GetCompactionCandidates(level, trigger.reason, c);
    pickerSnapshot.reset();
  }
  if (!s.ok()) {
    stats.NRetryCompacts.fetch_add(1);
    return s;
  }
  return compactLevelForInputs(level, c.dstLevel, lock, trigger, c.src, c.dst, factory, nullptr);
}

Status LSMTree::compactTable(int level, std::unique_lock<std::mutex>& lock,
                             const std::shared_ptr<Table>& table, CompactionTrigger trigger,
                             CompactionStats* cstats) {
  const TableState state = table->GetState();
  const bool allowed =
      state == TableState::Available ||
      (state == TableState::History && trigger.reason == CompactionTrigger::DropEncryptionKeys);
  if (!allowed) {
    return Status(Status::RetryLater,
                  "Table in state " + TableStateName(state) + " not available for compaction");
  }
  return compactLevelForInputs(level, level, lock, trigger, {table}, {}, nullptr, cstats);
}

Status LSMTree::compactLevelForInputs(int srcLevel, int dstLevel,
                                      std::unique_lock<std::mutex>& lock, CompactionTrigger trigger,
                                      const TableList& srcTables, const TableList& dstTables,
                                      GCContextFactory factory, CompactionStats* cstats) {
  HD_EXPECTS(!srcTables.empty());
  ScopedTimer timer(cfg.CompactionTimeHistogram);
  const auto started = std::chrono::steady_clock::now();
  uint64_t srcLogicalBefore, srcTargetBefore;
  {
    const LevelScorer sc = scorer();
    srcLogicalBefore =
        sc.LevelLogicalSize(srcLevel, false, false, HistoryExclusion::ExcludeHistory);
    srcTargetBefore = sc.LevelTargetSize(srcLevel, false, HistoryExclusion::ExcludeHistory).first;
  }
  if (trigger.reason == CompactionTrigger::L0TTL) {
    lastL0CompactionTime = started;
    scoreEpoch.fetch_add(1);
    stats.NTTLCompacts.fetch_add(1);
  }

  const uint64_t fileSrc = TablesFileSize(srcTables);
  const uint64_t fileDst = TablesFileSize(dstTables);
  const uint64_t logicalSrc = TablesLogicalSize(srcTables);
  const uint64_t logicalDst = TablesLogicalSize(dstTables);
  uint64_t extra = 0;
  if (trigger.reason == CompactionTrigger::InternalFragmentation) {
    for (const auto& t : dstTables) extra += t->GetExtraFileBytes();
  }
  const float writeAmp =
      static_cast<float>(logicalDst + extra) / static_cast<float>(logicalSrc + extra);
  const bool bottom = dstLevel > 0 && dstLevel >= treeSnapshot->GetMaxLevel();

  if (RefusedByFragmentation(cfg, trigger.reason, srcLevel, dstLevel, writeAmp,
                             fragmentationRatio.load())) {
    stats.NRetryCompacts.fetch_add(1);
    return Status(Status::RetryLater,
                  "Skipped compaction due to higher fragmentation of selected candidates");
  }
  bool localFlag = false;
  if (trigger.reason == CompactionTrigger::FileCount && srcLevel == dstLevel && srcLevel != 0) {
    stats.NNonL0LocalCompacts.fetch_add(1);
    if (levelStates[srcLevel].localCompactionRunning) {
      return Status(Status::Invalid,
                    cfg.Name + " : Only one local compaction is allowed for non-L0 levels");
    }
    levelStates[srcLevel].localCompactionRunning = true;
    localFlag = true;
  }

  std::string low = srcTables.front()->GetMinKey().ToString();
  std::string high = srcTables.back()->GetMaxKey().ToString();
  if (!dstTables.empty()) {
    if (keyCompare(dstTables.front()->GetMinKey(), Slice(low)) < 0) {
      low = dstTables.front()->GetMinKey().ToString();
    }
    if (keyCompare(dstTables.back()->GetMaxKey(), Slice(high)) > 0) {
      high = dstTables.back()->GetMaxKey().ToString();
    }
  }
  std::string h;
  if (bottom) {
    const std::string start = treeSnapshot->GetHistoryStartKey();
    if (!start.empty() && keyCompare(Slice(start), Slice(high)) <= 0) {
      HD_EXPECTS(cfg.EnableHistoryCompaction ||
                 trigger.reason == CompactionTrigger::DropEncryptionKeys);
      HD_EXPECTS(cfg.EnableLSD);
      h = start;
    }
  }

  markTables(TableState::Compacting, srcLevel, srcTables, h);
  markTables(TableState::Compacting, dstLevel, dstTables, h);
  if (!h.empty()) updateHistoryFigures();

  Status result;
  TableList srcOutputs, dstOutputs;
  bool merged = false;
  bool srcRange = false, dstRange = false;
  const std::string srcLow = srcTables.front()->GetMinKey().ToString();
  const std::string srcHigh = srcTables.back()->GetMaxKey().ToString();
  // A throw (exhausted memory, a host file system) undoes the compaction as
  // a failure does, so that its tables can be compacted again.
  const int unwinding = std::uncaught_exceptions();
  defer exit([&] {
    if (!lock.owns_lock()) lock.lock();
    if (localFlag) {
      if (!levelStates[srcLevel].localCompactionRunning) {
        logger->Log(kLogCritical, "{}: localCompactionRunning should be true", cfg.Name);
      }
      levelStates[srcLevel].localCompactionRunning = false;
    }
    if (srcRange) {
      Status rs = levelStates[srcLevel].ReleaseRange(Slice(srcLow), Slice(srcHigh));
      if (!rs.ok()) logger->Log(kLogCritical, "srcLevel:{} Status:{}", srcLevel, rs.String());
    }
    if (dstRange) {
      Status rs = levelStates[dstLevel].ReleaseRange(Slice(low), Slice(high));
      if (!rs.ok()) logger->Log(kLogCritical, "dstLevel:{} Status:{}", dstLevel, rs.String());
    }
    if (result.code() > Status::OkDocNotFound || std::uncaught_exceptions() > unwinding) {
      if (merged) {
        DropOutputs(srcOutputs);
        DropOutputs(dstOutputs);
      }
      restoreTableStates(srcLevel, srcTables, dstLevel, dstTables, h);
    }
  });

  if (dstLevel > 0) {
    if (levelStates[dstLevel].OverlapsOngoing(Slice(low), Slice(high))) {
      stats.NRetryCompacts.fetch_add(1);
      result = Status(Status::RetryLater, "Input range intersects with ongoing compaction");
      return result;
    }
    if (!h.empty() && srcLevel != dstLevel) {
      result = levelStates[srcLevel].AcquireRange(Slice(srcLow), Slice(srcHigh));
      if (!result.ok()) return result;
      srcRange = true;
    }
    result = levelStates[dstLevel].AcquireRange(Slice(low), Slice(high));
    if (!result.ok()) return result;
    dstRange = true;
  }

  merged = srcLevel == dstLevel || (srcLevel == 0 && srcTables.size() > 1) || !dstTables.empty() ||
           purgerRunning.load() || (bottom && cfg.EnableLSD);
  double bloomAccuracy = 0, bottomBloomAccuracy = 0;
  if (!cfg.EnableLSD) {
    bloomAccuracy = cfg.BloomFilterAccuracy;
    bottomBloomAccuracy = cfg.BloomFilterAccuracy > 0 && bottom
                              ? cfg.BloomFilterAccuracyForBottomLevel
                              : cfg.BloomFilterAccuracy;
  }
  uint64_t srcTableSize, dstTableSize;
  {
    const LevelScorer sc = scorer();
    srcTableSize = sc.LevelTableSize(srcLevel, HistoryExclusion::IncludeAll).first;
    dstTableSize = sc.LevelTableSize(dstLevel, HistoryExclusion::IncludeAll).first;
  }

  lock.unlock();
  if (!factory) factory = cfg.AuxHook1;
  auto [filter, fs] = makeItemGCFilter(factory, bottom, 0, false);
  if (!fs.ok()) {
    result = fs;
    return result;
  }
  if (merged) {
    result = mergeSSTables(srcLevel, dstLevel, srcTables, dstTables, srcTableSize, dstTableSize,
                           bloomAccuracy, bottomBloomAccuracy, srcOutputs, dstOutputs, *filter,
                           trigger, h);
  } else {
    dstOutputs = srcTables;
  }
  lock.lock();
  const uint64_t written = TablesFileSize(srcOutputs) + TablesFileSize(dstOutputs);
  levelStates[dstLevel].NWriteBytes += written;
  if (!result.ok()) return result;

  if (merged) {
    for (const auto& t : srcOutputs) t->SetState(TableState::Available);
    const std::string start = treeSnapshot->GetHistoryStartKey();
    for (const auto& t : dstOutputs) {
      const bool history =
          !h.empty() && !start.empty() && keyCompare(t->GetMinKey(), Slice(start)) >= 0;
      t->SetState(history ? TableState::History : TableState::Available);
    }
  }
  std::shared_ptr<TreeSnapshot> next = TreeSnapshot::Clone(*treeSnapshot, false);
  if (srcLevel != 0 || dstLevel != 0) {
    next->RemoveTables(srcLevel, srcTables);
    next->RemoveTables(dstLevel, dstTables);
    next->InsertTables(srcLevel, srcOutputs);
    next->InsertTables(dstLevel, dstOutputs);
  } else {
    next->ReplaceTables(0, srcTables, dstOutputs);
  }
  if (cfg.EnableCompactVerification) {
    // Verified before the inputs are given up, so that a failure restores
    // them.
    try {
      verifyAfterCompaction(*next, trigger);
    } catch (const std::exception& e) {
      result = Status(Status::InternalError, e.what());
      return result;
    }
  }
  if (merged) {
    markTables(TableState::Deleted, srcLevel, srcTables, h);
    markTables(TableState::Deleted, dstLevel, dstTables, h);
    stats.NTablesDeleted.fetch_add(srcTables.size() +
                                   (srcLevel != 0 || dstLevel != 0 ? dstTables.size() : 0));
    stats.NTablesCreated.fetch_add(srcOutputs.size() + dstOutputs.size());
  } else {
    restoreTableStates(srcLevel, srcTables, dstLevel, dstTables, h);
  }
  if (logger->ShouldLog(kLogTrace)) {
    logger->Log(kLogTrace,
                "\n{} Before compaction ==========>\n{}\n{} After compaction ==========>\n{}\n",
                cfg.Name, treeSnapshot->ToString(), cfg.Name, next->ToString());
  }
  setTreeSnapshot(std::move(next));
  if (treeSnapshot->userStats && filter->context) {
    if (UserStats* update = filter->context->GetUserStats())
      treeSnapshot->userStats->Merge(*update);
  }

  stats.NItemsGarbageCollected.fetch_add(filter->NItemsGarbageCollected);
  stats.NItemsMerged.fetch_add(filter->NItemsMerged);
  stats.NItemsTransformed.fetch_add(filter->NItemsTransformed);
  stats.NItemsDropped.fetch_add(filter->NItemsDropped);
  stats.NCompacts.fetch_add(1);
  const LevelScorer after = scorer();
  if (after.IsLastLevel(dstLevel)) stats.NDataLevelCompacts.fetch_add(1);
  if (trigger.reason == CompactionTrigger::FileCount) {
    stats.NFileCountCompacts.fetch_add(1);
    if (after.IsLastLevel(dstLevel)) stats.NDataLevelFileCountCompacts.fetch_add(1);
  }
  if (trigger.reason == CompactionTrigger::InternalFragmentation) {
    stats.NInternalFragmentationCompacts.fetch_add(1);
  }
  const uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started)
                                                .count());
  if (cstats != nullptr) {
    cstats->bytesWritten.fetch_add(written);
    cstats->bytesRead.fetch_add(fileSrc + fileDst);
    cstats->durationMs += ms;
  }
  if (logger->ShouldLog(kLogDebug)) {
    const double seconds = static_cast<double>(ms) / 1000;
    const double mb = 1.0 / 1048576;
    logger->Log(kLogDebug,
                "Performed compaction: triggerRatio:{}=>{} ({}/{}) srcLevel:{} ({}), dstLevel:{} "
                "({}), WriteAmp:{:.2f}, srcNumTables:{}, dstNumTables:{}, srcOutNumTables:{}, "
                "dstOutNumTables:{}, gcRatio:{:.2f}, duration: {}ms, readRate:{:.2f}MB/s, "
                "writeRate:{:.2f}MB/s",
                trigger.Ratio, after.GetCompactionTrigger(srcLevel).Ratio, srcTargetBefore,
                srcLogicalBefore, srcLevel, logicalSrc, dstLevel, logicalDst, writeAmp,
                srcTables.size(), dstTables.size(), srcOutputs.size(), dstOutputs.size(),
                static_cast<double>(written) / (static_cast<double>(fileDst) + 0.01), ms,
                seconds > 0 ? static_cast<double>(fileSrc + fileDst) * mb / seconds : 0.0,
                seconds > 0 ? static_cast<double>(written) * mb / seconds : 0.0);
  }
  return Status();
}

}  // namespace larch
