// Flushes, checkpoints, rollback, replay and the requested compactions of
// one KV store on a real directory with a real WAL.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kvstore/kvstore_test_util.h"
#include "kvstore/seq_iterator.h"
#include "util/forwarding_file.h"
#include "util/thread_pool.h"

namespace larch {
namespace {

namespace fs = std::filesystem;
using Op = Larch::WriteOperation;
using Mode = KVStore::FlushMode;

class KVStoreFlushTest : public KVStoreReadFixture {
 protected:
  fs::path StoreDir() const { return fs::path(config_.Path) / "kvstore-5" / "rev-000000001"; }
  // The generations of the "state." files in each tree.
  std::vector<std::set<uint64_t>> StateFiles() const {
    std::vector<std::set<uint64_t>> out;
    for (const char* tree : {"keyIndex", "seqIndex", "localIndex"}) {
      std::set<uint64_t> gens;
      for (const auto& e : fs::directory_iterator(StoreDir() / tree)) {
        const std::string n = e.path().filename().string();
        if (n.rfind("state.", 0) == 0) gens.insert(std::stoull(n.substr(6)));
      }
      out.push_back(gens);
    }
    return out;
  }
  // The table files of `tree` ("keyIndex", "seqIndex") open through `wrap`.
  void WrapTableFiles(const std::string& tree,
                      std::function<std::unique_ptr<File>(std::unique_ptr<File>)> wrap) {
    config_.FileSystem.fileConstructor = [inner = config_.FileSystem.fileConstructor, tree,
                                          wrap](const std::string& path) {
      std::unique_ptr<File> f = inner(path);
      if (path.find(tree) == std::string::npos || path.find("sstable.") == std::string::npos) {
        return f;
      }
      return wrap(std::move(f));
    };
  }
  // Documents "d<from>".."d<to>" with seqnos from..to.
  void WriteSeqnos(uint64_t from, uint64_t to) {
    Batch b;
    for (uint64_t s = from; s <= to; ++s) b.Add(Op::Upsert, "d" + std::to_string(s), s, "v");
    MustWrite(b);
  }
  // One round of upserts of "s0".."s<docs-1>", whose values the seq index
  // holds, with seqnos round * docs + 1 on, flushed as a checkpoint.
  void WriteRound(uint64_t docs, uint64_t round,
                  const std::function<std::string(uint64_t, uint64_t)>& value) {
    Batch b;
    for (uint64_t i = 0; i < docs; ++i) {
      b.Add(Op::Upsert, "s" + std::to_string(i), round * docs + i + 1, value(round, i));
    }
    MustWrite(b);
    ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Persistent, BlockingMode::Blocking).ok());
  }
  // The items of the seq index's current tables.
  uint64_t SeqItems() {
    uint64_t n = 0;
    for (const auto& l : store_->GetStats().seqStats.LevelStats) n += l.ItemCount;
    return n;
  }
  Status Get(const std::string& key) {
    LookupBufferPair buffers;
    Slice meta, value;
    return store_->Get(Slice(key), store_->GetSnapshot(), buffers, meta, value);
  }
  Status RollbackTo(uint64_t seqno, std::vector<uint64_t>* told = nullptr) {
    const std::string target = std::to_string(seqno);
    Op op;
    op.type = Op::Rollback;
    op.key = Slice(target);
    KVStore::RollbackCallback cb;
    if (told != nullptr) {
      cb = [told](const Slice&, uint64_t s, const Slice&) { told->push_back(s); };
    }
    return store_->Rollback(op, wal_.get(), cb);
  }
  void Reopen() {
    store_->Shutdown(false, nullptr);
    store_.reset();
    Open();
  }
  // Open with the store's background work on `pool`.
  void OpenOnPool(ThreadPool* pool) {
    KVStoreConfig::EngineServices services;
    services.kvstoreShutdownWg = &shutdownWg_;
    services.threadPool = pool;
    store_ =
        std::make_shared<KVStore>(KVStoreConfig(config_, kVBID, 1, std::move(services)), kVBID, 1);
    ASSERT_TRUE(store_->Open(wal_.get(), std::nullopt).ok());
  }
};

TEST_F(KVStoreFlushTest, NormalWritesNoStateAndSyncWritesOneInEveryTree) {
  Open();
  WriteSeqnos(1, 3);
  const auto before = StateFiles();
  const uint64_t version = store_->GetNextCheckpointVersion();
  ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Normal, BlockingMode::Blocking).ok());
  EXPECT_EQ(StateFiles(), before);
  EXPECT_EQ(store_->GetNextCheckpointVersion(), version);
  EXPECT_NE(store_->GetLatestDiskSnapshot(), nullptr);

  WriteSeqnos(4, 5);
  ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Sync, BlockingMode::Blocking).ok());
  for (const auto& gens : StateFiles()) EXPECT_EQ(gens.count(version), 1u);
  EXPECT_EQ(store_->GetFlushStats().NumNormalFlushes.load(), 1u);
  EXPECT_EQ(store_->GetFlushStats().NumSyncFlushes.load(), 1u);
  // The synced state covers the log: nothing is replayed into the store.
  EXPECT_EQ(store_->GetReplayOffset(), wal_->GetSyncOffset());
  std::vector<CheckpointEntry> queue;
  ASSERT_TRUE(store_->GetCheckpoints(queue).ok());
  EXPECT_EQ(queue.size(), 1u);
}

// What a requested Normal flush becomes: the log bytes no checkpoint covers
// against MaxRecoveryBytes, the overhead ratios against the threshold, and
// the creation intervals.
TEST_F(KVStoreFlushTest, NormalFlushesBecomeStatesByTheCheckpointPolicy) {
  struct Case {
    const char* name;
    int64_t minInterval;
    int64_t interval;
    uint64_t maxRecoveryBytes;
    uint64_t overheadThreshold;
    uint64_t maxCheckpoints;
    uint64_t normal, sync, persistent;  // counted over two Normal requests
  } cases[] = {
      {"too soon after the last checkpoint", 3600000, 3600000, 1, 0, 5, 2, 0, 0},
      {"more than MaxRecoveryBytes uncovered", 0, 3600000, 1, uint64_t(1) << 40, 5, 1, 1, 0},
      {"overhead ratio above the threshold", 0, 3600000, uint64_t(1) << 40, 0, 5, 1, 0, 1},
      {"no checkpoints kept", 0, 3600000, uint64_t(1) << 40, 0, 0, 2, 0, 0},
      {"no creation interval", 0, 0, uint64_t(1) << 40, uint64_t(1) << 40, 5, 0, 0, 2},
  };
  uint64_t first = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.MinCheckpointCreationInterval = c.minInterval;
    config_.CheckpointCreationInterval = c.interval;
    config_.MaxRecoveryBytes = c.maxRecoveryBytes;
    config_.MinCheckpointOverheadSizeThreshold = c.overheadThreshold;
    config_.MaxCheckpoints = c.maxCheckpoints;
    Open();
    for (int round = 0; round < 2; ++round) {
      WriteSeqnos(first, first + 9);
      first += 10;
      ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Normal, BlockingMode::Blocking).ok());
    }
    EXPECT_EQ(store_->GetFlushStats().NumNormalFlushes.load(), c.normal);
    EXPECT_EQ(store_->GetFlushStats().NumSyncFlushes.load(), c.sync);
    EXPECT_EQ(store_->GetFlushStats().NumPersistentFlushes.load(), c.persistent);
    store_->Shutdown(false, nullptr);
    store_.reset();
    fs::remove_all(config_.Path);
  }
}

