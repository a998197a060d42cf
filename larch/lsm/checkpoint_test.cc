#include "lsm/checkpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lsm/checkpoint_test_util.h"
#include "lsm/text_user_stats_test_util.h"
#include "util/file_lock.h"

namespace larch {
namespace {

using Type = TreeSnapshot::Type;

class CheckpointTest : public TreeFixture {};

TEST_F(CheckpointTest, RetentionKeepsNewestAndMaxCheckpointsEarlier) {
  auto m = NewManager();
  for (uint64_t gen = 1; gen <= 5; gen++) {
    ASSERT_TRUE(Persist(*m, Active({gen}), gen).ok());
  }
  EXPECT_EQ(Generations(m->GetCheckpoints()), (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(m->GetNumQueued(), 0u);
  EXPECT_FALSE(Exists("state.1"));
  EXPECT_FALSE(Exists("state.2"));
  for (uint64_t gen = 3; gen <= 5; gen++) EXPECT_TRUE(Exists(StateName(gen)));
  EXPECT_EQ(m->GetLatestCheckpoint()->generation, 5u);
  EXPECT_EQ(m->GetOldestSnapshot()->treeSnapshot->generation, 3u);
  EXPECT_EQ(m->GetOldestSnapshot()->bound, 30);
  EXPECT_EQ(stats.Writer.NSyncs, 5u);
  EXPECT_EQ(stats.Writer.NWriteIOs, 5u);
  EXPECT_EQ(stats.Writer.NWriteBytes, stats.stateFileBytesWritten.load());

  uint64_t held = 0;
  for (uint64_t gen = 3; gen <= 5; gen++)
    held += std::filesystem::file_size(dir + "/" + StateName(gen));
  EXPECT_EQ(m->GetHeldBytes(), held);
  // Each state replaced the previous one's only table.
  EXPECT_EQ(m->GetCheckpointOverhead(), TableById(3)->GetFileSize() + TableById(4)->GetFileSize());
  EXPECT_GT(m->GetSnapshotMemUsed(), 0u);
}

TEST_F(CheckpointTest, ResizeToZeroKeepsOnlyTheNewest) {
  auto m = NewManager();
  for (uint64_t gen = 1; gen <= 3; gen++) ASSERT_TRUE(Persist(*m, Active({gen}), gen).ok());
  ASSERT_TRUE(m->Resize(0).ok());
  EXPECT_EQ(Generations(m->GetCheckpoints()), (std::vector<uint64_t>{3}));
  EXPECT_FALSE(Exists("state.2"));
  EXPECT_EQ(m->GetCheckpointOverhead(), 0u);
  EXPECT_EQ(m->GetCheckpointPeriod(), 0u);
}

TEST_F(CheckpointTest, SyncStatesNeverStayBehindTheNewest) {
  auto m = NewManager();
  ASSERT_TRUE(Persist(*m, Active({1}), 1, Type::Sync).ok());
  ASSERT_TRUE(Persist(*m, Active({2}), 2, Type::Sync).ok());
  EXPECT_EQ(Generations(m->GetCheckpoints()), (std::vector<uint64_t>{2}));
  EXPECT_FALSE(Exists("state.1"));
  ASSERT_TRUE(Persist(*m, Active({3}), 3, Type::Rollback).ok());
  EXPECT_EQ(Generations(m->GetCheckpoints()), (std::vector<uint64_t>{3}));
}

TEST_F(CheckpointTest, UnchangedSyncStateTakesTheNewestType) {
  auto m = NewManager();
  auto s = Active({1});
  ASSERT_TRUE(Persist(*m, s, 1, Type::Rollback).ok());
  // Same WAL position, meta and maxSn: stamped Rollback, so it survives.
  CheckpointTxn txn = m->BeginTxn(s);
  ASSERT_TRUE(txn.WriteTreeState(2, 2, Type::Sync).ok());
  EXPECT_EQ(txn.GetTreeSnapshot()->type, Type::Rollback);
  ASSERT_TRUE(txn.Complete().ok());
  ASSERT_TRUE(Persist(*m, Active({3}), 3, Type::Rollback).ok());
  EXPECT_EQ(Generations(m->GetCheckpoints()), (std::vector<uint64_t>{1, 2, 3}));

  // A Sync state that moved on stays Sync and is superseded.
  auto moved = Active({4});
  ASSERT_TRUE(Persist(*m, moved, 4, Type::Sync).ok());
  EXPECT_EQ(m->GetLatestCheckpoint()->type, Type::Sync);
  ASSERT_TRUE(Persist(*m, Active({5}), 5, Type::Rollback).ok());
  EXPECT_EQ(Generations(m->GetCheckpoints()), (std::vector<uint64_t>{2, 3, 5}));
  EXPECT_FALSE(Exists("state.4"));
}

TEST_F(CheckpointTest, PruningByParent) {
  // Generations base+1 .. base+4 are retained, then base+5 is added with the
  // parent base+parentOffset (0: no parent).
  struct Case {
    uint64_t parentOffset;
    std::vector<uint64_t> kept;
  } cases[] = {
      {0, {1, 2, 3, 4, 5}},  // no parent
      {5, {1, 2, 3, 4, 5}},  // the generation itself
      {9, {1, 2, 3, 4, 5}},  // above the generation
      {3, {1, 2, 5}},        // 3 and later, 3 included
      {1, {5}},              // every earlier state
  };
  tree.cfg.MaxCheckpoints = 10;
  uint64_t base = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parentOffset);
    auto m = NewManager();
    for (uint64_t g = base + 1; g <= base + 4; g++) ASSERT_TRUE(Persist(*m, Active({g}), g).ok());
    const uint64_t gen = base + 5;
    const uint64_t parent = c.parentOffset == 0 ? 0 : base + c.parentOffset;
    CheckpointTxn txn = m->BeginTxn(Active({gen}));
    ASSERT_TRUE(txn.WriteTreeState(gen, parent, Type::Rollback).ok());
    EXPECT_EQ(txn.GetTreeSnapshot()->parent, parent);
    ASSERT_TRUE(txn.AddSnapshot().ok());
    ASSERT_TRUE(txn.Complete().ok());
    std::vector<uint64_t> expected;
    for (uint64_t k : c.kept) expected.push_back(base + k);
    EXPECT_EQ(Generations(m->GetCheckpoints()), expected);
    for (uint64_t g = base + 1; g <= gen; g++) {
      const bool retained = std::find(expected.begin(), expected.end(), g) != expected.end();
      EXPECT_EQ(Exists(StateName(g)), retained) << g;
    }
    base += 10;
  }
}

TEST_F(CheckpointTest, HeldCopyKeepsItsStateFile) {
  auto m = NewManager();
  ASSERT_TRUE(Persist(*m, Active({1}), 1).ok());
  ASSERT_TRUE(Persist(*m, Active({2}), 2).ok());
  std::vector<Checkpoint> held = m->GetCheckpoints();
  held.erase(held.begin() + 1);  // keep a copy of generation 1 only
  EXPECT_EQ(held[0].UseCount(), 2);
  ASSERT_TRUE(Persist(*m, Active({3}), 3).ok());
  ASSERT_TRUE(Persist(*m, Active({4}), 4).ok());
  // Retention queued 1 and 2; 1 is still in use, 2 went past it.
  EXPECT_EQ(Generations(m->GetCheckpoints()), (std::vector<uint64_t>{2, 3, 4}));
  ASSERT_TRUE(Persist(*m, Active({5}), 5).ok());
  EXPECT_EQ(m->GetNumQueued(), 1u);
  EXPECT_TRUE(Exists("state.1"));
  EXPECT_FALSE(Exists("state.2"));
  // A state still in use is no failure of the pass.
  EXPECT_TRUE(m->Resize(2).ok());
  EXPECT_TRUE(Exists("state.1"));

  held.clear();
  ASSERT_TRUE(m->Resize(2).ok());
  EXPECT_FALSE(Exists("state.1"));
  EXPECT_EQ(m->GetNumQueued(), 0u);
}

TEST_F(CheckpointTest, RemoveCheckpoint) {
  auto refused = NewManager();
  ASSERT_TRUE(Persist(*refused, Active({1}), 1).ok());
  Status s = refused->RemoveCheckpoint(refused->GetCheckpoints()[0]);
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "Cannot delete checkpoints if useMaxSize is enabled");
  EXPECT_EQ(refused->GetNumCheckpoints(), 1u);
  refused.reset();
  std::filesystem::remove(dir + "/state.1");

