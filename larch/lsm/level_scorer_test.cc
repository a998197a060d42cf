#include "lsm/level_scorer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "lsm/fake_table_test_util.h"
#include "util/default_file_system.h"
#include "util/file_test_util.h"

namespace larch {
namespace {

constexpr uint64_t kMiB = 1048576;
using Clock = LevelScorer::Clock;

class LevelScorerTest : public ::testing::Test {
 protected:
  LevelScorerTest() {
    cfg.NumLevels = 5;
    Reset();
  }
  void Reset() {
    std::shared_ptr<Compressor> comp;
    snapshot = std::make_shared<TreeSnapshot>(name, dir.path(), lockPath, fs, keyCompare,
                                              cfg.NumLevels, false, comp, nullptr, 30, nullptr);
    states.clear();
    for (int i = 0; i < cfg.NumLevels; i++) states.emplace_back(keyCompare);
  }
  // A table of `logical` bytes (and file size) without waste.
  static std::shared_ptr<FakeTable> Sized(uint64_t id, uint64_t logical) {
    auto t = T(id, "k" + std::to_string(id), "k" + std::to_string(id) + "z", logical);
    t->logical = static_cast<int64_t>(logical);
    t->wasted = 0;
    return t;
  }
  void Put(int level, uint64_t logical) {
    if (level == 0) {
      snapshot->AddTable(Sized(++ids, logical));
    } else {
      snapshot->InsertTables(level, {Sized(++ids, logical)});
    }
  }
  LevelScorer Scorer(double ratio = 1.0, Clock::time_point last = Clock::now()) const {
    return LevelScorer(cfg, *snapshot, states, ratio, last);
  }