// A flush that finds another checkpoint under way stays a plain flush
// instead of waiting for it, whatever the policy would make of it.
TEST_F(KVStoreFlushTest, ANormalFlushStaysNormalWhileACheckpointIsUnderWay) {
  config_.MinCheckpointCreationInterval = 0;
  config_.CheckpointCreationInterval = 0;  // every flush is due to become a state
  Open();
  WriteSeqnos(1, 3);
  EXPECT_TRUE(store_->NeedsCheckpoint());
  {
    // Held by another thread, as a checkpoint would be: this thread keeps the
    // store's lock order (the write lock first).
    std::promise<void> held, release;
    std::thread holder([&] {
      std::lock_guard<std::mutex> busy(KVStoreTestAccess::CheckpointMutex(*store_));
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_FALSE(store_->NeedsCheckpoint());
    release.set_value();
    holder.join();
  }
  EXPECT_TRUE(store_->NeedsCheckpoint());
  ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Normal, BlockingMode::Blocking).ok());
  EXPECT_EQ(store_->GetFlushStats().NumPersistentFlushes.load(), 1u);
}

// A write whose transaction cannot begin on the second or third tree ends
// the ones it began, leaves the failing tree's own transaction alone, and
// the store takes the next write.
TEST_F(KVStoreFlushTest, AWriteWhoseTreeTransactionFailsLeavesNoneOpen) {
  Open();
  uint64_t seqno = 1;
  for (Larch::StoreType failing : {Larch::StoreType::SeqIndex, Larch::StoreType::LocalIndex}) {
    SCOPED_TRACE(static_cast<int>(failing));
    LSMTree& busy = KVStoreTestAccess::Tree(*store_, failing);
    ASSERT_TRUE(busy.BeginTxn().ok());
    Batch b;
    b.Add(Op::Upsert, "d" + std::to_string(seqno), seqno, "v");
    const Status s = Write(b);
    EXPECT_EQ(s.code(), Status::InternalError);
    EXPECT_NE(s.Message().find("Transaction already in progress"), std::string::npos);
    for (Larch::StoreType t :
         {Larch::StoreType::KeyIndex, Larch::StoreType::SeqIndex, Larch::StoreType::LocalIndex}) {
      LSMTree& tree = KVStoreTestAccess::Tree(*store_, t);
      if (t == failing) {
        EXPECT_EQ(tree.BeginTxn().code(), Status::InternalError) << "its own one stays open";
      } else {
        ASSERT_TRUE(tree.BeginTxn().ok()) << "left open: " << static_cast<int>(t);
        tree.EndTxn();
      }
    }
    EXPECT_EQ(Get("d" + std::to_string(seqno)).code(), Status::OkDocNotFound);
    busy.EndTxn();
    MustWrite(b);
    EXPECT_EQ(Get("d" + std::to_string(seqno)).code(), Status::OK);
    ++seqno;
  }
  ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Persistent, BlockingMode::Blocking).ok());
}

// The trees' states of one generation differ in kind only when their files
// were tampered with: here the local index's older state is a sync state
// (which the next one replaces) while the other trees keep theirs, so the
// trees end up with lists of different lengths and Open refuses the store.
TEST_F(KVStoreFlushTest, TreesWithCheckpointListsOfDifferentLengthsAreRefused) {
  config_.MinCheckpointCreationInterval = 3600000;  // a Sync flush stays one
  Open();
  WriteSeqnos(1, 2);
  ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Sync, BlockingMode::Blocking).ok());
  const std::vector<std::set<uint64_t>> first = StateFiles();
  ASSERT_EQ(first[2].size(), 1u);
  const fs::path localDir = StoreDir() / "localIndex";
  const fs::path syncState = localDir / ("state." + std::to_string(*first[2].begin()));
  const fs::path saved = fs::path(config_.Path).parent_path() / "saved-sync-state";
  fs::copy_file(syncState, saved, fs::copy_options::overwrite_existing);
  for (uint64_t round = 0; round < 2; ++round) {
    WriteSeqnos(3 + round * 2, 4 + round * 2);
    ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Persistent, BlockingMode::Blocking).ok());
  }
  std::vector<CheckpointEntry> queue;
  ASSERT_TRUE(store_->GetCheckpoints(queue).ok());
  ASSERT_EQ(queue.size(), 2u);
  store_->Shutdown(false, nullptr);
  store_.reset();
  const std::vector<std::set<uint64_t>> states = StateFiles();
  ASSERT_EQ(states[0], states[2]);
  ASSERT_EQ(states[2].size(), 2u);
  // The older of the two retained local states becomes the sync state.
  fs::copy_file(saved, localDir / ("state." + std::to_string(*states[2].begin())),
                fs::copy_options::overwrite_existing);

  store_ = std::make_shared<KVStore>(StoreConfig(), kVBID, 1);
  const Status s = store_->Open(wal_.get(), std::nullopt);
  EXPECT_EQ(s.code(), Status::Corruption);
  EXPECT_EQ(s.Message(),
            "Checkpoint list length mismatch, all trees should have equal size (2,2,1)");
  EXPECT_NE(log_.str().find("Checkpoint list length mismatch"), std::string::npos);
  store_.reset();
}

TEST_F(KVStoreFlushTest, APersistentFlushWithFusionKeepsItsCheckpointWithoutAnUploader) {
  Open();
  WriteSeqnos(1, 2);
  const Status s = store_->Flush(wal_.get(), Mode::PersistentWithFusion, BlockingMode::Blocking);
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "KVStore is not a fusion uploader");
  std::vector<CheckpointEntry> queue;
  ASSERT_TRUE(store_->GetCheckpoints(queue).ok());
  EXPECT_EQ(queue.size(), 1u);
  WriteSeqnos(3, 3);
  EXPECT_TRUE(
      store_->Flush(wal_.get(), Mode::PersistentWithFusion, BlockingMode::BlockingOnShutdown).ok());
}

TEST_F(KVStoreFlushTest, SyncWithoutAutoCheckpointingIsRefusedAndCounted) {
  config_.EnableAutoCheckpointing = false;
  Open();
  WriteSeqnos(1, 1);
  for (Mode m : {Mode::Sync, Mode::SyncDropCheckpoints}) {
    const Status s = store_->Flush(wal_.get(), m, BlockingMode::Blocking);
    EXPECT_EQ(s.code(), Status::Invalid);
    EXPECT_EQ(s.Message(), "Flush mode cannot be " + std::to_string(static_cast<int>(m)) +
                               " if IsAutoCheckpointingEnabled is disabled");
  }
  EXPECT_EQ(store_->GetFlushStats().NumSyncFlushes.load(), 1u);
  // The gate was left again.
  EXPECT_FALSE(store_->IsFlushInProgress());
  EXPECT_TRUE(store_->Flush(wal_.get(), Mode::Persistent, BlockingMode::Blocking).ok());
}