  auto m = NewManager(false, false);
  for (uint64_t gen = 1; gen <= 3; gen++) ASSERT_TRUE(Persist(*m, Active({gen}), gen).ok());
  Checkpoint middle = m->GetCheckpoints()[1];
  const uint64_t overheadBefore = m->GetCheckpointOverhead();
  ASSERT_TRUE(m->RemoveCheckpoint(middle).ok());
  EXPECT_EQ(Generations(m->GetCheckpoints()), (std::vector<uint64_t>{1, 3}));
  EXPECT_NE(m->GetCheckpointOverhead(), overheadBefore);
  // Our copy keeps the file until it goes.
  EXPECT_TRUE(Exists("state.2"));
  s = m->RemoveCheckpoint(middle);
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "RemoveCheckpoint Expected snapshot number 2 to be in the queue");

  // Removing the last records: the persisted position stays the last newest's.
  for (const auto& c : m->GetCheckpoints()) ASSERT_TRUE(m->RemoveCheckpoint(c).ok());
  EXPECT_EQ(m->GetNumCheckpoints(), 0u);
  EXPECT_EQ(m->GetPersistedWALOffset(3), (WALOffset{3, 300}));
}

TEST_F(CheckpointTest, PersistedWALOffset) {
  auto m = NewManager();
  EXPECT_EQ(m->GetPersistedWALOffset(0), (WALOffset{0, 0}));
  ASSERT_TRUE(Persist(*m, Active({1}), 4).ok());
  EXPECT_EQ(m->GetPersistedWALOffset(3), (WALOffset{4, 400}));
  EXPECT_EQ(m->GetPersistedWALOffset(4), (WALOffset{4, 400}));
  EXPECT_EQ(m->GetPersistedWALOffset(5), (WALOffset{0, 0}));
  EXPECT_EQ(m->GetCheckpointOverhead(), 0u);
  EXPECT_EQ(m->GetCheckpointPeriod(), 0u);
  const auto& latest = *m->GetLatestCheckpoint();
  EXPECT_EQ(m->GetLatestTableBytes(),
            static_cast<uint64_t>(latest.tableBytesAdded + latest.tableBytesRemoved));
}