  TempDir dir;
  std::string name = "seqIndex";
  std::string lockPath = dir / "file.lock";
  FileSystem fs = DefaultFileSystem();
  KeyComparator keyCompare = [](const Slice& a, const Slice& b) { return a.compare(b); };
  LSMTreeConfig cfg;
  std::shared_ptr<TreeSnapshot> snapshot;
  std::vector<LevelState> states;
  uint64_t ids = 0;
};

TEST_F(LevelScorerTest, TargetSizesOfTheThreeSizingRules) {
  struct Case {
    const char* name;
    bool dynamic;
    bool lsd;
    double ratio;
    uint64_t deepest;  // logical size of level 4
    int level;
    bool skipGarbage;
    uint64_t target;
  };
  const std::vector<Case> cases = {
      {"static level 0", false, false, 1.0, 0, 0, false, 4 * kMiB},
      {"static level 1", false, false, 1.0, 0, 1, false, 4 * kMiB},
      {"static level 2", false, false, 1.0, 0, 2, false, 40 * kMiB},
      {"static level 3", false, false, 1.0, 0, 3, false, 400 * kMiB},
      {"dynamic level 3", true, false, 1.0, 1000 * kMiB, 3, false, 100 * kMiB},
      {"dynamic level 2", true, false, 1.0, 1000 * kMiB, 2, false, 10 * kMiB},
      {"dynamic level 1 floor", true, false, 1.0, 1000 * kMiB, 1, false, 4 * kMiB},
      {"dynamic empty tree", true, false, 1.0, 0, 3, false, 4 * kMiB},
      {"LSD level above last", true, true, 0.5, 1000 * kMiB, 3, false, 500 * kMiB},
      {"LSD last level, fragmentation", true, true, 0.5, 1000 * kMiB, 4, false, 2000 * kMiB},
      {"LSD last level, size test", true, true, 0.5, 1000 * kMiB, 4, true, 1000 * kMiB},
      {"LSD ratio 1.0 last level", true, true, 1.0, 1000 * kMiB, 4, false, 1000 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.EnableDynamicLevelSize = c.dynamic;
    cfg.EnableLSD = c.lsd;
    Reset();
    if (c.deepest != 0) Put(4, c.deepest);
    EXPECT_EQ(
        Scorer(c.ratio).LevelTargetSize(c.level, c.skipGarbage, HistoryExclusion::IncludeAll).first,
        c.target);
  }
}

TEST_F(LevelScorerTest, EmptyTreeNeverTriggers) {
  const LevelScorer s = Scorer(1.0, Clock::now() - std::chrono::hours(1));
  for (int level = 0; level < cfg.NumLevels; level++) {
    const CompactionTrigger t = s.GetCompactionTrigger(level);
    EXPECT_EQ(t.reason, CompactionTrigger::WontTrigger) << level;
    EXPECT_EQ(t.Ratio, 0.0) << level;
  }
  EXPECT_FALSE(s.L0TTLExpired());
  EXPECT_EQ(s.GetCompactionTrigger(cfg.NumLevels).reason, CompactionTrigger::WontTrigger);
}

TEST_F(LevelScorerTest, LevelZeroFileCountNeedsSmallTables) {
  for (int i = 0; i < 5; i++) Put(0, kMiB / 2);
  CompactionTrigger t = Scorer().GetCompactionTrigger(0);
  EXPECT_EQ(t.reason, CompactionTrigger::FileCount);
  EXPECT_DOUBLE_EQ(t.Ratio, 1.25);

  // Five tables of 3 MiB are large on average: no file-count trigger (and
  // the 15 MiB are over the 4 MiB target, so size wins).
  Reset();
  for (int i = 0; i < 5; i++) Put(0, 3 * kMiB);
  t = Scorer().GetCompactionTrigger(0);
  EXPECT_EQ(t.reason, CompactionTrigger::Size);
  EXPECT_EQ(Scorer().FileCountTrigger(0).reason, CompactionTrigger::WontTrigger);
}

TEST_F(LevelScorerTest, MiddleLevelsReportFixedFileCountRatios) {
  // Level 2 is the deepest: its target is the 4 MiB floor, and 4 MiB x 4
  // over 2 MiB tables allows 8 tables.
  for (int i = 0; i < 9; i++) Put(2, 1000);
  EXPECT_EQ(Scorer().GetCompactionTrigger(2).reason, CompactionTrigger::FileCount);
  EXPECT_DOUBLE_EQ(Scorer().GetCompactionTrigger(2).Ratio, 1.0001);
  // Below a 1000 MiB level 4, level 2 may hold 20 tables: quiet middle
  // levels report 0.0, the last level its size ratio.
  Put(4, 1000 * kMiB);
  EXPECT_EQ(Scorer().GetCompactionTrigger(2).reason, CompactionTrigger::WontTrigger);
  EXPECT_DOUBLE_EQ(Scorer().GetCompactionTrigger(2).Ratio, 0.0);
  EXPECT_DOUBLE_EQ(Scorer().GetCompactionTrigger(3).Ratio, 0.0);
  EXPECT_DOUBLE_EQ(Scorer().GetCompactionTrigger(4).Ratio, 1.0);
}

TEST_F(LevelScorerTest, LevelZeroTTLNeedsData) {
  const Clock::time_point old = Clock::now() - std::chrono::seconds(cfg.MaxLevel0CompactionTTL);
  EXPECT_FALSE(Scorer(1.0, old).L0TTLExpired());
  Put(0, 1000);
  EXPECT_TRUE(Scorer(1.0, old).L0TTLExpired());
  EXPECT_FALSE(Scorer(1.0, Clock::now()).L0TTLExpired());
  const CompactionTrigger t = Scorer(1.0, old).GetCompactionTrigger(0);
  EXPECT_EQ(t.reason, CompactionTrigger::L0TTL);
  EXPECT_DOUBLE_EQ(t.Ratio, 1.001);
}

TEST_F(LevelScorerTest, InternalFragmentationOfTheLastLevelReports1001) {
  cfg.EnableLSD = true;
  cfg.EnableHistoryCompaction = false;
  Reset();
  auto t = Sized(1, 1000 * kMiB);
  t->wasted = 600 * kMiB;  // garbage counted in the numerator
  snapshot->InsertTables(4, {t});
  const CompactionTrigger trigger = Scorer(0.5).GetCompactionTrigger(4);
  EXPECT_EQ(trigger.reason, CompactionTrigger::InternalFragmentation);
  EXPECT_DOUBLE_EQ(trigger.Ratio, 1.001);
}

// The level above the last holds stale-version deltas, each counting the
// bytes it makes garbage: once they exceed the fragmentation share of the
// last level they are merged into it, unless the tree retains history.
TEST_F(LevelScorerTest, StaleDeltasAboveTheLastLevelTriggerBySize) {
  cfg.EnableLSD = true;
  Reset();
  Put(4, 1000 * kMiB);
  Put(3, 200 * kMiB);
  EXPECT_EQ(Scorer(0.25).GetCompactionTrigger(3).reason, CompactionTrigger::WontTrigger);
  Put(3, 100 * kMiB);
  const CompactionTrigger t = Scorer(0.25).GetCompactionTrigger(3);
  EXPECT_EQ(t.reason, CompactionTrigger::Size);
  EXPECT_DOUBLE_EQ(t.Ratio, 1.2);
  EXPECT_EQ(Scorer(0.25).LevelLogicalSize(3, true, false, HistoryExclusion::ExcludeWindow),
            300 * kMiB);

  // Retained history keeps the whole level as history.
  snapshot->SetHistoryStartKey("k1");
  EXPECT_EQ(Scorer(0.25).LevelLogicalSize(3, true, false, HistoryExclusion::ExcludeWindow), 0u);
}

TEST_F(LevelScorerTest, SingleLevelTreeReportsItsSizeRatio) {
  cfg.NumLevels = 1;
  Reset();
  Put(0, 2 * kMiB);
  const CompactionTrigger t = Scorer().GetCompactionTrigger(0);
  EXPECT_EQ(t.reason, CompactionTrigger::WontTrigger);
  EXPECT_DOUBLE_EQ(t.Ratio, 0.5);
}

TEST_F(LevelScorerTest, ShareLargerThanItsLevelFailsAPrecondition) {
  Put(1, 1000);
  states[1].compacting.LogicalSize = 2000;
  try {
    (void)Scorer().LevelLogicalSize(1, true, false, HistoryExclusion::IncludeAll);
    FAIL() << "no precondition failure";
  } catch (const std::logic_error& e) {
    EXPECT_THAT(e.what(),
                ::testing::HasSubstr("levelSize >= levelState[level].compacting.LogicalSize"));
  }
}

TEST_F(LevelScorerTest, FlushTableSizes) {
  // Deepest level 1000 MiB: its target is 1000 MiB, 5% of it 50 MiB.
  Put(4, 1000 * kMiB);
  EXPECT_EQ(Scorer().FlushTableSize(), 50 * kMiB);
  EXPECT_EQ(Scorer().DynamicFlushTableSize(), 50 * kMiB);
  // An empty tree: the floor of 4 MiB gives 204.8 KiB, below 512 KiB.
  Reset();
  EXPECT_EQ(Scorer().FlushTableSize(), cfg.LSDMaxSSTableSize);
  EXPECT_EQ(Scorer().DynamicFlushTableSize(), 0u);
}

TEST(CompactionTriggerTest, ReasonNames) {
  EXPECT_EQ(CompactionTrigger::ReasonName(0), "WontTrigger");
  EXPECT_EQ(CompactionTrigger::ReasonName(3), "InternalFragmentation");
  EXPECT_EQ(CompactionTrigger::ReasonName(8), "External");
  EXPECT_EQ(CompactionTrigger::ReasonName(9), "");
  EXPECT_EQ(CompactionTrigger::ReasonName(-1), "");
}

}  // namespace
}  // namespace larch