TEST_F(KVStoreFlushTest, AQueuedFlushThatFailsIsReported) {
  auto pool = ThreadPool::GetOrCreate(1, 1, 0, 0);
  ASSERT_NO_FATAL_FAILURE(OpenOnPool(pool.get()));
  WriteSeqnos(1, 2);
  // A state file already there makes the seq tree refuse its state.
  const uint64_t v = store_->GetNextCheckpointVersion();
  std::ofstream(StoreDir() / "seqIndex" / ("state." + std::to_string(v))) << "x";
  ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Persistent, BlockingMode::Async).ok());
  for (int i = 0; i < 1000 && store_->IsFlushInProgress(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(store_->IsFlushInProgress());
  EXPECT_EQ(store_->GetLastAsyncFlushStatus().code(), Status::Invalid);
  EXPECT_EQ(store_->GetFlushStats().NumFailedAsyncFlushes.load(), 1u);
  // The tables were written all the same; the next flush succeeds.
  EXPECT_TRUE(Get("d1").ok());
  ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Persistent, BlockingMode::Async).ok());
  store_->Shutdown(false, nullptr);
  store_.reset();
  // A task's log lines are written as it ends, which the shutdown waits for.
  EXPECT_NE(log_.str().find("queued flush failed"), std::string::npos);
}

TEST_F(KVStoreFlushTest, RollbackLandsOnTheCheckpointAtOrBelowAndSurvivesRestart) {
  Open();
  for (uint64_t top : {10, 20, 30}) {
    WriteSeqnos(top - 9, top);
    ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Persistent, BlockingMode::Blocking).ok());
  }
  std::vector<uint64_t> told;
  const WALOffset beforeRecord = wal_->GetSyncOffset();
  const Status s = RollbackTo(25, &told);
  ASSERT_TRUE(s.ok()) << s.String();
  EXPECT_GT(wal_->GetSyncOffset(), beforeRecord);
  EXPECT_EQ(store_->GetHighSeqno(), 20u);
  std::vector<uint64_t> expected;
  for (uint64_t i = 21; i <= 30; ++i) expected.push_back(i);
  EXPECT_EQ(told, expected);
  EXPECT_TRUE(Get("d20").ok());
  EXPECT_EQ(Get("d21").code(), Status::OkDocNotFound);

  Reopen();
  EXPECT_EQ(store_->GetHighSeqno(), 20u);
  EXPECT_EQ(Get("d25").code(), Status::OkDocNotFound);
  EXPECT_TRUE(Get("d11").ok());
  // The rolled-back states are durable before the rollback's record and
  // carry the log position before it.
  EXPECT_EQ(store_->GetReplayOffset(), beforeRecord);

  const Status missing = RollbackTo(5);
  EXPECT_EQ(missing.code(), Status::CheckpointNotFound);
  EXPECT_EQ(missing.Message(), "Rollback point not found, please reset kvstore.");
}

// The rollback is logged first and readers switch to the rolled-back data
// before the discarded documents are told.
TEST_F(KVStoreFlushTest, RollbackLogsAndSwitchesReadersBeforeTellingTheDiscardedDocuments) {
  Open();
  for (uint64_t top : {10, 20}) {
    WriteSeqnos(top - 9, top);
    ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Persistent, BlockingMode::Blocking).ok());
  }
  WriteSeqnos(21, 23);
  const auto txns = [this] {
    WALStats stats;
    wal_->GetStats(stats);
    return stats.NTxns;
  };
  const uint64_t before = txns();
  int told = 0;
  Op op;
  op.type = Op::Rollback;
  op.key = Slice("20");
  const Status s = store_->Rollback(op, wal_.get(), [&](const Slice&, uint64_t, const Slice&) {
    ++told;
    EXPECT_EQ(txns(), before + 1) << "the Rollback record is in the log";
    EXPECT_EQ(Get("d22").code(), Status::OkDocNotFound) << "readers see the rolled-back data";
    EXPECT_TRUE(Get("d20").ok());
  });
  ASSERT_TRUE(s.ok()) << s.String();
  EXPECT_EQ(told, 3);
  EXPECT_EQ(store_->GetHighSeqno(), 20u);
}

// Writes that wait while the gate is shut, so that a flush can be held
// half-way.
class WriteGate {
 public:
  void Shut() {
    std::lock_guard<std::mutex> l(mu);
    shut = true;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> l(mu);
      shut = false;
    }
    cond.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> l(mu);
    if (!shut) return;
    held = true;
    cond.notify_all();
    cond.wait(l, [this] { return !shut; });
  }
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> l(mu);
    return cond.wait_for(l, std::chrono::seconds(30), [this] { return held; });
  }

 private:
  std::mutex mu;
  std::condition_variable cond;
  bool shut = false;
  bool held = false;
};

class GatedTableFile : public ForwardingFile {
 public:
  GatedTableFile(std::unique_ptr<File> inner, WriteGate& gate)
      : ForwardingFile(std::move(inner)), gate(gate) {}
  Status Write(int64_t offset, const char* data, uint64_t length) override {
    gate.Pass();
    return ForwardingFile::Write(offset, data, length);
  }

 private:
  WriteGate& gate;
};

// A flush that runs when a rollback begins writes a state that replaces the
// sync state the list offered; the rollback still lands on that state.
TEST_F(KVStoreFlushTest, ARollbackLandsOnTheStateListedWhenItBeganWhileAFlushReplacesIt) {
  WriteGate gate;
  WrapTableFiles("keyIndex", [&gate](std::unique_ptr<File> f) {
    return std::unique_ptr<File>(std::make_unique<GatedTableFile>(std::move(f), gate));
  });
  Open();
  WriteSeqnos(1, 10);
  ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Persistent, BlockingMode::Blocking).ok());
  WriteSeqnos(11, 15);
  ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Sync, BlockingMode::Blocking).ok());
  WriteSeqnos(16, 20);
  const std::vector<Checkpoint> listed =
      KVStoreTestAccess::Tree(*store_, Larch::StoreType::KeyIndex)
          .GetCheckpointManager()
          ->GetCheckpoints();
  ASSERT_EQ(listed.size(), 2u);
  const Checkpoint& syncState = listed.back();
  const long unheld = syncState.UseCount();

  gate.Shut();
  Status flushed;
  std::thread flusher(
      [&] { flushed = store_->Flush(wal_.get(), Mode::Persistent, BlockingMode::Blocking); });
  ASSERT_TRUE(gate.WaitUntilHeld());
  Status rolled;
  std::vector<uint64_t> told;
  std::thread roller([&] { rolled = RollbackTo(17, &told); });
  // The rollback has chosen once it holds the state; it then waits for the
  // flush.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (syncState.UseCount() == unheld && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(syncState.UseCount(), unheld) << "the rollback chose no point before the flush ended";
  gate.Open();
  flusher.join();
  roller.join();
  ASSERT_TRUE(flushed.ok()) << flushed.String();
  ASSERT_TRUE(rolled.ok()) << rolled.String();
  EXPECT_EQ(store_->GetHighSeqno(), 15u);
  EXPECT_EQ(told, (std::vector<uint64_t>{16, 17, 18, 19, 20}));
  EXPECT_TRUE(Get("d15").ok());
  EXPECT_EQ(Get("d16").code(), Status::OkDocNotFound);
}