TEST_F(CheckpointTest, ReadOnlyWritesAndDeletesNothing) {
  auto m = NewManager(true);
  for (uint64_t gen = 1; gen <= 4; gen++) ASSERT_TRUE(Persist(*m, Active({gen}), gen).ok());
  for (uint64_t gen = 1; gen <= 4; gen++) EXPECT_FALSE(Exists(StateName(gen)));
  EXPECT_EQ(m->GetNumCheckpoints(), 3u);
  EXPECT_EQ(m->GetNumQueued(), 1u);
  EXPECT_EQ(stats.Writer.NSyncs, 0u);
}

TEST_F(CheckpointTest, CheckpointTextAndOrder) {
  auto s = Active({});
  s->type = Type::Rollback;
  s->walOffset = WALOffset{7, 8192};
  Checkpoint c(s);
  const WALOffset offset{7, 8192};
  EXPECT_EQ(c.ToString(), "Meta:,WALOffset:" + offset.String() + ",Type:1");
  EXPECT_EQ(c.UseCount(), 1);
  EXPECT_EQ(c.GetSnapshot()->treeSnapshot, s);

  auto later = Active({});
  later->walOffset = WALOffset{7, 8193};
  auto sameOther = Active({});
  sameOther->walOffset = WALOffset{7, 8192};
  sameOther->meta = "x";
  auto same = Active({});
  same->walOffset = WALOffset{7, 8192};
  EXPECT_EQ(c.Compare(Checkpoint(later)), -1);
  EXPECT_EQ(Checkpoint(later).Compare(c), 1);
  EXPECT_EQ(c.Compare(Checkpoint(same)), 0);
  EXPECT_THROW(c.Compare(Checkpoint(sameOther)), std::logic_error);

  Checkpoint empty;
  EXPECT_EQ(empty.GetTreeSnapshot(), nullptr);
  EXPECT_EQ(empty.GetSnapshot(), nullptr);
}

