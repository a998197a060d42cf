#include "lsm/compaction_picker.h"

#include <algorithm>
#include <string>

namespace larch {

uint64_t TablesFileSize(const TreeSnapshot::TableList& tables) {
  uint64_t sum = 0;
  for (const auto& t : tables) sum += t->GetFileSize();
  return sum;
}

uint64_t TablesLogicalSize(const TreeSnapshot::TableList& tables) {
  uint64_t sum = 0;
  for (const auto& t : tables) sum += t->GetLogicalSize();
  return sum;
}

bool RefusedByFragmentation(const LSMTreeConfig& cfg, CompactionTrigger::Reason reason,
                            int srcLevel, int dstLevel, float writeAmp, double fragmentationRatio) {
  if (reason == CompactionTrigger::ExternalCompactAll ||
      reason == CompactionTrigger::DropEncryptionKeys || reason == CompactionTrigger::External) {
    return false;
  }
  if (srcLevel <= 0 || !cfg.EnableLSD || dstLevel != cfg.NumLevels - 1) return false;
  // A ratio of 0 allows everything (1.1 / 0 is infinite).
  return static_cast<double>(writeAmp) > 1.1 / fragmentationRatio;
}

std::vector<TreeSnapshot::TableList> RangeCompactionGroups(int level,
                                                           const TreeSnapshot::TableList& tables) {
  std::vector<TreeSnapshot::TableList> groups;
  if (level == 0) {
    for (const auto& t : tables) groups.push_back({t});
    return groups;
  }
  TreeSnapshot::TableList run;
  for (const auto& t : tables) {
    if (t->GetState() == TableState::Available) {
      run.push_back(t);
    } else if (!run.empty()) {
      groups.push_back(std::move(run));
      run.clear();
    }
  }
  if (!run.empty()) groups.push_back(std::move(run));
  return groups;
}

CompactionPicker::CompactionPicker(const LSMTreeConfig& cfg, const TreeSnapshot& snapshot,
                                   std::vector<LevelState>& levelStates, const LevelScorer& scorer,
                                   const KeyComparator& keyCompare, StateOf stateOf)
    : cfg(cfg),
      snapshot(snapshot),
      levelStates(levelStates),
      scorer(scorer),
      keyCompare(keyCompare),
      stateOf(std::move(stateOf)) {}

std::vector<CompactionTriggerEntry> CompactionPicker::GetCompactionTriggers() const {
  std::vector<CompactionTriggerEntry> out;
  const int levels = std::min(cfg.NumLevels, snapshot.NumLevels());
  for (int level = 0; level < levels; level++) {
    const CompactionTrigger t = scorer.GetCompactionTrigger(level);
    if (t.reason != CompactionTrigger::WontTrigger) out.push_back({level, t.Ratio, t.reason});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.Ratio > b.Ratio; });
  return out;
}

bool CompactionPicker::IsCompactionNeeded() const {
  const int levels = std::min(cfg.NumLevels, snapshot.NumLevels());
  for (int level = 0; level < levels; level++) {
    if (scorer.GetCompactionTrigger(level).reason != CompactionTrigger::WontTrigger) return true;
  }
  return false;
}

bool CompactionPicker::usable(Table& t) const {
  const TableState s = stateOf(t);
  return s == TableState::Available || (historyAllowed && s == TableState::History);
}

TreeSnapshot::TableList CompactionPicker::tablesIn(int level, const Slice& start,
                                                   const Slice& end) const {
  KeyComparator cmp = keyCompare;
  return snapshot.GetTables(level, start, end, -1, cmp);
}

Status CompactionPicker::checkAvailable(const TreeSnapshot::TableList& tables) const {
  for (const auto& t : tables) {
    if (!usable(*t)) {
      return Status(Status::RetryLater, "Table unavailable: " + std::to_string(t->GetID()));
    }
  }
  return Status();
}