TEST_F(KVStoreFlushTest, WithoutAutoCheckpointingARollbackNeedsAnExactCheckpoint) {
  config_.EnableAutoCheckpointing = false;
  Open();
  for (uint64_t top : {10, 20, 30}) {
    WriteSeqnos(top - 9, top);
    ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Persistent, BlockingMode::Blocking).ok());
  }
  const uint64_t version = store_->GetNextCheckpointVersion();
  EXPECT_EQ(RollbackTo(25).code(), Status::CheckpointNotFound);
  EXPECT_EQ(store_->GetNextCheckpointVersion(), version);
  EXPECT_TRUE(RollbackTo(20).ok());
  EXPECT_EQ(store_->GetHighSeqno(), 20u);
}

TEST_F(KVStoreFlushTest, AFailedRollbackLeavesAStateThatRecoveryWillNotUndo) {
  Open();
  for (uint64_t top : {10, 20}) {
    WriteSeqnos(top - 9, top);
    ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Persistent, BlockingMode::Blocking).ok());
  }
  WriteSeqnos(21, 22);
  // The local tree cannot write the rolled-back state of the next version.
  const uint64_t v = store_->GetNextCheckpointVersion();
  std::ofstream(StoreDir() / "localIndex" / ("state." + std::to_string(v))) << "x";
  const WALOffset logged = wal_->GetSyncOffset();
  EXPECT_EQ(RollbackTo(15).code(), Status::Invalid);
  EXPECT_EQ(store_->GetHighSeqno(), 22u);
  EXPECT_TRUE(Get("d21").ok());
  // Refused before its record; the states the other trees wrote lie below
  // what the store has persisted since.
  EXPECT_EQ(wal_->GetSyncOffset(), logged);
  EXPECT_EQ(store_->GetReplayOffset(), wal_->GetSyncOffset());
  Reopen();
  EXPECT_EQ(store_->GetHighSeqno(), 22u);
  EXPECT_TRUE(Get("d22").ok());
}

TEST_F(KVStoreFlushTest, ReplayRefusesWhatTheStoreHoldsAndAppliesWhatFollows) {
  Open();
  const WALOffset at = store_->GetReplayOffset();
  Batch b;
  b.Add(Op::Upsert, "r", 7, "v");
  KVStoreTxnHeader header;
  header.SetKVStoreID(kVBID);
  const Status refused = store_->Replay(b.ops(), header, at);
  EXPECT_EQ(refused.code(), Status::Invalid);
  EXPECT_EQ(refused.Message(),
            "Cannot replay write restartOffset:" + at.String() + " > flushOffset:" + at.String());
  ASSERT_TRUE(store_->Replay(b.ops(), header, {at.SegID, at.SegOffset + 1}).ok());
  store_->UpdateSnapshot();
  EXPECT_TRUE(Get("r").ok());
  EXPECT_EQ(store_->GetHighSeqno(), 7u);
}

TEST_F(KVStoreFlushTest, RequestedCompactionsOfAStoppedStoreAnswerAStatus) {
  Open();
  WriteSeqnos(1, 4);
  ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Normal, BlockingMode::Blocking).ok());
  EXPECT_TRUE(store_->Compact(Larch::StoreType::All, {}).ok());
  EXPECT_TRUE(store_->Compact(static_cast<Larch::StoreType>(4), {}).ok());
  EXPECT_FALSE(store_->RunCompactions(static_cast<Larch::StoreType>(4)));
  const Status thrown = store_->Compact(
      Larch::StoreType::KeyIndex,
      [](bool) -> std::unique_ptr<GCContext> { throw std::runtime_error("store stopped"); });
  EXPECT_EQ(thrown.code(), Status::InternalError);
  const auto [total, last] = store_->GetDBSizeInfo();
  EXPECT_LE(last, total);
  EXPECT_GT(store_->GetIndexBlocksSize(), 0u);

  store_->Shutdown(false, nullptr);
  EXPECT_EQ(store_->Compact(Larch::StoreType::All, {}).code(), Status::Invalid);
  EXPECT_EQ(store_->CompactRange(Slice("a"), Slice("z"), {}).code(), Status::Invalid);
  EXPECT_FALSE(store_->IsCompactionNeeded(Larch::StoreType::All));
  EXPECT_EQ(store_->Flush(wal_.get(), Mode::Normal, BlockingMode::Blocking).code(),
            Status::InternalError);
}

// The figures the engine's limits sum in one call are those of the single
// getters: with memtables full, after their flush, and once shut down.
TEST_F(KVStoreFlushTest, ResourceFiguresMatchTheSingleGetters) {
  Open();
  auto expectSame = [&](const char* when) {
    const KVStore::ResourceFigures f = store_->GetResourceFigures();
    EXPECT_EQ(f.writeCacheMemUsed, store_->GetWriteCacheMemUsed()) << when;
    EXPECT_EQ(f.bloomFilterMemUsed, store_->GetBloomFilterMemUsed()) << when;
    EXPECT_EQ(f.indexBlocksSize, store_->GetIndexBlocksSize()) << when;
    EXPECT_EQ(f.tableMetaMemUsed, store_->GetTableMetaMemUsed()) << when;
    EXPECT_EQ(f.bufferMemUsed, store_->GetBufferMemUsed()) << when;
    EXPECT_EQ(f.dataBlocksSize, store_->GetDataBlocksSize()) << when;
    return f;
  };
  WriteSeqnos(1, 40);
  EXPECT_GT(expectSame("memtables full").writeCacheMemUsed, 0u);
  ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Normal, BlockingMode::Blocking).ok());
  const KVStore::ResourceFigures flushed = expectSame("flushed");
  EXPECT_GT(flushed.indexBlocksSize, 0u);
  EXPECT_GT(flushed.dataBlocksSize, 0u);
  WriteSeqnos(41, 50);
  expectSame("written again");
  store_->Shutdown(false, nullptr);
  EXPECT_EQ(expectSame("shut down").writeCacheMemUsed, 0u);
}

// Compact takes the key, seq and local indexes in that order; only the key
// index sees the host's factory, and the first failure ends the request.
TEST_F(KVStoreFlushTest, CompactTakesTheIndexesInStoreTypeOrder) {
  Open();
  // Compactions run so far by the key and the seq index.
  auto compacts = [&] {
    const KVStoreStats s = store_->GetStats();
    return std::pair<uint64_t, uint64_t>{s.keyStats.NCompacts, s.seqStats.NCompacts};
  };
  auto flushRounds = [&](uint64_t from) {
    for (uint64_t f = from; f < from + 8; f += 4) {
      WriteSeqnos(f, f + 3);
      ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Normal, BlockingMode::Blocking).ok());
    }
  };
  int calls = 0;
  const LSMTree::GCContextFactory counting = [&](bool forFlush) -> std::unique_ptr<GCContext> {
    if (!forFlush) calls++;
    return nullptr;
  };
  const LSMTree::GCContextFactory throwing = [](bool forFlush) -> std::unique_ptr<GCContext> {
    if (!forFlush) throw std::runtime_error("store stopped");
    return nullptr;
  };
  flushRounds(1);
  const auto start = compacts();

  // The seq index alone, without the factory.
  ASSERT_TRUE(store_->Compact(Larch::StoreType::SeqIndex, counting).ok());
  EXPECT_EQ(calls, 0);
  const auto seqOnly = compacts();
  EXPECT_EQ(seqOnly.first, start.first);
  EXPECT_GT(seqOnly.second, start.second);

  // All: the key index first; its failure leaves the seq index alone.
  flushRounds(9);
  EXPECT_EQ(store_->Compact(Larch::StoreType::All, throwing).code(), Status::InternalError);
  const auto failed = compacts();
  EXPECT_EQ(failed.second, seqOnly.second);

  ASSERT_TRUE(store_->Compact(Larch::StoreType::All, counting).ok());
  EXPECT_GT(calls, 0);
  const auto all = compacts();
  EXPECT_GT(all.first, failed.first);
  EXPECT_GT(all.second, failed.second);
  EXPECT_TRUE(Get("d15").ok());
}