TEST_F(CheckpointTest, SnapshotTakesACloneOfUserStats) {
  auto s = Active({});
  s->userStats = std::make_unique<TextUserStats>("counts");
  s->maxSn = 42;
  auto m = NewManager();
  CheckpointTxn txn = m->BeginTxn(s);
  auto snap = txn.NewSnapshot();
  EXPECT_EQ(snap->bound, 42);
  EXPECT_TRUE(snap->memtables.empty());
  ASSERT_NE(snap->userStats, nullptr);
  EXPECT_NE(snap->userStats.get(), s->userStats.get());
  EXPECT_EQ(snap->userStats->Serialize(), "counts");
}

TEST_F(CheckpointTest, TransactionLifecycle) {
  auto m = NewManager();
  {
    // Destruction adds a written state.
    CheckpointTxn txn = m->BeginTxn(Active({1}));
    ASSERT_TRUE(txn.WriteTreeState(1, 1, Type::Rollback).ok());
  }
  EXPECT_EQ(Generations(m->GetCheckpoints()), (std::vector<uint64_t>{1}));
  {
    // A failed surrounding work queues the written state instead.
    CheckpointTxn txn = m->BeginTxn(Active({2}));
    ASSERT_TRUE(txn.WriteTreeState(2, 2, Type::Rollback).ok());
    txn.QueueSnapshot();
    txn.QueueSnapshot();
    EXPECT_TRUE(txn.AddSnapshot().ok());
    ASSERT_TRUE(txn.Complete().ok());
    EXPECT_FALSE(txn.IsActive());
    EXPECT_TRUE(txn.Complete().ok());
  }
  EXPECT_EQ(Generations(m->GetCheckpoints()), (std::vector<uint64_t>{1}));
  EXPECT_EQ(m->GetNumQueued(), 1u);
  EXPECT_TRUE(Exists("state.2"));
  ASSERT_TRUE(m->Resize(2).ok());
  EXPECT_FALSE(Exists("state.2"));

  EXPECT_THROW(m->EndTxn(), std::runtime_error);
  try {
    m->EndTxn();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to complete txn. Txn already inactive");
  }
  {
    // A transaction whose slot was released behind its back: completing it
    // throws, destroying it only logs.
    CheckpointTxn txn = m->BeginTxn(Active({3}));
    m->EndTxn();
    EXPECT_THROW((void)txn.Complete(), std::runtime_error);
  }
  EXPECT_NE(logText.str().find("Checkpoint transaction: closing failed: Failed to complete txn. "
                               "Txn already inactive"),
            std::string::npos);
  // The slot is free again.
  CheckpointTxn next = m->BeginTxn(Active({4}));
  EXPECT_TRUE(next.Complete().ok());
}

TEST_F(CheckpointTest, OneTransactionAtATime) {
  auto m = NewManager();
  std::atomic<bool> secondOpen{false};
  CheckpointTxn first = m->BeginTxn(Active({1}));
  std::thread other([&] {
    CheckpointTxn second = m->BeginTxn(Active({2}));
    secondOpen = true;
    ASSERT_TRUE(second.WriteTreeState(2, 2, Type::Rollback).ok());
  });
  ASSERT_TRUE(first.WriteTreeState(1, 1, Type::Rollback).ok());
  EXPECT_FALSE(secondOpen.load());
  ASSERT_TRUE(first.Complete().ok());
  other.join();
  EXPECT_TRUE(secondOpen.load());
  EXPECT_EQ(Generations(m->GetCheckpoints()), (std::vector<uint64_t>{1, 2}));
}

