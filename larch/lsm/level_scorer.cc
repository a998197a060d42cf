#include "lsm/level_scorer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/precondition.h"

namespace larch {

namespace {

uint64_t Truncate(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

uint64_t U(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

}  // namespace

std::string CompactionTrigger::ReasonName(int32_t reason) {
  static const char* const kNames[] = {"WontTrigger",
                                       "History",
                                       "Size",
                                       "InternalFragmentation",
                                       "FileCount",
                                       "L0TTL",
                                       "ExternalCompactAll",
                                       "DropEncryptionKeys",
                                       "External"};
  if (reason < 0 || reason > External) return "";
  return kNames[reason];
}

LevelScorer::LevelScorer(const LSMTreeConfig& cfg, const TreeSnapshot& snapshot,
                         const std::vector<LevelState>& levelState, double fragmentationRatio,
                         Clock::time_point lastL0CompactionTime, Clock::time_point now)
    : cfg(cfg),
      snapshot(snapshot),
      levelState(levelState),
      fragmentationRatio(fragmentationRatio),
      lastL0CompactionTime(lastL0CompactionTime),
      now(now) {}

bool LevelScorer::IsAboveLastLevel(int level) const {
  return cfg.EnableLSD && level == cfg.NumLevels - 2;
}

bool LevelScorer::IsLastLevel(int level) const {
  return cfg.EnableLSD && level == cfg.NumLevels - 1;
}

uint64_t LevelScorer::HistoryWindowSizeOf(int level) const {
  // The level above the last holds the stale-version deltas: it is history
  // only while the tree retains history. Counting it as history always kept
  // it from ever being merged into the last level, so superseded versions
  // were never dropped and the tree grew with every overwrite.
  if (IsAboveLastLevel(level)) {
    return snapshot.historyStartKey.empty() ? 0 : snapshot.GetLevelLogicalSize(level);
  }
  if (IsLastLevel(level)) return levelState[level].history.HistoryWindowSize;
  return 0;
}

uint64_t LevelScorer::HistorySizeOf(int level) const {
  if (IsAboveLastLevel(level)) {
    return snapshot.historyStartKey.empty() ? 0 : snapshot.GetLevelDataSize(level);
  }
  if (IsLastLevel(level)) return levelState[level].history.HistorySize;
  return 0;
}

uint64_t LevelScorer::LevelLogicalSize(int level, bool skipGarbage, bool includeCompacting,
                                       HistoryExclusion exclusion) const {
  uint64_t levelSize = U(snapshot.GetLevel(level).logicalSize);
  HD_EXPECTS(levelSize >= levelState[level].compacting.LogicalSize);
  auto subtractWindow = [&] {
    const uint64_t historyWindowSize = HistoryWindowSizeOf(level);
    HD_EXPECTS(levelSize >= historyWindowSize);
    levelSize -= historyWindowSize;
  };
  auto subtractHistory = [&] {
    const uint64_t historySize = HistorySizeOf(level);
    HD_EXPECTS(levelSize >= historySize);
    levelSize -= historySize;
  };
  const TableSetSizes& compacting = levelState[level].compacting;
  if (includeCompacting) {
    if (cfg.EnableLSD && exclusion == HistoryExclusion::ExcludeWindow) subtractWindow();
    if (cfg.EnableLSD && exclusion == HistoryExclusion::ExcludeHistory) {
      if (cfg.EnableHistoryCompaction) {
        subtractHistory();
      } else {
        subtractWindow();
      }
    }
  } else {
    levelSize -= compacting.LogicalSize;
    const bool window =
        exclusion == HistoryExclusion::ExcludeWindow ||
        (exclusion == HistoryExclusion::ExcludeHistory && !cfg.EnableHistoryCompaction);
    if (window) {
      levelSize += compacting.HistoryWindowSize;
      if (cfg.EnableLSD) subtractWindow();
    } else if (exclusion == HistoryExclusion::ExcludeHistory) {
      levelSize += compacting.HistorySize;
      if (cfg.EnableLSD) subtractHistory();
    }
  }
  if (levelSize != 0 && !skipGarbage && IsHistoryLevel(level)) {
    levelSize += LevelGarbage(snapshot.GetMaxLevel(), static_cast<int>(exclusion)).first;
  }
  return levelSize;
}

uint64_t LevelScorer::LevelWastedSize(int level, int withoutHistory) const {
  uint64_t ws = U(snapshot.GetLevel(level).extraFileBytes);
  HD_EXPECTS(ws >= levelState[level].compacting.WastedSize);
  ws -= levelState[level].compacting.WastedSize;
  if (withoutHistory == 0) {
    HD_EXPECTS(ws >= levelState[level].history.WastedSize);
    ws -= levelState[level].history.WastedSize;
  }
  return ws;
}

uint64_t LevelScorer::LevelTableCount(int level, int withoutHistory) const {
  uint64_t n = snapshot.GetLevel(level).tables.size();
  HD_EXPECTS(n >= levelState[level].compacting.Tables);
  n -= levelState[level].compacting.Tables;
  if (withoutHistory == 0) {
    HD_EXPECTS(n >= levelState[level].history.Tables);
    n -= levelState[level].history.Tables;
  }
  return n;
}

std::pair<uint64_t, double> LevelScorer::LevelGarbage(int level, int keepHistoryWaste) const {
  const TreeSnapshot::Level& l = snapshot.GetLevel(level);
  double compression = 1.0;
  if (l.dataBlocksSize != 0 && l.dataBlocksCompressedSize != 0) {
    compression = static_cast<double>(U(l.dataBlocksSize)) /
                  static_cast<double>(U(l.dataBlocksCompressedSize));
  }
  uint64_t ws = U(l.extraFileBytes);
  HD_EXPECTS(ws >= levelState[level].compacting.WastedSize);
  ws -= levelState[level].compacting.WastedSize;
  if (keepHistoryWaste == 0) {
    HD_EXPECTS(ws >= levelState[level].history.WastedSize);
    ws -= levelState[level].history.WastedSize;
  }
  const double garbage = static_cast<double>(ws) * compression;
  return {Truncate(garbage), garbage};
}

std::pair<uint64_t, double> LevelScorer::LevelTargetSize(int level, bool skipGarbage,
                                                         HistoryExclusion exclusion) const {
  const int maxLevel = snapshot.GetMaxLevel();
  const double r = fragmentationRatio;
  if (cfg.EnableLSD && level > 0 && r > 0) {
    if (IsAboveLastLevel(level)) {
      const double t =
          static_cast<double>(LevelLogicalSize(maxLevel, skipGarbage, false, exclusion)) * r;
      return {Truncate(t), t};
    }
    if (IsLastLevel(level) && !skipGarbage && r < 1.0) {
      const double t =
          static_cast<double>(LevelLogicalSize(maxLevel, true, true, exclusion)) / (1.0 - r);
      return {Truncate(t), t};
    }
  }
  double target;
  if (cfg.EnableDynamicLevelSize) {
    const double base = static_cast<double>(LevelLogicalSize(maxLevel, true, true, exclusion));
    target = base * std::pow(1.0 / cfg.LevelSizeMultiplier, cfg.NumLevels - 1 - level);
  } else {
    target =
        static_cast<double>(cfg.MaxBaseLevelSize) *
        std::pow(static_cast<double>(cfg.LevelSizeMultiplier), level - cfg.SizeMultiplierBaseLevel);
  }
  target = std::max(static_cast<double>(cfg.MaxBaseLevelSize), target);
  return {Truncate(target), target};
}

uint64_t LevelScorer::BaseLevelAwareTargetSize(int level, bool skipGarbage,
                                               HistoryExclusion exclusion) const {
  if (level <= cfg.SizeMultiplierBaseLevel) return cfg.MaxBaseLevelSize;
  return LevelTargetSize(level, skipGarbage, exclusion).first;
}

std::pair<uint64_t, double> LevelScorer::LevelTableSize(int level,
                                                        HistoryExclusion exclusion) const {
  const uint64_t minimum =
      level == snapshot.GetMaxLevel() ? cfg.LSDMaxSSTableSize : cfg.MaxSSTableSize;
  const double ratio = IsAboveLastLevel(level) ? cfg.MaxDeltaSSTableDynamicSizeRatio
                                               : cfg.MaxSSTableDynamicSizeRatio;
  const double size =
      static_cast<double>(BaseLevelAwareTargetSize(level, false, exclusion)) * ratio;
  if (size > static_cast<double>(minimum)) return {Truncate(size), size};
  return {minimum, static_cast<double>(minimum)};
}

uint64_t LevelScorer::FlushTableSize() const {
  return LevelTableSize(snapshot.GetMaxLevel(), HistoryExclusion::IncludeAll).first;
}

uint64_t LevelScorer::DynamicFlushTableSize() const {
  const double x = static_cast<double>(BaseLevelAwareTargetSize(snapshot.GetMaxLevel(), false,
                                                                HistoryExclusion::IncludeAll)) *
                   cfg.MaxSSTableDynamicSizeRatio;
  return x < 524288.0 ? 0 : Truncate(x);
}

CompactionTrigger LevelScorer::SizeTrigger(int level) const {
  auto ratioOf = [&](bool skipGarbage, HistoryExclusion exclusion) {
    const double target =
        static_cast<double>(BaseLevelAwareTargetSize(level, skipGarbage, exclusion));
    return static_cast<double>(LevelLogicalSize(level, skipGarbage, false, exclusion)) / target;
  };
  const HistoryExclusion exclusion =
      IsHistoryLevel(level) ? HistoryExclusion::ExcludeWindow : HistoryExclusion::IncludeAll;
  double ratio = ratioOf(true, exclusion);
  if (ratio > 1.0) return {ratio, CompactionTrigger::Size};
  if (!cfg.EnableLSD || !IsHistoryLevel(level)) return {ratio, CompactionTrigger::WontTrigger};
  if (cfg.EnableHistoryCompaction) {
    ratio = ratioOf(true, HistoryExclusion::ExcludeHistory);
    if (ratio > 1.0) return {ratio, CompactionTrigger::History};
  }
  ratio = ratioOf(false, HistoryExclusion::ExcludeWindow);
  if (ratio > 1.0) {
    return {IsLastLevel(level) ? 1.001 : ratio, CompactionTrigger::InternalFragmentation};
  }
  return {ratio, CompactionTrigger::WontTrigger};
}

CompactionTrigger LevelScorer::FileCountTrigger(int level) const {
  uint64_t limit;
  if (level == 0) {
    limit = cfg.MaxNumLevel0Tables;
  } else {
    const double allowance =
        static_cast<double>(BaseLevelAwareTargetSize(level, false, HistoryExclusion::IncludeAll)) *
        cfg.AuxRatio1;
    const uint64_t tableSize = LevelTableSize(level, HistoryExclusion::IncludeAll).first;
    limit = tableSize == 0 ? 0 : Truncate(allowance / static_cast<double>(tableSize));
  }
  const uint64_t tables = snapshot.GetLevel(level).tables.size();
  HD_EXPECTS(tables >= levelState[level].compacting.Tables);
  const uint64_t n = tables - levelState[level].compacting.Tables;
  if (n == 0) return {0.0, CompactionTrigger::WontTrigger};
  const double ratio = static_cast<double>(n) / static_cast<double>(limit);
  if (ratio <= 1.0) return {0.0, CompactionTrigger::WontTrigger};
  if (level != 0) return {1.0001, CompactionTrigger::FileCount};
  const uint64_t average =
      LevelLogicalSize(0, true, false, HistoryExclusion::IncludeAll) / cfg.MaxSSTableSize;
  if (n > average) return {ratio, CompactionTrigger::FileCount};
  return {0.0, CompactionTrigger::WontTrigger};
}

bool LevelScorer::ttlElapsed() const {
  return now - lastL0CompactionTime >= std::chrono::seconds(cfg.MaxLevel0CompactionTTL);
}

CompactionTrigger LevelScorer::GetCompactionTrigger(int level) const {
  if (level >= cfg.NumLevels || level >= snapshot.NumLevels()) return {};
  const CompactionTrigger t = SizeTrigger(level);
  if (t.reason != CompactionTrigger::WontTrigger) return t;
  const bool last = level == cfg.NumLevels - 1;
  if (!last) {
    const CompactionTrigger f = FileCountTrigger(level);
    if (level > 0 || f.reason != CompactionTrigger::WontTrigger) return f;
  } else if (level != 0) {
    return t;
  }
  if (LevelLogicalSize(0, true, false, HistoryExclusion::IncludeAll) != 0 && ttlElapsed()) {
    return {1.001, CompactionTrigger::L0TTL};
  }
  // A single-level tree reports its size ratio.
  return {last ? t.Ratio : 0.0, CompactionTrigger::WontTrigger};
}

bool LevelScorer::L0TTLExpired() const {
  return U(snapshot.GetLevel(0).logicalSize) != levelState[0].compacting.LogicalSize &&
         ttlElapsed();
}

}  // namespace larch