TEST_F(KVStoreFlushTest, ShutdownWritesItsCheckpointThroughTheFlush) {
  Open();
  WriteSeqnos(1, 3);
  store_->Shutdown(true, wal_.get());
  store_.reset();
  for (const auto& gens : StateFiles()) EXPECT_FALSE(gens.empty());
  Open();
  EXPECT_EQ(store_->GetHighSeqno(), 3u);
  EXPECT_EQ(store_->GetReplayOffset(), wal_->GetSyncOffset());
  EXPECT_TRUE(Get("d2").ok());
}

TEST_F(KVStoreFlushTest, ARetriedOpenAfterAFailedDirectoryOpenHasAnOpenStore) {
  fs::create_directories(fs::path(config_.Path) / "kvstore-5");
  // A file where the revision directory belongs.
  std::ofstream(StoreDir()) << "x";
  store_ = std::make_shared<KVStore>(StoreConfig(), kVBID, 1);
  EXPECT_FALSE(store_->Open(wal_.get(), std::nullopt).ok());
  fs::remove(StoreDir());
  ASSERT_TRUE(store_->Open(wal_.get(), std::nullopt).ok());
  EXPECT_TRUE(fs::is_directory(StoreDir() / "keyIndex"));
  WriteSeqnos(1, 1);
  EXPECT_TRUE(Get("d1").ok());
}

TEST_F(KVStoreFlushTest, AMemoryOptimisedBatchLeavesAsTablesThroughTheStoresFlush) {
  Open();
  WriteSeqnos(1, 2);
  ASSERT_EQ(store_->GetLatestDiskSnapshot(), nullptr);
  const uint64_t flushes = store_->GetFlushStats().NFlushes.load();
  const auto states = StateFiles();
  Batch b;
  b.Add(Op::Upsert, "m1", 3, "v3").Add(Op::Upsert, "sm2", 4, "v4");
  ASSERT_TRUE(store_->WriteDocs(wal_.get(), b.ops(), {}, {}, {}, HistoryMode::Disabled, true).ok());
  EXPECT_EQ(store_->GetWriteStats().NMemoryOptimisedCommitBatches.load(), 1u);
  EXPECT_EQ(store_->GetFlushStats().NFlushes.load(), flushes + 1);
  EXPECT_EQ(StateFiles(), states) << "a Normal flush writes no state";
  EXPECT_EQ(store_->GetHighSeqno(), 4u);
  // The earlier batch left with it, and the disk snapshot holds both.
  const std::shared_ptr<KVStoreSnapshot> disk = store_->GetLatestDiskSnapshot();
  ASSERT_NE(disk, nullptr);
  for (const char* key : {"d1", "m1", "sm2"}) {
    LookupBufferPair buffers;
    Slice meta, value;
    EXPECT_TRUE(store_->Get(Slice(key), disk, buffers, meta, value).ok()) << key;
    EXPECT_TRUE(Get(key).ok()) << key;
  }
  // The gate and writeMutex are free again.
  ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Sync, BlockingMode::Blocking).ok());
  WriteSeqnos(5, 5);
}

// The batch the next two tests commit memory-optimised: two writes of each
// of two keys (one valued in each index), a superseding write, a delete and
// a local document.
Batch TwiceWrittenBatch() {
  Batch b;
  b.Add(Op::Upsert, "k", 3, "old")
      .Add(Op::Upsert, "sk", 4, "s-old")
      .Add(Op::Upsert, "k", 5, "new")
      .Add(Op::Upsert, "sk", 6, "s-new")
      .Add(Op::Upsert, "d1", 7, "d1-new")
      .Add(Op::Delete, "d2", 8)
      .Add(Op::LocalUpsert, "_local", 0, "lv");
  return b;
}

class KVStoreBulkLoadTest : public KVStoreFlushTest {
 protected:
  std::string Value(const std::string& key) {
    LookupBufferPair buffers;
    Slice meta, value;
    const Status s = store_->Get(Slice(key), store_->GetSnapshot(), buffers, meta, value);
    return s.code() == Status::OK ? value.ToString() : "<" + std::to_string(s.code()) + ">";
  }
  std::string KeyAt(uint64_t seqno) {
    LookupBufferPair buffers;
    Slice key, meta, value;
    const Status s = store_->GetBySeqno(seqno, store_->GetSnapshot(), buffers, key, meta, value);
    return s.code() == Status::OK ? key.ToString() + "=" + value.ToString() : "<>";
  }
  // What the batch leaves, read through the store's current snapshot.
  void ExpectBatch() {
    EXPECT_EQ(Value("k"), "new");
    EXPECT_EQ(Value("sk"), "s-new");
    EXPECT_EQ(Value("d1"), "d1-new");
    EXPECT_EQ(Value("d2"), "<1>");
    EXPECT_EQ(KeyAt(5), "k=new");
    EXPECT_EQ(KeyAt(6), "sk=s-new");
    LookupBufferPair buffers;
    Slice value;
    ASSERT_TRUE(store_->GetLocal(Slice("_local"), store_->GetSnapshot(), buffers, value).ok());
    EXPECT_EQ(value.ToString(), "lv");
    EXPECT_EQ(store_->GetHighSeqno(), 8u);
  }
  Status CommitMemoryOptimised(const Batch& b) {
    return store_->WriteDocs(wal_.get(), b.ops(), {}, {}, {}, HistoryMode::Disabled, true);
  }
};

TEST_F(KVStoreBulkLoadTest, TheBatchIsLoadedIntoTablesAndTheLaterOfTwoWritesWins) {
  Open();
  WriteSeqnos(1, 2);
  const Batch b = TwiceWrittenBatch();
  ASSERT_TRUE(CommitMemoryOptimised(b).ok());
  EXPECT_EQ(store_->GetWriteStats().NMemoryOptimisedCommitBatches.load(), 1u);
  // Nothing of the batch stays in the write cache.
  EXPECT_EQ(store_->GetWriteCacheMemUsed(), 0u);
  ExpectBatch();
  const std::shared_ptr<KVStoreSnapshot> disk = store_->GetLatestDiskSnapshot();
  ASSERT_NE(disk, nullptr);
  LookupBufferPair buffers;
  Slice meta, value;
  ASSERT_TRUE(store_->Get(Slice("k"), disk, buffers, meta, value).ok());
  EXPECT_EQ(value.ToString(), "new");

  // A restart keeps what the last state file holds.
  ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Sync, BlockingMode::Blocking).ok());
  Reopen();
  ExpectBatch();
  WriteSeqnos(9, 9);
  EXPECT_EQ(Value("d9"), "v");
}