TEST_F(CheckpointTest, FailedWriteRemovesItsFileAndIsNeverAdded) {
  // The table file layer refuses a file it cannot create: a missing
  // directory makes the state write fail.
  auto m = NewManager();
  auto s = Active({1});
  std::string missing = dir + "/gone";
  const std::string* realDir = tree.dir;
  tree.dir = &missing;
  auto elsewhere = tree.NewTreeSnapshot(false);
  tree.dir = realDir;
  CheckpointTxn txn = m->BeginTxn(elsewhere);
  Status ws = txn.WriteTreeState(1, 1, Type::Rollback);
  EXPECT_FALSE(ws.ok());
  EXPECT_NE(logText.str().find("critical Failed to write tree state "), std::string::npos)
      << logText.str();
  EXPECT_TRUE(txn.AddSnapshot().ok());
  ASSERT_TRUE(txn.Complete().ok());
  EXPECT_EQ(m->GetNumCheckpoints(), 0u);
  EXPECT_EQ(m->GetNumQueued(), 0u);
}

TEST_F(CheckpointTest, ExistingStateFileIsNeverTouched) {
  auto m = NewManager();
  ASSERT_TRUE(Persist(*m, Active({1}), 1).ok());
  const std::string before = ReadAll(dir + "/state.1");
  CheckpointTxn txn = m->BeginTxn(Active({2}));
  Status ws = txn.WriteTreeState(1, 1, Type::Rollback);
  EXPECT_EQ(ws.code(), Status::Invalid);
  EXPECT_EQ(ws.Message(), dir + "/state.1 : State file exists");
  ASSERT_TRUE(txn.Complete().ok());
  EXPECT_EQ(ReadAll(dir + "/state.1"), before);
  EXPECT_EQ(Generations(m->GetCheckpoints()), (std::vector<uint64_t>{1}));
}

TEST_F(CheckpointTest, FailedDirectorySyncReturnsAStatus) {
  auto m = NewManager();
  ASSERT_TRUE(Persist(*m, Active({1}), 1).ok());
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws);
    const uint64_t gen = throws ? 3 : 2;
    directory->syncStatus = Status(Status::IOError, "disk gone");
    directory->throwOnSync = throws;
    CheckpointTxn txn = m->BeginTxn(Active({gen}));
    Status ws = txn.WriteTreeState(gen, gen, Type::Rollback);
    EXPECT_EQ(ws.code(), Status::IOError);
    // The unsynced state is neither added nor left behind untracked.
    EXPECT_TRUE(txn.AddSnapshot().ok());
    ASSERT_TRUE(txn.Complete().ok());
    EXPECT_EQ(Generations(m->GetCheckpoints()), (std::vector<uint64_t>{1}));
    directory->syncStatus = Status();
    directory->throwOnSync = false;
    // The manager is usable again: its lock was released.
    ASSERT_TRUE(m->Resize(2).ok());
    EXPECT_FALSE(Exists(StateName(gen)));
  }
}

TEST_F(CheckpointTest, DeletionFailuresAreReturned) {
  tree.cfg.MaxCheckpoints = 0;
  auto m = NewManager();
  ASSERT_TRUE(Persist(*m, Active({1}), 1).ok());
  // Without the store's lock file no state file can be removed safely.
  std::filesystem::remove(lockPath);
  CheckpointTxn txn = m->BeginTxn(Active({2}));
  ASSERT_TRUE(txn.WriteTreeState(2, 2, Type::Rollback).ok());
  Status s = txn.AddSnapshot();
  EXPECT_EQ(s.code(), Status::NotFound) << s.String();
  EXPECT_EQ(Generations(m->GetCheckpoints()), (std::vector<uint64_t>{2}));
  EXPECT_TRUE(Exists("state.1"));
  EXPECT_NE(logText.str().find("warning Failed to delete state file 1 reason:NotFound"),
            std::string::npos)
      << logText.str();
  ASSERT_TRUE(txn.Complete().ok());
  EXPECT_EQ(m->Resize(0).code(), Status::NotFound);

  WriteAll(lockPath, "");
  EXPECT_TRUE(m->Resize(0).ok());
  EXPECT_FALSE(Exists("state.1"));
}