Status CompactionPicker::GetCompactionCandidates(int level, CompactionTrigger::Reason reason,
                                                 CompactionCandidates& out) {
  out = CompactionCandidates();
  historyAllowed = cfg.EnableHistoryCompaction && (reason == CompactionTrigger::History ||
                                                   reason == CompactionTrigger::ExternalCompactAll);
  if (level > 0 && reason != CompactionTrigger::ExternalCompactAll) {
    if (reason == CompactionTrigger::FileCount && scorer.IsAboveLastLevel(level)) {
      out.src = PickLSDFileCountTables(level);
      out.dstLevel = level;
    } else {
      (void)pickCandidatesFromCursor(level, out);
      if (!out.src.empty() && !out.dst.empty()) {
        const Slice low =
            keyCompare(out.src.front()->GetMinKey(), out.dst.front()->GetMinKey()) <= 0
                ? out.src.front()->GetMinKey()
                : out.dst.front()->GetMinKey();
        const Slice high = keyCompare(out.src.back()->GetMaxKey(), out.dst.back()->GetMaxKey()) >= 0
                               ? out.src.back()->GetMaxKey()
                               : out.dst.back()->GetMaxKey();
        // Every source table inside the destinations' span goes in the same
        // merge.
        TreeSnapshot::TableList run;
        for (const auto& t : tablesIn(level, low, high)) {
          if (!usable(*t)) break;
          run.push_back(t);
        }
        if (run.size() > out.src.size()) {
          if (keyCompare(run.front()->GetMinKey(), low) < 0) run.erase(run.begin());
          if (!run.empty() && keyCompare(run.back()->GetMaxKey(), high) > 0) run.pop_back();
          if (!run.empty()) out.src = std::move(run);
        }
      }
    }
  } else {
    std::string low, high;
    for (const auto& t : snapshot.GetLevelTablesForCompaction(level, historyAllowed)) {
      if (!usable(*t)) break;
      if (out.src.empty() || keyCompare(t->GetMinKey(), Slice(low)) < 0) {
        low = t->GetMinKey().ToString();
      }
      if (out.src.empty() || keyCompare(t->GetMaxKey(), Slice(high)) > 0) {
        high = t->GetMaxKey().ToString();
      }
      out.src.push_back(t);
    }
    if (!out.src.empty() && !PickDestination(level, Slice(low), Slice(high), out).ok()) {
      out = CompactionCandidates();
    }
  }

  if (level == 0 && out.src.empty()) {
    const uint64_t free = snapshot.GetLevel(0).tables.size() - levelStates[0].compacting.Tables;
    if (free > cfg.MaxNumLevel0Tables) {
      out.src = PickLevel0LocalTables();
      out.dstLevel = 0;
      out.dst.clear();
    }
  }
  if (out.src.empty()) {
    out = CompactionCandidates();
    return Status(Status::RetryLater, "Unable to find compaction candidates");
  }
  levelStates[level].CompactionCursor = NextTableStartKey(level, *out.src.back());
  return Status();
}

Status CompactionPicker::pickCandidatesFromCursor(int level, CompactionCandidates& out) {
  const std::string cursor = levelStates[level].CompactionCursor;
  std::vector<std::pair<std::string, std::string>> ranges;
  if (cursor.empty()) {
    ranges.emplace_back("", "");
  } else {
    ranges.emplace_back(cursor, "");
    ranges.emplace_back("", cursor);
  }
  Status last;
  for (const auto& [start, end] : ranges) {
    TreeSnapshot::TableList run;
    CompactionCandidates chosen;
    for (const auto& t : tablesIn(level, Slice(start), Slice(end))) {
      if (!usable(*t)) {
        if (stateOf(*t) == TableState::History && !historyAllowed) break;
        if (!run.empty()) break;
        continue;
      }
      const Slice low = run.empty() ? t->GetMinKey() : run.front()->GetMinKey();
      CompactionCandidates d;
      Status s = PickDestination(level, low, t->GetMaxKey(), d);
      if (!s.ok()) {
        last = s;
        if (!run.empty()) break;
        continue;
      }
      run.push_back(t);
      chosen.dstLevel = d.dstLevel;
      chosen.dst = std::move(d.dst);
      if (TablesLogicalSize(run) + TablesLogicalSize(chosen.dst) >= cfg.MinCompactSize) break;
    }
    if (!run.empty()) {
      out.src = std::move(run);
      out.dstLevel = chosen.dstLevel;
      out.dst = std::move(chosen.dst);
      return Status();
    }
  }
  return last;
}

