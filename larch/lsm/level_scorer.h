#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "lsm/level_state.h"
#include "lsm/lsm_tree_config.h"
#include "lsm/tree_snapshot.h"

namespace larch {

// The size and compaction scores of a tree's levels: pure computations over
// one tree snapshot, the tree's level states and its configuration. The
// tree builds one under its mutex for every question; the references must
// stay valid (and unchanged) while it is used.
//
// Sizes are unsigned; mixed with ratios they go through double and come back
// truncated. A share larger than the level it is taken from fails a
// precondition naming the comparison.
class LevelScorer {
 public:
  using Clock = std::chrono::steady_clock;

  LevelScorer(const LSMTreeConfig& cfg, const TreeSnapshot& snapshot,
              const std::vector<LevelState>& levelState, double fragmentationRatio,
              Clock::time_point lastL0CompactionTime, Clock::time_point now = Clock::now());

  uint64_t LevelLogicalSize(int level, bool skipGarbage, bool includeCompacting,
                            HistoryExclusion exclusion) const;
  // `withoutHistory` non-zero leaves the history share in.
  uint64_t LevelWastedSize(int level, int withoutHistory) const;
  uint64_t LevelTableCount(int level, int withoutHistory) const;
  // The logical amount of garbage in the level, and the unconverted double.
  std::pair<uint64_t, double> LevelGarbage(int level, int keepHistoryWaste) const;
  std::pair<uint64_t, double> LevelTargetSize(int level, bool skipGarbage,
                                              HistoryExclusion exclusion) const;
  // LevelTargetSize, but MaxBaseLevelSize up to the base level.
  uint64_t BaseLevelAwareTargetSize(int level, bool skipGarbage, HistoryExclusion exclusion) const;
  std::pair<uint64_t, double> LevelTableSize(int level, HistoryExclusion exclusion) const;
  uint64_t FlushTableSize() const;
  uint64_t DynamicFlushTableSize() const;

  CompactionTrigger SizeTrigger(int level) const;
  CompactionTrigger FileCountTrigger(int level) const;
  CompactionTrigger GetCompactionTrigger(int level) const;
  bool L0TTLExpired() const;

  bool IsAboveLastLevel(int level) const;
  bool IsLastLevel(int level) const;
  bool IsHistoryLevel(int level) const { return IsAboveLastLevel(level) || IsLastLevel(level); }
  uint64_t HistoryWindowSizeOf(int level) const;
  uint64_t HistorySizeOf(int level) const;

 private:
  bool ttlElapsed() const;

  const LSMTreeConfig& cfg;
  const TreeSnapshot& snapshot;
  const std::vector<LevelState>& levelState;
  const double fragmentationRatio;
  const Clock::time_point lastL0CompactionTime;
  const Clock::time_point now;
};

}  // namespace larch