TEST_F(CheckpointTest, StateFileUnderAHeldLockStaysQueued) {
  tree.cfg.MaxCheckpoints = 0;
  auto m = NewManager();
  ASSERT_TRUE(Persist(*m, Active({1}), 1).ok());
  FileLock holder(DefaultFileSystem(), lockPath);
  ASSERT_TRUE(holder.Lock().ok());
  ASSERT_TRUE(Persist(*m, Active({2}), 2).ok());
  EXPECT_TRUE(Exists("state.1"));
  EXPECT_EQ(m->GetNumQueued(), 1u);
  holder.Unlock();
  ASSERT_TRUE(m->Resize(0).ok());
  EXPECT_FALSE(Exists("state.1"));
  EXPECT_EQ(stats.PendingDeleteLockOverrides.load(), 0u);
}

TEST_F(CheckpointTest, TeardownMakesCheckpointTablesAvailable) {
  auto m = NewManager();
  ASSERT_TRUE(Persist(*m, Active({1}), 1).ok());
  TableById(1)->SetState(TableState::Deleted);
  m.reset();
  EXPECT_EQ(TableById(1)->GetState(), TableState::Available);
}

// Readers hold old snapshots and checkpoint copies and read their tables
// while the writer publishes newer states and drops superseded tables.
TEST_F(CheckpointTest, ReadersOfOldSnapshotsWhilePublishing) {
  tree.cfg.MaxCheckpoints = 1;
  auto m = NewManager();
  std::mutex currentMu;  // guards published
  std::shared_ptr<TreeSnapshot> published = Active({1});
  ASSERT_TRUE(Persist(*m, published, 1).ok());

  constexpr uint64_t kStates = 12;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  auto reader = [&] {
    while (!done.load()) {
      std::shared_ptr<TreeSnapshot> snap;
      {
        std::lock_guard<std::mutex> g(currentMu);
        snap = published;
      }
      std::vector<Checkpoint> held = m->GetCheckpoints();
      auto check = [&](const TreeSnapshot& s) {
        for (int level = 0; level < s.NumLevels(); level++) {
          for (const auto& t : s.GetLevelTables(level)) {
            auto it = t->NewIterator();
            size_t n = 0;
            for (it->SeekToFirst(); it->Valid(); it->Next()) n++;
            if (!it->status().ok() || n != ItemsOf(t->GetID()).size()) failures++;
          }
        }
      };
      check(*snap);
      for (const auto& c : held) check(*c.GetTreeSnapshot());
    }
  };
  std::thread r1(reader);
  std::thread r2(reader);

  // Each state replaces the one table; only snapshots hold tables, so a
  // replaced table's file goes with its last reader.
  tables.clear();
  for (uint64_t gen = 2; gen <= kStates; gen++) {
    std::shared_ptr<TreeSnapshot> next;
    std::shared_ptr<larch::Table> old;
    {
      std::lock_guard<std::mutex> g(currentMu);
      next = TreeSnapshot::Clone(*published, false);
    }
    old = next->GetLevelTables(0)[0];
    next->RemoveTables(0, {old});
    next->AddTable(MakeTable(gen));
    ASSERT_TRUE(Persist(*m, next, gen).ok());
    {
      std::lock_guard<std::mutex> g(currentMu);
      published = next;
    }
    // Compaction's verdict: the file goes after its last reader.
    old->SetState(TableState::Deleted);
  }
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Generations(m->GetCheckpoints()), (std::vector<uint64_t>{kStates - 1, kStates}));
  // States a reader still held stayed queued; the next pass takes them, and
  // the replaced tables go with their last holder. Retained ones stay.
  ASSERT_TRUE(m->Resize(1).ok());
  EXPECT_EQ(m->GetNumQueued(), 0u);
  for (uint64_t id = 1; id < kStates - 1; id++) {
    EXPECT_FALSE(std::filesystem::exists(Path(id))) << id;
  }
  EXPECT_TRUE(std::filesystem::exists(Path(kStates - 1)));
  EXPECT_TRUE(std::filesystem::exists(Path(kStates)));
}

}  // namespace
}  // namespace larch
