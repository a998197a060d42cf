#include "lsm/compaction_picker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lsm/fake_table_test_util.h"
#include "util/default_file_system.h"
#include "util/file_test_util.h"

namespace larch {
namespace {

constexpr uint64_t kMiB = 1048576;
using Clock = LevelScorer::Clock;

class CompactionPickerTest : public ::testing::Test {
 protected:
  CompactionPickerTest() {
    cfg.NumLevels = 5;
    std::shared_ptr<Compressor> comp;
    snapshot = std::make_shared<TreeSnapshot>(name, dir.path(), lockPath, fs, keyCompare,
                                              cfg.NumLevels, false, comp, nullptr, 30, nullptr);
    for (int i = 0; i < cfg.NumLevels; i++) states.emplace_back(keyCompare);
  }
  std::shared_ptr<FakeTable> Put(int level, const std::string& lo, const std::string& hi,
                                 uint64_t logical = 100) {
    auto t = T(++ids, lo, hi, logical);
    t->logical = static_cast<int64_t>(logical);
    t->wasted = 0;
    if (level == 0) {
      snapshot->AddTable(t);
    } else {
      snapshot->InsertTables(level, {t});
    }
    return t;
  }
  // Every level empty again, with fresh level states and table ids.
  void Clear() {
    snapshot = TreeSnapshot::Clone(*snapshot, false);
    for (int l = 0; l < cfg.NumLevels; l++) snapshot->RemoveTables(l, snapshot->GetLevelTables(l));
    states.clear();
    for (int i = 0; i < cfg.NumLevels; i++) states.emplace_back(keyCompare);
    ids = 0;
  }
  // The picks of one selection, as table ids.
  std::vector<uint64_t> Ids(const TreeSnapshot::TableList& tables) {
    std::vector<uint64_t> out;
    for (const auto& t : tables) out.push_back(t->GetID());
    return out;
  }
  Status Pick(int level, CompactionTrigger::Reason reason, CompactionCandidates& out,
              Clock::time_point lastL0 = Clock::now()) {
    LevelScorer scorer(cfg, *snapshot, states, 1.0, lastL0);
    CompactionPicker p(cfg, *snapshot, states, scorer, keyCompare,
                       [](Table& t) { return t.GetState(); });
    return p.GetCompactionCandidates(level, reason, out);
  }
  CompactionPicker Picker(const LevelScorer& scorer) {
    return CompactionPicker(cfg, *snapshot, states, scorer, keyCompare,
                            [](Table& t) { return t.GetState(); });
  }