Status CompactionPicker::PickDestination(int level, const Slice& low, const Slice& high,
                                         CompactionCandidates& out) {
  int dst = level < cfg.NumLevels - 1 ? level + 1 : level;
  if (level == 0 && cfg.EnableDynamicLevelSize && cfg.NumLevels > 1) {
    dst = 1;
    for (int j = 1; j < cfg.NumLevels; j++) {
      if (j > 1 && scorer.BaseLevelAwareTargetSize(j, false, HistoryExclusion::IncludeAll) >
                       cfg.MaxBaseLevelSize) {
        break;
      }
      dst = j;
      if (scorer.LevelLogicalSize(j, false, true, HistoryExclusion::IncludeAll) != 0) break;
    }
  }
  // A last level holding only history hands its work to the level above,
  // itself included.
  if (scorer.IsLastLevel(dst) &&
      scorer.LevelLogicalSize(dst, true, false, HistoryExclusion::ExcludeHistory) == 0) {
    dst--;
  }
  out.dstLevel = dst;
  out.dst.clear();
  if (dst == level) return Status();

  TreeSnapshot::TableList tables = tablesIn(dst, low, high);
  Status s = checkAvailable(tables);
  if (!s.ok()) return s;
  if (scorer.IsLastLevel(dst)) {
    const uint64_t tableSize = scorer.LevelTableSize(dst, HistoryExclusion::IncludeAll).first;
    if (TablesLogicalSize(tables) < tableSize) {
      tables.clear();
      uint64_t sum = 0;
      for (const auto& t : tablesIn(dst, low, Slice())) {
        if (sum >= tableSize) break;
        s = checkAvailable({t});
        if (!s.ok()) return s;
        tables.push_back(t);
        sum += t->GetLogicalSize();
      }
    }
  }
  out.dst = std::move(tables);
  return Status();
}

TreeSnapshot::TableList CompactionPicker::PickLevel0LocalTables() {
  const TreeSnapshot::TableList tables = snapshot.GetLevelTablesForCompaction(0, false);
  TreeSnapshot::TableList picked;
  uint64_t sum = 0;
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
    if (stateOf(**it) != TableState::Available) break;
    const uint64_t size = (*it)->GetLogicalSize();
    if (picked.size() >= 2) {
      // The average may not grow: (sum + size) / (n + 1) <= sum / n.
      const double n = static_cast<double>(picked.size());
      if ((static_cast<double>(sum) + static_cast<double>(size)) / (n + 1) >
          static_cast<double>(sum) / n) {
        break;
      }
    }
    picked.push_back(*it);
    sum += size;
  }
  if (picked.size() < 2) return {};
  std::reverse(picked.begin(), picked.end());
  return picked;
}

TreeSnapshot::TableList CompactionPicker::PickLSDFileCountTables(int level) {
  if (levelStates[level].localCompactionRunning) return {};
  int guard = -1;
  for (int g = level - 1; g >= 0; g--) {
    if (snapshot.GetLevel(g).tables.empty()) continue;
    if (g == level - 1 || g == 0) guard = g;
    break;
  }
  const TreeSnapshot::TableList tables = snapshot.GetLevelTables(level);
  const size_t w =
      std::max<size_t>(2, static_cast<size_t>(static_cast<double>(tables.size()) * cfg.AuxRatio2));
  TreeSnapshot::TableList best;
  uint64_t bestSize = 0;
  for (size_t i = 0; i + w <= tables.size(); i++) {
    bool available = true;
    uint64_t size = 0;
    for (size_t j = i; j < i + w && available; j++) {
      available = stateOf(*tables[j]) == TableState::Available;
      size += tables[j]->GetLogicalSize();
    }
    if (!available) continue;
    if (guard >= 0) {
      for (const auto& t :
           tablesIn(guard, tables[i]->GetMinKey(), tables[i + w - 1]->GetMaxKey())) {
        if (stateOf(*t) != TableState::Available) {
          available = false;
          break;
        }
      }
      if (!available) continue;
    }
    if (best.empty() || size < bestSize) {
      best.assign(tables.begin() + static_cast<ptrdiff_t>(i),
                  tables.begin() + static_cast<ptrdiff_t>(i + w));
      bestSize = size;
    }
  }
  return best;
}

std::string CompactionPicker::NextTableStartKey(int level, Table& table) {
  KeyComparator cmp = keyCompare;
  const TreeSnapshot::TableList next =
      snapshot.GetTables(level, table.GetMaxKey(), Slice(), 2, cmp);
  return next.size() == 2 ? next[1]->GetMinKey().ToString() : std::string();
}

}  // namespace larch