TEST_F(KVStoreBulkLoadTest, AFailedLoadLeavesTheBatchReadableInTheWriteCache) {
  Open();
  WriteSeqnos(1, 2);
  // Tables cannot be made in the key and seq indexes while their
  // directories are files.
  std::vector<std::pair<fs::path, fs::path>> moved;
  for (const char* tree : {"keyIndex", "seqIndex"}) {
    const fs::path at = StoreDir() / tree;
    moved.emplace_back(at, StoreDir() / (std::string(tree) + ".away"));
    fs::rename(at, moved.back().second);
    std::ofstream(at).put('x');
  }
  const Batch b = TwiceWrittenBatch();
  // The batch is committed whatever its flush does.
  ASSERT_TRUE(CommitMemoryOptimised(b).ok());
  for (const auto& [at, away] : moved) {
    fs::remove(at);
    fs::rename(away, at);
  }
  EXPECT_NE(log_.str().find("memory-optimised commit left the batch in the write cache"),
            std::string::npos);
  ExpectBatch();

  ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Sync, BlockingMode::Blocking).ok());
  ExpectBatch();
  Reopen();
  ExpectBatch();
}

TEST_F(KVStoreFlushTest, FusionCheckpointGateAdmitsOneAtATime) {
  Open();
  store_->endFusionCheckpoint();
  EXPECT_TRUE(store_->tryBeginFusionCheckpoint());
  EXPECT_FALSE(store_->tryBeginFusionCheckpoint());
  store_->endFusionCheckpoint();
  EXPECT_TRUE(store_->tryBeginFusionCheckpoint());
}

// A writer, flushes of every kind from three threads and a checkpoint
// reader on one store; afterwards every document reads back and the queue
// is consistent.
TEST_F(KVStoreFlushTest, ConcurrentFlushesOfOneStore) {
  auto pool = ThreadPool::GetOrCreate(2, 1, 0, 0);
  config_.MinCheckpointCreationInterval = 0;
  ASSERT_NO_FATAL_FAILURE(OpenOnPool(pool.get()));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (uint64_t s = 1; s <= 300; ++s) {
      Batch b;
      b.Add(Op::Upsert, "d" + std::to_string(s), s, std::string(100, 'v'));
      // Every tenth batch is committed memory-optimised, between the flushes.
      if (!store_->WriteDocs(wal_.get(), b.ops(), {}, {}, {}, HistoryMode::Disabled, s % 10 == 0)
               .ok()) {
        failures++;
      }
    }
    done.store(true);
  });
  std::vector<std::thread> flushers;
  const std::pair<Mode, BlockingMode> kinds[] = {{Mode::Sync, BlockingMode::Blocking},
                                                 {Mode::Normal, BlockingMode::Async},
                                                 {Mode::Persistent, BlockingMode::TryAsync}};
  for (const auto& [mode, blocking] : kinds) {
    flushers.emplace_back([&, mode = mode, blocking = blocking] {
      while (!done.load()) {
        const Status s = store_->Flush(wal_.get(), mode, blocking);
        if (!s.ok() && s.code() != Status::RetryLater) failures++;
        (void)store_->NeedsCheckpoint();
      }
    });
  }
  flushers.emplace_back([&] {
    while (!done.load()) {
      std::vector<CheckpointEntry> queue;
      if (!store_->GetCheckpoints(queue).ok()) failures++;
      (void)store_->GetLatestDiskSnapshot();
    }
  });
  writer.join();
  for (auto& t : flushers) t.join();
  ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Sync, BlockingMode::Blocking).ok());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(store_->GetLastAsyncFlushStatus().ok());
  for (uint64_t s = 1; s <= 300; s += 37) EXPECT_TRUE(Get("d" + std::to_string(s)).ok()) << s;
  EXPECT_EQ(store_->GetWriteStats().NMemoryOptimisedCommitBatches.load(), 30u);
  EXPECT_TRUE(store_->verifyCheckpointQueue().ok());
  store_->Shutdown(false, nullptr);
  store_.reset();
}

// The table files in `dir`, by name.
std::set<std::string> TableFilesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("sstable.", 0) == 0) out.insert(n);
  }
  return out;
}

// Overwrites leave their superseded seq-index versions behind as deltas;
// compactions drop them, but never under a snapshot taken before the
// overwrites, and a rollback to a checkpoint from before them still finds
// the old versions.
TEST_F(KVStoreFlushTest, SupersededVersionsGoOnlyOnceNothingCanReadThem) {
  Open();
  constexpr uint64_t kDocs = 200;
  auto value = [](uint64_t round, uint64_t i) {
    return "v" + std::to_string(round) + "-" + std::to_string(i) + std::string(100, 'x');
  };
  auto writeRound = [&](uint64_t round) { WriteRound(kDocs, round, value); };
  auto seqItems = [&] { return SeqItems(); };
  // What `snapshot` reads of round 0: by key, by seqno and in seqno order.
  auto readsRoundZero = [&](const std::shared_ptr<KVStoreSnapshot>& snapshot) {
    LookupBufferPair buffers;
    for (uint64_t i = 0; i < kDocs; ++i) {
      Slice key, meta, v;
      const std::string k = "s" + std::to_string(i);
      ASSERT_TRUE(store_->Get(Slice(k), snapshot, buffers, meta, v).ok()) << k;
      EXPECT_EQ(v.ToString(), value(0, i));
      ASSERT_TRUE(store_->GetBySeqno(i + 1, snapshot, buffers, key, meta, v).ok()) << i;
      EXPECT_EQ(key.ToString(), k);
      EXPECT_EQ(v.ToString(), value(0, i));
    }
    auto it = store_->NewSeqIterator(snapshot);
    ASSERT_TRUE(it->Seek(0, ~0ull, 0).ok());
    uint64_t n = 0;
    for (; it->Valid(); it->Next()) ++n;
    EXPECT_EQ(n, kDocs);
  };

  ASSERT_NO_FATAL_FAILURE(writeRound(0));
  std::shared_ptr<KVStoreSnapshot> before = store_->GetSnapshot();
  for (uint64_t round = 1; round <= 4; ++round) ASSERT_NO_FATAL_FAILURE(writeRound(round));
  const uint64_t withStale = seqItems();
  ASSERT_TRUE(store_->Compact(Larch::StoreType::All, {}).ok());
  ASSERT_NO_FATAL_FAILURE(readsRoundZero(before));

  // Released, the old versions go at the next compaction.
  before.reset();
  ASSERT_NO_FATAL_FAILURE(writeRound(5));
  ASSERT_TRUE(store_->Compact(Larch::StoreType::All, {}).ok());
  EXPECT_LT(seqItems(), withStale);
  EXPECT_LE(seqItems(), 2 * kDocs);

  // The checkpoint of round 0 still has them.
  ASSERT_TRUE(RollbackTo(kDocs).ok());
  EXPECT_EQ(store_->GetHighSeqno(), kDocs);
  ASSERT_NO_FATAL_FAILURE(readsRoundZero(store_->GetSnapshot()));
}