  TempDir dir;
  std::string name = "keyIndex";
  std::string lockPath = dir / "file.lock";
  FileSystem fs = DefaultFileSystem();
  KeyComparator keyCompare = [](const Slice& a, const Slice& b) { return a.compare(b); };
  LSMTreeConfig cfg;
  std::shared_ptr<TreeSnapshot> snapshot;
  std::vector<LevelState> states;
  uint64_t ids = 0;
};

TEST_F(CompactionPickerTest, CursorWalksTheLevelAndWrapsAround) {
  cfg.MinCompactSize = 1;  // a run is one table
  for (const char* k : {"a", "c", "e", "g"}) Put(1, k, std::string(k) + "z");
  std::vector<uint64_t> picks;
  for (int i = 0; i < 5; i++) {
    CompactionCandidates c;
    ASSERT_TRUE(Pick(1, CompactionTrigger::Size, c).ok());
    ASSERT_EQ(c.src.size(), 1u);
    EXPECT_EQ(c.dstLevel, 2);
    picks.push_back(c.src[0]->GetID());
  }
  EXPECT_THAT(picks, ::testing::ElementsAre(1, 2, 3, 4, 1));

  // A busy table at the cursor is passed over; the search goes on after it.
  states[1].CompactionCursor = "c";
  snapshot->GetLevelTables(1)[1]->SetState(TableState::Compacting);
  CompactionCandidates c;
  ASSERT_TRUE(Pick(1, CompactionTrigger::Size, c).ok());
  EXPECT_THAT(Ids(c.src), ::testing::ElementsAre(3));
  EXPECT_EQ(states[1].CompactionCursor, "g");
}

TEST_F(CompactionPickerTest, RunsStopAtMinCompactSizeCountingDestinations) {
  struct Case {
    uint64_t minCompactSize;
    bool withDestination;
    std::vector<uint64_t> sources;
  };
  const std::vector<Case> cases = {
      {250, false, {1, 2, 3}},       // 100 + 100 + 100 reaches 250
      {50, false, {1}},              // smaller than any table
      {10000, false, {1, 2, 3, 4}},  // the level ends the run
      {250, true, {1, 2}},           // a 100-byte destination table counts
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.minCompactSize);
    Clear();
    cfg.MinCompactSize = k.minCompactSize;
    for (const char* key : {"a", "c", "e", "g"}) Put(1, key, std::string(key) + "z");
    if (k.withDestination) Put(2, "c", "cc");
    CompactionCandidates c;
    ASSERT_TRUE(Pick(1, CompactionTrigger::Size, c).ok());
    EXPECT_EQ(Ids(c.src), k.sources);
    EXPECT_EQ(c.dst.size(), k.withDestination ? 1u : 0u);
  }
}

TEST_F(CompactionPickerTest, LevelZeroMergesWithinItselfWhileItsOldestTableIsBusy) {
  cfg.MaxNumLevel0Tables = 2;
  auto busy = Put(0, "a", "z", 5 * kMiB);
  for (uint64_t size : {10, 8, 6, 12}) Put(0, "a", "z", size * kMiB);
  busy->SetState(TableState::Compacting);
  states[0].compacting.Tables = 1;

  CompactionCandidates c;
  ASSERT_TRUE(Pick(0, CompactionTrigger::FileCount, c).ok());
  EXPECT_EQ(c.dstLevel, 0);
  // Running averages 12, 9, 8.67; the 10 MiB table would raise it to 9.
  std::vector<uint64_t> sizes;
  for (const auto& t : c.src) sizes.push_back(t->GetLogicalSize() / kMiB);
  EXPECT_THAT(sizes, ::testing::ElementsAre(8, 6, 12));

  // Without enough free tables the busy oldest table leaves nothing to do.
  cfg.MaxNumLevel0Tables = 4;
  EXPECT_EQ(Pick(0, CompactionTrigger::FileCount, c).code(), Status::RetryLater);
}

TEST_F(CompactionPickerTest, LevelZeroGoesToTheFirstLevelHoldingData) {
  Put(0, "b", "d");
  Put(0, "a", "c");
  CompactionCandidates c;
  ASSERT_TRUE(Pick(0, CompactionTrigger::FileCount, c).ok());
  EXPECT_THAT(Ids(c.src), ::testing::ElementsAre(1, 2));
  EXPECT_EQ(c.dstLevel, 4);  // every target is still the base size

  Put(2, "c", "e");
  Put(2, "x", "y");
  ASSERT_TRUE(Pick(0, CompactionTrigger::FileCount, c).ok());
  EXPECT_EQ(c.dstLevel, 2);
  EXPECT_THAT(Ids(c.dst), ::testing::ElementsAre(3));

  // A busy destination table leaves level 0 alone.
  snapshot->GetLevelTables(2)[0]->SetState(TableState::Compacting);
  EXPECT_EQ(Pick(0, CompactionTrigger::FileCount, c).code(), Status::RetryLater);
  EXPECT_TRUE(c.src.empty());
  LevelScorer scorer(cfg, *snapshot, states, 1.0, Clock::now());
  CompactionCandidates d;
  Status s = Picker(scorer).PickDestination(0, Slice("a"), Slice("d"), d);
  EXPECT_EQ(s.code(), Status::RetryLater);
  EXPECT_EQ(s.Message(), "Table unavailable: 3");
}

TEST_F(CompactionPickerTest, LevelZeroSelectionMovesItsCursorToo) {
  Put(0, "a", "c");
  states[0].CompactionCursor = "stale";
  CompactionCandidates c;
  ASSERT_TRUE(Pick(0, CompactionTrigger::FileCount, c).ok());
  ASSERT_EQ(c.src.size(), 1u);
  // The only table is the level's last: the next search starts at the
  // beginning.
  EXPECT_EQ(states[0].CompactionCursor, "");
}

TEST_F(CompactionPickerTest, SourcesWidenToTheDestinationsSpan) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> level1;
    std::pair<std::string, std::string> level2;
    std::string cursor;
    std::vector<uint64_t> sources;
  };
  const std::vector<Case> cases = {
      // Every level-1 table inside the destination's span joins.
      {"inside", {{"a", "b"}, {"c", "d"}, {"e", "f"}}, {"a", "f"}, "", {1, 2, 3}},
      // The first table starts below the widened span and stays out.
      {"below", {{"a", "c"}, {"d", "f"}, {"g", "h"}}, {"b", "e"}, "d", {2}},
      // The last table ends above it and stays out.
      {"above", {{"a", "c"}, {"d", "f"}, {"g", "k"}}, {"b", "h"}, "d", {2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Clear();
    cfg.MinCompactSize = 1;
    for (const auto& [lo, hi] : k.level1) Put(1, lo, hi);
    const auto dst = Put(2, k.level2.first, k.level2.second);
    states[1].CompactionCursor = k.cursor;
    CompactionCandidates c;
    ASSERT_TRUE(Pick(1, CompactionTrigger::Size, c).ok());
    EXPECT_EQ(Ids(c.src), k.sources);
    EXPECT_EQ(c.dstLevel, 2);
    EXPECT_THAT(Ids(c.dst), ::testing::ElementsAre(dst->GetID()));
  }
}

TEST_F(CompactionPickerTest, LastLSDLevelHoldingOnlyHistoryCompactsIntoTheLevelAbove) {
  cfg.EnableLSD = true;
  Put(4, "a", "f", 100);
  const auto above = Put(3, "b", "c", 100);
  CompactionCandidates d;
  {
    // Data outside the history: the last level compacts into itself.
    LevelScorer scorer(cfg, *snapshot, states, 1.0, Clock::now());
    ASSERT_TRUE(Picker(scorer).PickDestination(4, Slice("a"), Slice("f"), d).ok());
    EXPECT_EQ(d.dstLevel, 4);
    EXPECT_TRUE(d.dst.empty());
  }
  states[4].history.HistorySize = 100;
  LevelScorer scorer(cfg, *snapshot, states, 1.0, Clock::now());
  ASSERT_TRUE(Picker(scorer).PickDestination(4, Slice("a"), Slice("f"), d).ok());
  EXPECT_EQ(d.dstLevel, 3);
  EXPECT_THAT(Ids(d.dst), ::testing::ElementsAre(above->GetID()));
}

TEST_F(CompactionPickerTest, TriggersAreServedByRatioThenLevel) {
  Put(0, "a", "b");
  for (int level : {1, 2}) {
    for (int i = 0; i < 9; i++) Put(level, "k" + std::to_string(i), "k" + std::to_string(i) + "z");
  }
  LevelScorer scorer(cfg, *snapshot, states, 1.0, Clock::now() - std::chrono::seconds(301));
  const std::vector<CompactionTriggerEntry> entries = Picker(scorer).GetCompactionTriggers();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, 0);
  EXPECT_EQ(entries[0].reason, CompactionTrigger::L0TTL);
  EXPECT_DOUBLE_EQ(entries[0].Ratio, 1.001);
  for (int i : {1, 2}) {
    EXPECT_EQ(entries[i].level, i);
    EXPECT_EQ(entries[i].reason, CompactionTrigger::FileCount);
    EXPECT_DOUBLE_EQ(entries[i].Ratio, 1.0001);
  }
  EXPECT_TRUE(Picker(scorer).IsCompactionNeeded());
}

