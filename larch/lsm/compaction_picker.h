#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "lsm/level_scorer.h"
#include "lsm/level_state.h"
#include "lsm/lsm_tree_config.h"
#include "lsm/tree_snapshot.h"
#include "util/status.h"

namespace larch {

// One level that needs compaction.
struct CompactionTriggerEntry {
  int level = 0;
  double Ratio = 0.0;
  CompactionTrigger::Reason reason = CompactionTrigger::WontTrigger;
};

// The inputs of one compaction, tables in key order.
struct CompactionCandidates {
  int dstLevel = 0;
  TreeSnapshot::TableList src;
  TreeSnapshot::TableList dst;
};

// Sums of the tables' file sizes and logical sizes.
uint64_t TablesFileSize(const TreeSnapshot::TableList& tables);
uint64_t TablesLogicalSize(const TreeSnapshot::TableList& tables);

// Whether one compaction of `srcLevel` into `dstLevel` with the given write
// amplification is refused because it would rewrite too much of the last
// level of an LSD tree for too little source data.
bool RefusedByFragmentation(const LSMTreeConfig& cfg, CompactionTrigger::Reason reason,
                            int srcLevel, int dstLevel, float writeAmp, double fragmentationRatio);

// The size hint of a compaction's output table writer: `tableSize` scaled by
// the inputs' ratio of file to logical bytes, at most 110% of `tableSize`;
// 0 (none) below 512 KiB.
uint64_t CompactionSizeHint(uint64_t tableSize, uint64_t fileBytes, uint64_t logicalBytes);

// The groups a range compaction rewrites in place on `level`, from the
// level's tables overlapping the range (in key order): each level-0 table
// alone; above level 0 every run of consecutive Available tables, so that no
// output spans a table another compaction holds.
std::vector<TreeSnapshot::TableList> RangeCompactionGroups(int level,
                                                           const TreeSnapshot::TableList& tables);

// Candidate selection over one tree snapshot: which levels need compaction
// in which order, and which tables one compaction of a level takes. Built by
// the tree under its mutex for one question; every reference must stay valid
// and unchanged meanwhile, except the cursors of `levelStates`, which
// selection advances.
//
// `stateOf` reads a table's state for selection; the tree closes a table it
// is still writing there, so that the table can be chosen.
class CompactionPicker {
 public:
  using StateOf = std::function<TableState(Table&)>;

  CompactionPicker(const LSMTreeConfig& cfg, const TreeSnapshot& snapshot,
                   std::vector<LevelState>& levelStates, const LevelScorer& scorer,
                   const KeyComparator& keyCompare, StateOf stateOf);

  // Levels whose trigger is not WontTrigger, highest ratio first; equal
  // ratios in ascending level order.
  std::vector<CompactionTriggerEntry> GetCompactionTriggers() const;
  bool IsCompactionNeeded() const;

  // OK with sources, or RetryLater "Unable to find compaction candidates".
  Status GetCompactionCandidates(int level, CompactionTrigger::Reason reason,
                                 CompactionCandidates& out);

  // The steps of selection, exposed for the tree and for tests.
  Status PickDestination(int level, const Slice& low, const Slice& high, CompactionCandidates& out);
  TreeSnapshot::TableList PickLevel0LocalTables();
  TreeSnapshot::TableList PickLSDFileCountTables(int level);
  // The key the next search of `level` starts at, after `table`.
  std::string NextTableStartKey(int level, Table& table);

 private:
  bool usable(Table& t) const;
  Status pickCandidatesFromCursor(int level, CompactionCandidates& out);
  TreeSnapshot::TableList tablesIn(int level, const Slice& start, const Slice& end) const;
  Status checkAvailable(const TreeSnapshot::TableList& tables) const;

  const LSMTreeConfig& cfg;
  const TreeSnapshot& snapshot;
  std::vector<LevelState>& levelStates;
  const LevelScorer& scorer;
  const KeyComparator& keyCompare;
  StateOf stateOf;
  bool historyAllowed = false;
};

}  // namespace larch
