#include <stdexcept>
#include <unordered_set>

#include "lsm/mvcc/key_utils.h"
#include "lsm/tree_snapshot.h"

namespace larch {

bool TreeSnapshot::covers(Table& table, const Slice& key, const KeyComparator& cmp) const {
  return cmp(table.GetMinKey(), key) <= 0 && cmp(key, table.GetMaxKey()) <= 0;
}

void TreeSnapshot::GetTablesForKey(const Slice& key, const std::function<bool(Table&)>& visitor,
                                   bool lastLevelOnly, const KeyComparator* keyCompare) const {
  if (levels.empty()) throw std::out_of_range("tree snapshot without levels");
  const KeyComparator& cmp = keyCompare != nullptr ? *keyCompare : comparator;
  int first = NumLevels() - 1;
  // Level 0 is searched table by table, newest first, also where it is the
  // deepest level: its tables overlap.
  if (!lastLevelOnly || first == 0) {
    const TableList& l0 = levels[0]->tables;
    for (auto it = l0.rbegin(); it != l0.rend(); ++it) {
      if (covers(**it, key, cmp) && visitor(**it)) return;
    }
    if (NumLevels() == 1) return;
    first = 1;
  }
  for (int level = first; level < NumLevels(); level++) {
    const TableList& tables = levels[level]->tables;
    const int32_t i = FindTableIndex(level, key, cmp);
    if (i < static_cast<int32_t>(tables.size()) && covers(*tables[i], key, cmp) &&
        visitor(*tables[i])) {
      return;
    }
  }
}

TreeSnapshot::TableList TreeSnapshot::GetTables(int level, const Slice& start, const Slice& end,
                                                int32_t limit, KeyComparator& cmp) const {
  if (!cmp) cmp = comparator;
  const TableList& tables = levels[level]->tables;
  TableList out;
  if (level == 0) {
    for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
      if (KeyRangesOverlap(cmp, start, end, (*it)->GetMinKey(), (*it)->GetMaxKey())) {
        out.push_back(*it);
      }
    }
    return out;
  }
  const int32_t i = FindTableIndex(level, start, cmp);
  if (i < 0) throw std::runtime_error("Negative index in gettables");
  for (size_t j = i; j < tables.size(); j++) {
    if (!end.empty() && cmp(tables[j]->GetMinKey(), end) > 0) break;
    if (static_cast<int64_t>(out.size()) == limit) break;
    out.push_back(tables[j]);
  }
  return out;
}

bool TreeSnapshot::AllOverlappingTablesAvailable(int level, const Slice& start,
                                                 const Slice& end) const {
  KeyComparator cmp = comparator;
  for (const auto& t : GetTables(level, start, end, -1, cmp)) {
    if (t->GetState() != TableState::Available) return false;
  }
  return true;
}

TreeSnapshot::TableList TreeSnapshot::GetOverlappingTables(int level, const Slice& start,
                                                           const Slice& end,
                                                           bool historyAllowed) const {
  KeyComparator cmp = comparator;
  TableList out;
  for (const auto& t : GetTables(level, start, end, -1, cmp)) {
    const TableState s = t->GetState();
    if (s != TableState::Available && !(historyAllowed && s == TableState::History)) break;
    out.push_back(t);
  }
  return out;
}

TreeSnapshot::TableList TreeSnapshot::GetHistoryTables(int level) const {
  if (level == 0 || historyStartKey.empty()) return {};
  const TableList& tables = levels[level]->tables;
  const int32_t i = FindTableIndex(level, Slice(historyStartKey), comparator);
  return TableList(tables.begin() + i, tables.end());
}

TreeSnapshot::TableList TreeSnapshot::GetLastLevelHistoryTables() const {
  return GetHistoryTables(numLevels - 1);
}

uint64_t TreeSnapshot::GetLevelLogicalSize(int level) const {
  uint64_t sum = 0;
  for (const auto& t : levels[level]->tables) {
    if (t->GetState() != TableState::Compacting) sum += t->GetLogicalSize();
  }
  return sum;
}

uint64_t TreeSnapshot::GetLevelDataSize(int level) const {
  uint64_t sum = 0;
  for (const auto& t : levels[level]->tables) {
    if (t->GetState() != TableState::Compacting) sum += t->GetRecordedLogicalSize();
  }
  return sum;
}

uint64_t TreeSnapshot::GetLevelHistoryLogicalSize(int level) const {
  uint64_t sum = 0;
  for (const auto& t : GetHistoryTables(level)) {
    if (t->GetState() != TableState::Compacting) sum += t->GetLogicalSize();
  }
  return sum;
}

uint64_t TreeSnapshot::GetLevelHistoryDataSize(int level) const {
  uint64_t sum = 0;
  for (const auto& t : GetHistoryTables(level)) {
    if (t->GetState() != TableState::Compacting) sum += t->GetRecordedLogicalSize();
  }
  return sum;
}

TreeSnapshot::TableList TreeSnapshot::GetLevelTablesForCompaction(int level,
                                                                  bool ignoreHistory) const {
  const int last = numLevels - 1;
  const TableList& tables = levels[level]->tables;
  const TableList& lastTables = levels[last]->tables;
  auto prefix = [&](int32_t n) { return TableList(tables.begin(), tables.begin() + n); };
  if ((level != last && level != last - 1) || lastTables.empty()) return tables;
  if (!historyStartKey.empty() && !ignoreHistory) {
    return prefix(FindTableIndex(level, Slice(historyStartKey), comparator));
  }
  Table& t = *lastTables.back();
  if (t.GetState() == TableState::Writing) {
    if (level == last) return prefix(static_cast<int32_t>(tables.size()) - 1);
    return prefix(FindTableIndex(level, t.GetMinKey(), comparator));
  }
  return tables;
}

uint64_t TreeSnapshot::GetSizeDifference(const TreeSnapshot& other) const {
  size_t count = 0;
  for (const auto& l : levels) count += l->tables.size();
  std::unordered_set<uint64_t> ids(count);
  for (const auto& l : levels) {
    for (const auto& t : l->tables) ids.insert(t->GetID());
  }
  uint64_t diff = 0;
  for (const auto& l : other.levels) {
    for (const auto& t : l->tables) {
      if (ids.count(t->GetID()) == 0) diff += t->GetFileSize();
    }
  }
  return diff;
}

}  // namespace larch