// A store that overwrites every document several times ends, after its
// compactions, with a seq index of only the newest versions, whether the
// write path gives the seq index its stale-version records or the key
// index's compactions collect them for the next flush. A snapshot taken
// before the overwrites reads the first versions while it lives (from the
// tables it holds, which the tree's own figures no longer count), and the
// checkpoint of the first round keeps them for a rollback.
TEST_F(KVStoreFlushTest, OverwrittenDocumentsLeaveOnlyTheirNewestVersionsInTheSeqIndex) {
  for (const bool updateStatus : {true, false}) {
    SCOPED_TRACE(updateStatus ? "update status on" : "update status off");
    if (store_ != nullptr) store_->Shutdown(false, nullptr);
    store_.reset();
    fs::remove_all(config_.Path);
    config_.EnableUpdateStatusForSet = updateStatus;
    Open();
    constexpr uint64_t kDocs = 300;
    constexpr uint64_t kRounds = 4;
    auto key = [](uint64_t i) { return "s" + std::to_string(i); };
    auto value = [](uint64_t round, uint64_t i) {
      return "v" + std::to_string(round) + "-" + std::to_string(i) + std::string(200, 'x');
    };
    auto writeRound = [&](uint64_t round) { WriteRound(kDocs, round, value); };
    // Every document by key and by seqno, as of `round`.
    auto readsRound = [&](const std::shared_ptr<KVStoreSnapshot>& snapshot, uint64_t round) {
      LookupBufferPair buffers;
      for (uint64_t i = 0; i < kDocs; ++i) {
        Slice k, meta, v;
        ASSERT_TRUE(store_->Get(Slice(key(i)), snapshot, buffers, meta, v).ok()) << key(i);
        EXPECT_EQ(v.ToString(), value(round, i));
        ASSERT_TRUE(store_->GetBySeqno(round * kDocs + i + 1, snapshot, buffers, k, meta, v).ok())
            << i;
        EXPECT_EQ(k.ToString(), key(i));
        EXPECT_EQ(v.ToString(), value(round, i));
      }
    };
    // The compactions of a store, with the flush that hands the key index's
    // collected stale versions to the seq index between them.
    auto compact = [&] {
      ASSERT_TRUE(store_->Compact(Larch::StoreType::All, {}).ok());
      ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Persistent, BlockingMode::Blocking).ok());
      ASSERT_TRUE(store_->Compact(Larch::StoreType::All, {}).ok());
    };

    ASSERT_NO_FATAL_FAILURE(writeRound(0));
    std::shared_ptr<KVStoreSnapshot> before = store_->GetSnapshot();
    for (uint64_t round = 1; round < kRounds; ++round) ASSERT_NO_FATAL_FAILURE(writeRound(round));
    ASSERT_NO_FATAL_FAILURE(compact());
    ASSERT_NO_FATAL_FAILURE(readsRound(before, 0));

    before.reset();
    ASSERT_NO_FATAL_FAILURE(compact());
    EXPECT_EQ(SeqItems(), kDocs);
    EXPECT_GT(store_->GetStats().seqStats.NItemsGarbageCollected, 0u);
    ASSERT_NO_FATAL_FAILURE(readsRound(store_->GetSnapshot(), kRounds - 1));

    ASSERT_TRUE(RollbackTo(kDocs).ok());
    ASSERT_NO_FATAL_FAILURE(readsRound(store_->GetSnapshot(), 0));
  }
}

// Without an explicit compaction: the compactions that the trees' own
// scoring starts merge the stale-version entries of overwrites into the seq
// index's data, so superseded versions go, but a snapshot taken before the
// overwrites still reads its versions; after a reopen every document reads
// its newest version, by key and in seqno order.
TEST_F(KVStoreFlushTest, ScoredCompactionsDropSupersededSeqVersions) {
  auto pool = ThreadPool::GetOrCreate(1, 1, 0, 0);
  ASSERT_NO_FATAL_FAILURE(OpenOnPool(pool.get()));
  // Rounds of 2 MiB of values: two rounds of stale-version entries name
  // more than level 0's 4 MiB.
  constexpr uint64_t kDocs = 2048;
  auto key = [](uint64_t i) { return "s" + std::to_string(i); };
  auto value = [](uint64_t round, uint64_t i) {
    std::string v = "v" + std::to_string(round) + "-" + std::to_string(i);
    v.resize(1024, 'x');
    return v;
  };
  auto seqno = [](uint64_t round, uint64_t i) { return round * kDocs + i + 1; };
  auto writeRound = [&](uint64_t round) { WriteRound(kDocs, round, value); };
  auto seqStats = [&] { return store_->GetStats().seqStats; };
  auto seqItems = [&] { return SeqItems(); };
  // Waits for the background work to satisfy `done`, then for whatever
  // still runs.
  auto waitFor = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    store_->Pause();
    store_->Resume();
    // The store's read snapshot is taken again, over the compactions' tables.
    store_->UpdateHistoryRetention(false);
  };
  // How many documents of `round` `snapshot` reads by seqno; every one it
  // finds, and every one it reads by key when `byKey`, has its round's value.
  auto reads = [&](const std::shared_ptr<KVStoreSnapshot>& snapshot, uint64_t round, bool byKey) {
    LookupBufferPair buffers;
    uint64_t found = 0;
    for (uint64_t i = 0; i < kDocs; ++i) {
      Slice k, meta, v;
      if (byKey) {
        EXPECT_EQ(store_->Get(Slice(key(i)), snapshot, buffers, meta, v).code(), Status::OK)
            << key(i);
        EXPECT_EQ(v.ToString(), value(round, i));
      }
      // A seqno the seq index no longer holds is OkDocNotFound.
      if (store_->GetBySeqno(seqno(round, i), snapshot, buffers, k, meta, v).code() != Status::OK) {
        continue;
      }
      ++found;
      EXPECT_EQ(k.ToString(), key(i));
      EXPECT_EQ(v.ToString(), value(round, i));
    }
    return found;
  };

  // Uncollected, the seq index would hold four rounds of documents and three
  // of stale-version entries.
  for (uint64_t round = 0; round <= 3; ++round) ASSERT_NO_FATAL_FAILURE(writeRound(round));
  waitFor([&] { return seqItems() <= 3 * kDocs; });
  EXPECT_GT(seqStats().NItemsGarbageCollected, 0u);
  EXPECT_LE(seqItems(), 3 * kDocs);
  EXPECT_EQ(reads(store_->GetSnapshot(), 0, false), 0u);
  EXPECT_EQ(reads(store_->GetSnapshot(), 3, true), kDocs);

  std::shared_ptr<KVStoreSnapshot> before = store_->GetSnapshot();
  const uint64_t collected = seqStats().NItemsGarbageCollected;
  for (uint64_t round = 4; round <= 5; ++round) ASSERT_NO_FATAL_FAILURE(writeRound(round));
  waitFor([&] { return seqStats().NItemsGarbageCollected > collected; });
  EXPECT_GT(seqStats().NItemsGarbageCollected, collected);
  EXPECT_EQ(reads(store_->GetSnapshot(), 3, false), 0u);
  EXPECT_EQ(reads(before, 3, true), kDocs);
  before.reset();

  store_->Shutdown(true, wal_.get());
  store_.reset();
  ASSERT_NO_FATAL_FAILURE(OpenOnPool(pool.get()));
  EXPECT_EQ(reads(store_->GetSnapshot(), 5, true), kDocs);
  auto it = store_->NewSeqIterator(store_->GetSnapshot());
  ASSERT_TRUE(it->Seek(0, ~0ull, 0).ok());
  uint64_t n = 0;
  uint64_t newest = 0;
  for (; it->Valid(); it->Next()) {
    Slice k, meta, v;
    uint64_t s = 0;
    it->GetRecord(k, meta, v, s);
    ++n;
    newest = std::max(newest, s);
  }
  EXPECT_EQ(n, kDocs);
  EXPECT_EQ(newest, seqno(5, kDocs - 1));
  store_->Shutdown(false, nullptr);
  store_.reset();
}