TEST_F(CompactionPickerTest, FragmentationGuardOfTheLastLSDLevel) {
  cfg.EnableLSD = true;
  struct Case {
    CompactionTrigger::Reason reason;
    int srcLevel;
    int dstLevel;
    float writeAmp;
    double ratio;
    bool refused;
  };
  const std::vector<Case> cases = {
      {CompactionTrigger::Size, 3, 4, 20.0f, 0.1, true},  // 20 > 1.1 / 0.1
      {CompactionTrigger::Size, 3, 4, 10.0f, 0.1, false},
      {CompactionTrigger::ExternalCompactAll, 3, 4, 20.0f, 0.1, false},
      {CompactionTrigger::External, 3, 4, 20.0f, 0.1, false},
      {CompactionTrigger::Size, 3, 4, 20.0f, 0.0, false},  // 1.1 / 0 is infinite
      {CompactionTrigger::Size, 0, 4, 20.0f, 0.1, false},
      {CompactionTrigger::Size, 2, 3, 20.0f, 0.1, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(RefusedByFragmentation(cfg, k.reason, k.srcLevel, k.dstLevel, k.writeAmp, k.ratio),
              k.refused)
        << k.reason << " " << k.srcLevel << "->" << k.dstLevel << " " << k.writeAmp;
  }
  cfg.EnableLSD = false;
  EXPECT_FALSE(RefusedByFragmentation(cfg, CompactionTrigger::Size, 3, 4, 20.0f, 0.1));
}

TEST_F(CompactionPickerTest, RangeGroupsNeverSpanABusyTable) {
  auto t1 = Put(2, "a", "b");
  auto t2 = Put(2, "c", "d");
  auto t3 = Put(2, "e", "f");
  t2->SetState(TableState::Compacting);
  const auto groups = RangeCompactionGroups(2, snapshot->GetLevelTables(2));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_THAT(Ids(groups[0]), ::testing::ElementsAre(1));
  EXPECT_THAT(Ids(groups[1]), ::testing::ElementsAre(3));
  t2->SetState(TableState::Available);
  EXPECT_EQ(RangeCompactionGroups(2, snapshot->GetLevelTables(2)).size(), 1u);
  EXPECT_EQ(RangeCompactionGroups(0, {t1, t2, t3}).size(), 3u);
}

TEST_F(CompactionPickerTest, LSDFileCountTakesTheSmallestWindowOfFreeTables) {
  cfg.EnableLSD = true;
  cfg.AuxRatio2 = 0.1;
  const std::vector<uint64_t> sizes = {50, 40, 30, 60, 10, 15};
  for (size_t i = 0; i < sizes.size(); i++) {
    Put(3, "k" + std::to_string(i), "k" + std::to_string(i) + "z", sizes[i]);
  }
  LevelScorer scorer(cfg, *snapshot, states, 1.0, Clock::now());
  // Windows of two: 10 + 15 is the smallest.
  EXPECT_THAT(Ids(Picker(scorer).PickLSDFileCountTables(3)), ::testing::ElementsAre(5, 6));
  // A busy table of the level above guards the windows it overlaps.
  Put(2, "k5", "k5a")->SetState(TableState::Compacting);
  EXPECT_THAT(Ids(Picker(scorer).PickLSDFileCountTables(3)), ::testing::ElementsAre(2, 3));
  states[3].localCompactionRunning = true;
  EXPECT_TRUE(Picker(scorer).PickLSDFileCountTables(3).empty());
}

TEST(CompactionSizeHintTest, FollowsTheInputsFileToLogicalRatio) {
  const uint64_t f = 8 * kMiB;
  EXPECT_EQ(CompactionSizeHint(f, 4 * kMiB, 8 * kMiB), 4194304u);
  EXPECT_EQ(CompactionSizeHint(f, 16 * kMiB, 8 * kMiB), 9227468u);
  EXPECT_EQ(CompactionSizeHint(f, kMiB / 4, 8 * kMiB), 0u);
  EXPECT_EQ(CompactionSizeHint(f, kMiB, 0), 0u);
}

TEST(LevelStateTest, OngoingRangesTrackAndRefuse) {
  KeyComparator cmp = [](const Slice& a, const Slice& b) { return a.compare(b); };
  LevelState s(cmp);
  ASSERT_TRUE(s.AcquireRange(Slice("c"), Slice("f")).ok());
  EXPECT_EQ(s.AcquireRange(Slice("c"), Slice("d")).code(), Status::Invalid);
  EXPECT_TRUE(s.OverlapsOngoing(Slice("a"), Slice("c")));
  EXPECT_TRUE(s.OverlapsOngoing(Slice("d"), Slice("e")));
  EXPECT_TRUE(s.OverlapsOngoing(Slice("f"), Slice("z")));
  EXPECT_FALSE(s.OverlapsOngoing(Slice("a"), Slice("b")));
  EXPECT_FALSE(s.OverlapsOngoing(Slice("g"), Slice("z")));
  const Status wrong = s.ReleaseRange(Slice("c"), Slice("e"));
  EXPECT_EQ(wrong.code(), Status::NotFound);
  EXPECT_EQ(wrong.Message(), "ReleaseRange : Unable to find in ongoing compaction tracking");
  EXPECT_EQ(s.OngoingRanges.size(), 1u);
  EXPECT_TRUE(s.ReleaseRange(Slice("c"), Slice("f")).ok());
  EXPECT_TRUE(s.OngoingRanges.empty());
}

}  // namespace
}  // namespace larch
