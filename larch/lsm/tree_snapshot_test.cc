#include "lsm/tree_snapshot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "lsm/fake_table_test_util.h"
#include "util/default_file_system.h"
#include "util/directory.h"
#include "util/file_test_util.h"

namespace larch {
namespace {

// The plain table behind a snapshot's handle.
Table* Plain(const std::shared_ptr<Table>& t) {
  if (auto* w = dynamic_cast<TreeSnapshot::ActiveTable*>(t.get())) return w->GetTable().get();
  return t.get();
}

std::vector<uint64_t> Ids(const TreeSnapshot::TableList& tables) {
  std::vector<uint64_t> ids;
  for (const auto& t : tables) ids.push_back(t->GetID());
  return ids;
}

class TreeSnapshotTest : public ::testing::Test {
 protected:
  std::shared_ptr<TreeSnapshot> Make(int levels, bool passive = false) {
    std::shared_ptr<Compressor> comp;
    return std::make_shared<TreeSnapshot>(
        name, dir.path(), lockPath, fs, [](const Slice& a, const Slice& b) { return a.compare(b); },
        levels, passive, comp, nullptr, 30, nullptr);
  }

  TempDir dir;
  std::string name = "keyIndex";
  std::string lockPath = dir / "file.lock";
  FileSystem fs = DefaultFileSystem();
};

TEST_F(TreeSnapshotTest, NewSnapshotIsEmpty) {
  auto s = Make(5);
  EXPECT_EQ(s->NumLevels(), 5);
  EXPECT_EQ(s->GetMaxLevel(), 0);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(s->GetLevel(i).tableCount, 0);
    EXPECT_EQ(s->GetLevel(i).size, 0);
  }
  EXPECT_EQ(s->totalSize.load(), 0);
  EXPECT_EQ(s->tableBytesAdded, 0);
}

TEST_F(TreeSnapshotTest, AddTableKeepsArrivalOrderAndFigures) {
  auto s = Make(3);
  s->AddTable(T(1, "a", "f", 100));
  s->AddTable(T(2, "c", "k", 200));
  s->AddTable(T(3, "m", "p", 300));
  EXPECT_EQ(Ids(s->GetLevelTables(0)), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(s->tableBytesAdded, 600);
  EXPECT_EQ(s->totalSize.load(), 600);
  EXPECT_EQ(s->GetLevel(0).logicalSize, 1200);
  EXPECT_EQ(s->GetLevel(0).tableCount, 3);
  EXPECT_EQ(s->itemCount.load(), 30);
  EXPECT_EQ(s->bloomFilterSize.load(), 21);
  for (const auto& t : s->GetLevelTables(0)) {
    EXPECT_NE(dynamic_cast<TreeSnapshot::ActiveTable*>(t.get()), nullptr);
  }
}

TEST_F(TreeSnapshotTest, AppendTableReplacesGrowingTable) {
  auto s = Make(2);
  auto v1 = T(7, "a", "c", 100);
  EXPECT_EQ(s->AppendTable(v1), 100u);
  auto v2 = T(7, "a", "d", 150);
  EXPECT_EQ(s->AppendTable(v2), 50u);
  EXPECT_EQ(s->GetLevel(1).tableCount, 1);
  EXPECT_EQ(s->tableBytesAdded, 150);
  EXPECT_EQ(s->totalSize.load(), 150);
  EXPECT_THROW(s->AppendTable(T(7, "a", "d", 120)), hd::PreconditionError);

  v2->state = TableState::Writing;
  try {
    s->AppendTable(T(8, "e", "f"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid append table state (writing) : keyIndex");
  }
  EXPECT_EQ(s->GetLevel(1).tableCount, 1);
  v2->state = TableState::Available;
  EXPECT_EQ(s->AppendTable(T(8, "e", "f", 10)), 10u);
}

TEST_F(TreeSnapshotTest, ReplaceTablesTakesThePlaceOfTheRun) {
  auto s = Make(2);
  TreeSnapshot::TableList in;
  for (auto t : {T(1, "a", "b", 10), T(2, "c", "d", 20), T(3, "e", "f", 30), T(4, "g", "h", 40)}) {
    in.push_back(t);
  }
  s->InsertTables(1, in);
  auto l = s->GetLevelTables(1);
  s->ReplaceTables(1, {l[1], l[2]}, {T(5, "c", "c"), T(6, "d", "e"), T(7, "e", "f")});
  EXPECT_EQ(Ids(s->GetLevelTables(1)), (std::vector<uint64_t>{1, 5, 6, 7, 4}));
  EXPECT_EQ(s->tableBytesRemoved, 50);
  EXPECT_EQ(s->GetLevel(1).tableCount, 5);
}

TEST_F(TreeSnapshotTest, RemoveTablesReportsMissingTable) {
  auto s = Make(2);
  s->InsertTables(1, {T(1, "a", "b"), T(2, "c", "d")});
  try {
    s->RemoveTables(1, {T(9, "c", "d")});
    FAIL();
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    const std::string tail = "Unable to remove tables: 0 vs 1 level: 1";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  }
  s->RemoveTables(1, {s->GetLevelTables(1)[1]});
  EXPECT_EQ(Ids(s->GetLevelTables(1)), (std::vector<uint64_t>{1}));
}

TEST_F(TreeSnapshotTest, InsertTables) {
  auto s = Make(2);
  s->AddTable(T(1, "a", "b"));
  s->AddTable(T(2, "a", "b"));
  s->InsertTables(0, {T(3, "a", "b"), T(4, "a", "b")});
  EXPECT_EQ(Ids(s->GetLevelTables(0)), (std::vector<uint64_t>{3, 4, 1, 2}));

  s->InsertTables(1, {T(5, "a", "b"), T(6, "m", "n")});
  s->InsertTables(1, {T(7, "e", "f")});
  EXPECT_EQ(Ids(s->GetLevelTables(1)), (std::vector<uint64_t>{5, 7, 6}));
  EXPECT_THROW(s->InsertTables(1, {T(8, "g", "h"), T(9, "z", "z")}), std::runtime_error);
}

TEST_F(TreeSnapshotTest, PassiveSnapshotRefusesEdits) {
  auto s = Make(2, true);
  auto t = T(1, "a", "b");
  struct Case {
    std::function<void()> op;
    std::string text;
  } cases[] = {
      {[&] { s->AddTable(t); }, "Cannot AddTable to Passive TreeSnapshot with id:"},
      {[&] { s->AppendTable(t); }, "Cannot AppendTable to Passive TreeSnapshot with id:"},
      {[&] { s->ReplaceTables(1, {t}, {}); },
       "Cannot ReplaceTables from Passive TreeSnapshot with id:"},
      {[&] { s->RemoveTables(1, {t}); }, "Cannot RemoveTables from Passive TreeSnapshot with id:"},
      {[&] { s->InsertTables(1, {t}); }, "Cannot InsertTables to Passive TreeSnapshot with id:"},
  };
  for (const auto& c : cases) {
    try {
      c.op();
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text + "keyIndex");
    }
  }
  EXPECT_EQ(s->GetLevel(0).tableCount + s->GetLevel(1).tableCount, 0);
  // The decoders' primitive works on passive snapshots and keeps the plain table.
  auto pos = s->LevelEnd(1);
  s->insertTable(t, 1, pos);
  EXPECT_EQ(s->GetLevelTables(1)[0].get(), t.get());
}

TEST_F(TreeSnapshotTest, TotalSizeNeverNegative) {
  auto s = Make(1, true);
  auto big = T(1, "a", "b", 500);
  auto pos = s->LevelEnd(0);
  s->insertTable(big, 0, pos);
  s->totalSize = 100;
  pos = s->GetLevelTables(0).empty() ? s->LevelEnd(0) : s->LevelEnd(0) - 1;
  s->removeTable(0, pos, false);
  EXPECT_EQ(s->totalSize.load(), 0);
}

TEST_F(TreeSnapshotTest, CloneWrapsAndUnwraps) {
  auto active = Make(2);
  auto t1 = T(1, "a", "b");
  auto t2 = T(2, "c", "d");
  active->AddTable(t1);
  active->InsertTables(1, {t2});
  active->generation = 42;
  active->parent = 41;
  active->stateFileSize = 99;
  active->maxSn = 17;
  active->meta = "m";

  auto passive = TreeSnapshot::Clone(*active, true);
  EXPECT_EQ(passive->GetLevelTables(0)[0].get(), t1.get());
  EXPECT_EQ(passive->GetLevelTables(1)[0].get(), t2.get());
  EXPECT_EQ(passive->generation, 42u);
  EXPECT_EQ(passive->parent, 0u);
  EXPECT_EQ(passive->stateFileSize, 0u);
  EXPECT_EQ(passive->maxSn, 17u);
  EXPECT_EQ(passive->meta, "m");
  EXPECT_FALSE(passive->derivedKey);
  EXPECT_EQ(passive->totalSize.load(), active->totalSize.load());
  EXPECT_EQ(passive->GetLevel(1).size, 100);

  auto active2 = TreeSnapshot::Clone(*active, false);
  EXPECT_EQ(active2->GetLevelTables(0)[0].get(), active->GetLevelTables(0)[0].get());

  auto reactivated = TreeSnapshot::Clone(*passive, false);
  EXPECT_NE(reactivated->GetLevelTables(0)[0].get(), active->GetLevelTables(0)[0].get());
  EXPECT_EQ(Plain(reactivated->GetLevelTables(0)[0]), t1.get());

  // The shared wrappers go with the last active holder; the new wrapper evicts once more.
  active.reset();
  EXPECT_EQ(t1->evictions.load(), 0);
  active2.reset();
  EXPECT_EQ(t1->evictions.load(), 1);
  reactivated.reset();
  EXPECT_EQ(t1->evictions.load(), 2);
  // The passive copy still holds a usable table.
  EXPECT_EQ(passive->GetLevelTables(0)[0]->GetFileSize(), 100u);
}

TEST_F(TreeSnapshotTest, ActiveTableForwardsAndRefusesWrapper) {
  auto t = T(3, "a", "z", 1000);
  auto w = std::make_shared<TreeSnapshot::ActiveTable>(t);
  EXPECT_EQ(w->GetFileSize(), t->GetFileSize());
  EXPECT_EQ(w->GetLogicalSize(), t->GetLogicalSize());
  EXPECT_EQ(w->GetMinKey().ToString(), "a");
  EXPECT_EQ(w->GetHistoryLowTimestamp(), 300);
  w->SetState(TableState::Compacting);
  EXPECT_EQ(t->GetState(), TableState::Compacting);
  try {
    TreeSnapshot::ActiveTable again(w);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot create ActiveTable with another ActiveTable with id:3");
  }
  w.reset();
  EXPECT_EQ(t->evictions.load(), 1);
}

TEST_F(TreeSnapshotTest, SetTablesStateHistory) {
  auto s = Make(2);
  TreeSnapshot::TableList tables = {T(1, "a", "b"), T(2, "c", "d"), T(3, "e", "f"), T(4, "g", "h"),
                                    T(5, "i", "j")};
  s->InsertTables(1, tables);
  s->SetTablesState(TableState::History);
  for (const auto& t : tables) EXPECT_EQ(t->GetState(), TableState::Available);

  s->SetHistoryStartKey("e5");
  s->SetTablesState(TableState::History);
  std::vector<TableState> want = {TableState::Available, TableState::Available, TableState::History,
                                  TableState::History, TableState::History};
  for (size_t i = 0; i < tables.size(); i++) EXPECT_EQ(tables[i]->GetState(), want[i]) << i;
  EXPECT_EQ(s->GetHistoryStartTimestamp(), 300u);

  s->SetTablesState(TableState::Deleted);
  for (const auto& t : tables) EXPECT_EQ(t->GetState(), TableState::Deleted);
}

TEST_F(TreeSnapshotTest, StateFileNameAndDump) {
  auto s = Make(2);
  s->generation = 42;
  EXPECT_EQ(s->GetStateFileName(), "state.42");
  s->generation = 7;
  EXPECT_EQ(s->GetStateFileName(), "state.7");
  EXPECT_EQ(s->GetStateFilePath(), dir / "state.7");
  s->AddTable(T(1, "a", "b", 10));
  const std::string hy(54, '-');
  EXPECT_EQ(s->ToString(), "TreeSnapshot : keyIndex\n" + hy +
                               "\nBloomFilterSize:7, IndexBlocksSize:5\n" + hy +
                               "\n# Level:0, Size:10, LogicalSize:20 #\ntable 1\n" + hy +
                               "\n# Level:1, Size:0, LogicalSize:0 #\n" + hy + "\n");
}

// Level 0: a [a, f], b [c, k], c [m, p] in arrival order; level 1: [a, d], [e, h], [i, z].
class QueryTest : public TreeSnapshotTest {
 protected:
  void SetUp() override {
    snap = Make(2);
    snap->AddTable(a);
    snap->AddTable(b);
    snap->AddTable(c);
    snap->InsertTables(1, {l1, l2, l3});
  }
  std::vector<uint64_t> Visit(const std::string& key, bool lastOnly, uint64_t stopAt = 0) {
    std::vector<uint64_t> seen;
    snap->GetTablesForKey(
        Slice(key),
        [&](Table& t) {
          seen.push_back(t.GetID());
          return t.GetID() == stopAt;
        },
        lastOnly);
    return seen;
  }
  std::vector<uint64_t> Get(int level, const std::string& s, const std::string& e, int limit) {
    KeyComparator none;
    return Ids(snap->GetTables(level, Slice(s), Slice(e), limit, none));
  }

  std::shared_ptr<FakeTable> a = T(1, "a", "f"), b = T(2, "c", "k"), c = T(3, "m", "p");
  std::shared_ptr<FakeTable> l1 = T(11, "a", "d", 10), l2 = T(12, "e", "h", 20),
                             l3 = T(13, "i", "z", 30);
  std::shared_ptr<TreeSnapshot> snap;
};

TEST_F(QueryTest, TablesForKey) {
  EXPECT_EQ(Visit("e", false), (std::vector<uint64_t>{2, 1, 12}));
  EXPECT_EQ(Visit("e", false, 2), (std::vector<uint64_t>{2}));
  EXPECT_EQ(Visit("e", true), (std::vector<uint64_t>{12}));
  EXPECT_EQ(Visit("zz", false), (std::vector<uint64_t>{}));
}

TEST_F(QueryTest, GetTables) {
  struct Case {
    int level;
    std::string start, end;
    int limit;
    std::vector<uint64_t> want;
  } cases[] = {
      {1, "f", "j", -1, {12, 13}}, {1, "f", "j", 1, {12}},         {1, "f", "j", 0, {}},
      {1, "f", "", -1, {12, 13}},  {0, "e", "l", -1, {2, 1}},      {0, "g", "l", -1, {2}},
      {0, "a", "", -1, {}},        {1, "a", "", -1, {11, 12, 13}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Get(c.level, c.start, c.end, c.limit), c.want) << c.level << c.start << c.end;
  }
  KeyComparator cmp;
  snap->GetTables(1, Slice("a"), Slice("b"), -1, cmp);
  EXPECT_TRUE(static_cast<bool>(cmp));
}

TEST_F(QueryTest, AvailabilityAndOverlap) {
  EXPECT_TRUE(snap->AllOverlappingTablesAvailable(0, Slice("q"), Slice("r")));
  EXPECT_TRUE(snap->AllOverlappingTablesAvailable(0, Slice("a"), Slice("z")));
  b->state = TableState::Compacting;
  EXPECT_FALSE(snap->AllOverlappingTablesAvailable(0, Slice("a"), Slice("z")));

  b->state = TableState::Available;
  l2->state = TableState::Compacting;
  EXPECT_EQ(Ids(snap->GetOverlappingTables(1, Slice("a"), Slice("z"), false)),
            (std::vector<uint64_t>{11}));
  l2->state = TableState::History;
  EXPECT_EQ(Ids(snap->GetOverlappingTables(1, Slice("a"), Slice("z"), false)),
            (std::vector<uint64_t>{11}));
  EXPECT_EQ(Ids(snap->GetOverlappingTables(1, Slice("a"), Slice("z"), true)),
            (std::vector<uint64_t>{11, 12, 13}));
}

TEST_F(QueryTest, HistoryQueries) {
  EXPECT_TRUE(snap->GetLastLevelHistoryTables().empty());
  EXPECT_EQ(snap->GetLevelHistoryLogicalSize(1), 0u);
  snap->SetHistoryStartKey("f");
  EXPECT_TRUE(snap->GetHistoryTables(0).empty());
  EXPECT_EQ(Ids(snap->GetLastLevelHistoryTables()), (std::vector<uint64_t>{12, 13}));
  EXPECT_EQ(snap->GetLevelHistoryLogicalSize(1), 100u);
  EXPECT_EQ(snap->GetLevelHistoryDataSize(1), 150u);
  l3->state = TableState::Compacting;
  EXPECT_EQ(snap->GetLevelHistoryLogicalSize(1), 40u);
}

TEST_F(QueryTest, TablesForCompaction) {
  auto s = Make(3);
  TreeSnapshot::TableList last = {T(1, "a", "b"), T(2, "c", "d"), T(3, "e", "f"), T(4, "g", "h")};
  s->InsertTables(2, last);
  s->InsertTables(1, {T(5, "a", "b"), T(6, "c", "d"), T(7, "g", "h")});
  s->AddTable(T(8, "a", "z"));
  EXPECT_EQ(Ids(s->GetLevelTablesForCompaction(0, false)), (std::vector<uint64_t>{8}));
  EXPECT_EQ(Ids(s->GetLevelTablesForCompaction(2, false)), (std::vector<uint64_t>{1, 2, 3, 4}));

  auto writing = std::dynamic_pointer_cast<FakeTable>(last[3]);
  ASSERT_NE(writing, nullptr);
  writing->state = TableState::Writing;
  EXPECT_EQ(Ids(s->GetLevelTablesForCompaction(2, false)), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(Ids(s->GetLevelTablesForCompaction(1, false)), (std::vector<uint64_t>{5, 6}));

  s->SetHistoryStartKey("e5");
  EXPECT_EQ(Ids(s->GetLevelTablesForCompaction(2, false)), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(Ids(s->GetLevelTablesForCompaction(2, true)), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(QueryTest, SizeDifference) {
  EXPECT_EQ(snap->GetSizeDifference(*snap), 0u);
  auto clone = TreeSnapshot::Clone(*snap, false);
  auto replacement = T(20, "e", "h", 77);
  clone->ReplaceTables(1, {clone->GetLevelTables(1)[1]}, {replacement});
  EXPECT_EQ(snap->GetSizeDifference(*clone), 77u);
  EXPECT_EQ(clone->GetSizeDifference(*snap), 20u);
}

class RemoveFileTest : public TreeSnapshotTest {
 protected:
  void SetUp() override {
    snap = Make(1, true);
    snap->generation = 3;
    snap->stateFileSize = 10;
    WriteFile(lockPath, "");
    treeDir = DefaultDirectoryConstructor(dir.path());
    ASSERT_TRUE(treeDir->Open(DirectoryMode::ReadOnly).ok());
  }
  std::shared_ptr<TreeSnapshot> snap;
  std::unique_ptr<Directory> treeDir;
};

TEST_F(RemoveFileTest, AbsentFileIsNothingToDo) {
  auto [noLock, s] = snap->RemoveFile(*treeDir);
  EXPECT_FALSE(noLock);
  EXPECT_TRUE(s.ok()) << s.String();
}

TEST_F(RemoveFileTest, RemovesUnderLock) {
  WriteFile(snap->GetStateFilePath(), "x");
  auto [noLock, s] = snap->RemoveFile(*treeDir);
  EXPECT_FALSE(noLock);
  EXPECT_TRUE(s.ok()) << s.String();
  EXPECT_EQ(FileExists(snap->GetStateFilePath()).code(), Status::NotFound);
  EXPECT_EQ(snap->stateFileSize, 0u);
}

TEST_F(RemoveFileTest, MissingLockFileFails) {
  std::filesystem::remove(lockPath);
  WriteFile(snap->GetStateFilePath(), "x");
  auto [noLock, s] = snap->RemoveFile(*treeDir);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(FileExists(snap->GetStateFilePath()).ok());
}

TEST_F(RemoveFileTest, HeldLockNeverRemovesHoweverOld) {
  WriteFile(snap->GetStateFilePath(), "x");
  const int fd = ::open(lockPath.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  struct Case {
    int64_t age;
    std::string retry;
  } cases[] = {{10, "20"}, {40, "30"}};
  for (const auto& c : cases) {
    std::filesystem::last_write_time(
        lockPath, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(c.age));
    auto [noLock, s] = snap->RemoveFile(*treeDir);
    EXPECT_FALSE(noLock);
    EXPECT_EQ(s.code(), Status::RetryLater);
    // One second of slack for a clock tick between the touch and the check.
    const std::string want =
        "Unable to acquire " + snap->GetStateFilePath() + " file lock, retry after ";
    EXPECT_EQ(s.Message().substr(0, want.size()), want);
    const std::string rest = s.Message().substr(want.size());
    const int64_t secs = std::stoll(rest);
    EXPECT_LE(std::abs(secs - std::stoll(c.retry)), 1) << rest;
    EXPECT_TRUE(FileExists(snap->GetStateFilePath()).ok());
  }
  ::close(fd);
}

TEST_F(TreeSnapshotTest, ReadersKeepOldSnapshotsWhileNewOnesArePublished) {
  auto current = Make(2);
  std::atomic<bool> stop{false};
  std::shared_ptr<TreeSnapshot> published = current;
  std::mutex mu;  // guards published
  std::thread reader([&] {
    for (int i = 0; i < 2000 && !stop.load(); i++) {
      std::shared_ptr<TreeSnapshot> s;
      {
        std::lock_guard<std::mutex> g(mu);
        s = published;
      }
      uint64_t sum = 0;
      for (int l = 0; l < s->NumLevels(); l++) {
        for (const auto& t : s->GetLevelTables(l)) sum += t->GetFileSize();
      }
      EXPECT_EQ(static_cast<int64_t>(sum), s->totalSize.load());
    }
  });
  for (uint64_t id = 1; id <= 200; id++) {
    auto next = TreeSnapshot::Clone(*current, false);
    next->AddTable(T(id, "a", "z", id));
    if (id % 3 == 0) next->RemoveTables(0, {next->GetLevelTables(0).front()});
    {
      std::lock_guard<std::mutex> g(mu);
      published = next;
    }
    current = next;
  }
  stop = true;
  reader.join();
}

TEST(TablesToStringTest, FramesEachDescription) {
  EXPECT_EQ(TablesToString({}), "");
  EXPECT_EQ(TablesToString({T(1, "a", "b"), T(2, "c", "d")}), " | table 1 |  | table 2 | ");
}

}  // namespace
}  // namespace larch