// Compaction's inputs go once nothing holds them: through the pool while the
// store lives, and at once when a table state that outlived the store lets
// them go, by then with the store's pool, wait group and trees gone.
TEST_F(KVStoreFlushTest, CompactedTablesGoWithTheirLastHolderAlsoAfterTheStore) {
  auto pool = ThreadPool::GetOrCreate(1, 1, 0, 0);
  ASSERT_NO_FATAL_FAILURE(OpenOnPool(pool.get()));
  const fs::path keyIndex = StoreDir() / "keyIndex";
  std::shared_ptr<TreeSnapshot> held;
  // Two flushed tables of the key index, then a compaction that merges them
  // away; with `hold`, the key index's table state taken in between holds
  // them.
  auto compactedAway = [&](uint64_t from, bool hold) {
    const std::set<std::string> old = TableFilesIn(keyIndex);
    for (uint64_t s : {from, from + 2}) {
      WriteSeqnos(s, s + 1);
      EXPECT_TRUE(store_->Flush(wal_.get(), Mode::Normal, BlockingMode::Blocking).ok());
    }
    std::set<std::string> added;
    for (const auto& n : TableFilesIn(keyIndex)) {
      if (old.count(n) == 0) added.insert(n);
    }
    EXPECT_EQ(added.size(), 2u);
    if (hold) held = store_->GetSnapshot()->keySnapshot->treeSnapshot;
    EXPECT_TRUE(store_->Compact(Larch::StoreType::KeyIndex, {}).ok());
    return added;
  };

  std::set<std::string> inputs = compactedAway(1, false);
  // Once a state without them is persisted nothing holds them; Pause waits
  // for their removals on the pool.
  WriteSeqnos(5, 5);
  ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Sync, BlockingMode::Blocking).ok());
  store_->Pause();
  store_->Resume();
  for (const auto& n : inputs) EXPECT_FALSE(fs::exists(keyIndex / n)) << n;

  inputs = compactedAway(6, true);
  store_->Shutdown(false, nullptr);
  store_.reset();
  for (const auto& n : inputs) EXPECT_TRUE(fs::exists(keyIndex / n)) << n << " is still held";
  held.reset();
  for (const auto& n : inputs) EXPECT_FALSE(fs::exists(keyIndex / n)) << n;
}

// Table files given up by compactions are unlinked by pool tasks, not by
// the thread that drops the last reference (a writer or reader building its
// next snapshot); once the store is shut, removals run at once again.
TEST_F(KVStoreFlushTest, TablesGivenUpAreRemovedByPoolTasks) {
  struct Removal {
    std::thread::id thread;
    bool blocking;
  };
  std::mutex mutex;
  std::vector<Removal> removals;
  const RemoveAllFn plain = config_.FileSystem.removeAll;
  config_.FileSystem.removeAll = [&, plain](const std::string& path, bool blocking,
                                            std::function<void(Status)> done) {
    if (fs::path(path).extension() == ".data") {
      std::lock_guard<std::mutex> g(mutex);
      removals.push_back({std::this_thread::get_id(), blocking});
    }
    return plain(path, blocking, std::move(done));
  };
  auto pool = ThreadPool::GetOrCreate(1, 2, 0, 0);
  ASSERT_NO_FATAL_FAILURE(OpenOnPool(pool.get()));
  for (uint64_t top = 10; top <= 60; top += 10) {
    WriteSeqnos(top - 9, top);
    ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Normal, BlockingMode::Blocking).ok());
  }
  ASSERT_TRUE(store_->Compact(Larch::StoreType::All, nullptr).ok());
  // A write installs a fresh store snapshot, releasing the compacted tables.
  WriteSeqnos(61, 61);
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> g(mutex);
      if (!removals.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  size_t whileOpen = 0;
  {
    std::lock_guard<std::mutex> g(mutex);
    whileOpen = removals.size();
    ASSERT_GT(whileOpen, 0u);
    for (const Removal& r : removals) {
      EXPECT_NE(r.thread, std::this_thread::get_id());
      EXPECT_FALSE(r.blocking);
    }
  }
  for (uint64_t s = 1; s <= 61; s += 6) EXPECT_TRUE(Get("d" + std::to_string(s)).ok()) << s;
  store_->Shutdown(false, nullptr);
  store_.reset();
  // Nothing the store still needed went: it reopens with every document.
  Open();
  for (uint64_t s = 1; s <= 61; s += 6) EXPECT_TRUE(Get("d" + std::to_string(s)).ok()) << s;
}

// A table file whose sync fails while its flush is still writing it (one of
// the periodic syncs after every threshold of bytes): the flush reports the
// failure, the batch stays readable from the write cache, the next flush
// writes it, and the store opens with every write.
class FailingTableSyncFile : public ForwardingFile {
 public:
  FailingTableSyncFile(std::unique_ptr<File> inner, std::atomic<int>& failures)
      : ForwardingFile(std::move(inner)), failures_(failures) {}
  Status Sync() override {
    int left = failures_.load();
    while (left > 0 && !failures_.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) return Status(Status::IOError, "injected table sync failure");
    return inner().Sync();
  }

 private:
  std::atomic<int>& failures_;
};

TEST_F(KVStoreFlushTest, AFailedTableSyncFailsTheFlushAndLosesNothing) {
  std::atomic<int> failures{0};
  WrapTableFiles("seqIndex", [&failures](std::unique_ptr<File> f) {
    return std::unique_ptr<File>(std::make_unique<FailingTableSyncFile>(std::move(f), failures));
  });
  Open();
  // Seq-index values of 3 MiB in all: their table passes the sync threshold
  // several times before it is finished.
  const std::string value(64 << 10, 'v');
  Batch b;
  for (uint64_t s = 1; s <= 48; ++s) b.Add(Op::Upsert, "s" + std::to_string(s), s, value);
  MustWrite(b);

  failures = 1;
  const Status failed = store_->Flush(wal_.get(), Mode::Sync, BlockingMode::Blocking);
  EXPECT_EQ(failed.code(), Status::IOError) << failed.String();
  EXPECT_EQ(failures.load(), 0) << "the first sync of the table failed";
  for (uint64_t s = 1; s <= 48; s += 7) EXPECT_TRUE(Get("s" + std::to_string(s)).ok()) << s;

  ASSERT_TRUE(store_->Flush(wal_.get(), Mode::Sync, BlockingMode::Blocking).ok());
  Reopen();
  for (uint64_t s = 1; s <= 48; ++s) {
    LookupBufferPair buffers;
    Slice meta, got;
    ASSERT_TRUE(
        store_->Get(Slice("s" + std::to_string(s)), store_->GetSnapshot(), buffers, meta, got).ok())
        << s;
    EXPECT_EQ(got.size(), value.size());
  }
}

}  // namespace
}  // namespace larch
