#include <sys/mman.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "db/wal_reader.h"
#include "kvstore/format.h"
#include "kvstore/kvstore.h"
#include "kvstore/write_batch_test_util.h"
#include "lsm/memtable/memtable.h"
#include "platform/precondition.h"
#include "util/block_cache.h"
#include "util/coroutine.h"
#include "util/default_file_system.h"
#include "util/file_test_util.h"
#include "util/forwarding_file.h"
#include "wal/log_rec.h"
#include "wal/wal_test_util.h"

namespace larch {
namespace {

using Op = Larch::WriteOperation;

struct LoggedOp {
  int kind;
  std::string key, meta, value, fourth, fifth;
};
struct LoggedTxn {
  uint16_t vbid;
  HistoryMode mode;
  std::vector<LoggedOp> ops;
};

class KVStoreWriteTest : public ::testing::Test {
 protected:
  KVStoreWriteTest() {
    config_.Path = dir_ / "engine";
    config_.FileSystem = DefaultFileSystem();
    config_.GetSeqnoFromMeta = SeqnoFromTestMeta;
  }
  void SetUp() override {
    wal_ = std::make_unique<WAL>(TestWALConfig(dir_ / "wal", keys_.mgr.get()));
    ASSERT_TRUE(wal_->Open().ok());
  }
  void TearDown() override {
    if (store_ != nullptr) store_->Shutdown(false, nullptr);
  }

  KVStore& Open(uint16_t vbid = 5, std::function<CoroutineRuntime*()> runtime = {}) {
    KVStoreConfig::EngineServices services;
    services.kvstoreShutdownWg = &shutdownWg_;
    services.getCoroutineRuntime = std::move(runtime);
    services.blockCache = blockCache_;
    store_ =
        std::make_shared<KVStore>(KVStoreConfig(config_, vbid, 1, std::move(services)), vbid, 1);
    EXPECT_TRUE(store_->Open(wal_.get(), std::nullopt).ok());
    return *store_;
  }
  Status Write(std::vector<Op>& ops, HistoryMode mode = HistoryMode::Disabled,
               KVStore::UpdateStatusCallback cb = {}, bool useWAL = true) {
    return store_->WriteDocs(useWAL ? wal_.get() : nullptr, ops, cb, {}, {}, mode);
  }
  std::vector<LoggedTxn> Logged() {
    Larch::Config cfg = config_;
    cfg.LogLevel = "critical";
    std::vector<LoggedTxn> out;
    WALTransactionReader reader(cfg, wal_.get(), wal_->GetStartOffset());
    for (; reader.Valid(); reader.Next()) {
      LoggedTxn t{reader.GetHeader().GetKVStoreID(), reader.GetHeader().GetHistoryMode(), {}};
      for (const auto& op : reader.GetOperations()) {
        t.ops.push_back({op.type, op.key.ToString(), op.meta.ToString(), op.value.ToString(),
                         op.staleSeqKey.ToString(), op.staleSeqValue.ToString()});
      }
      out.push_back(std::move(t));
    }
    return out;
  }

  TempDir dir_;
  TestKeys keys_;
  std::unique_ptr<WAL> wal_;
  Larch::Config config_;
  WaitGroup shutdownWg_{"kvstoreShutdownWg"};
  std::shared_ptr<KVStore> store_;
  BlockCache* blockCache_ = nullptr;
};

TEST(KVStoreTxnHeaderTest, ThreeBytesAndShortForms) {
  KVStoreTxnHeader h;
  h.SetKVStoreID(0x0201);
  h.SetHistoryMode(HistoryMode::Enabled);
  EXPECT_EQ(h.Encode().ToString(), std::string("\x01\x02\x01", 3));

  struct Case {
    std::string piece;
    uint16_t vbid;
    HistoryMode mode;
  } cases[] = {
      {std::string("\x05\x00", 2), 5, HistoryMode::Disabled},
      {std::string("\x05\x00\x01", 3), 5, HistoryMode::Enabled},
      {std::string("\x07", 1), 0, HistoryMode::Disabled},
  };
  for (const Case& c : cases) {
    KVStoreTxnHeader d = DecodeKVStoreTxnHeader(Slice(c.piece));
    EXPECT_EQ(d.GetKVStoreID(), c.vbid) << c.piece.size();
    EXPECT_EQ(d.GetHistoryMode(), c.mode) << c.piece.size();
  }
}

TEST(ValueFormatTest, StaleVersionRecordWithMarker) {
  ValueFormat stale;
  stale.SetSize(40);
  stale.SetMarker();
  EXPECT_EQ(stale.Encode().ToString(), std::string("\x18\x28\x00\x00\x00", 5));
}

TEST_F(KVStoreWriteTest, EachBatchIsOneTransactionOfTheSameOperations) {
  KVStore& store = Open();
  Batch b1;
  b1.Add(Op::Upsert, "a", 1, "va")
      .Add(Op::Insert, "b", 2, "vb")
      .Add(Op::LocalUpsert, "_l", 0, "lv");
  ASSERT_TRUE(Write(b1.ops()).ok());
  Batch b2;
  b2.Add(Op::LocalDelete, "_l", 0).Add(Op::Delete, "zz", 3);
  ASSERT_TRUE(Write(b2.ops(), HistoryMode::Enabled).ok());

  const auto txns = Logged();
  ASSERT_EQ(txns.size(), 2u);
  EXPECT_EQ(txns[0].vbid, 5);
  EXPECT_EQ(txns[0].mode, HistoryMode::Disabled);
  EXPECT_EQ(txns[1].mode, HistoryMode::Enabled);
  ASSERT_EQ(txns[0].ops.size(), 3u);
  EXPECT_EQ(txns[0].ops[0].kind, 0);
  EXPECT_EQ(txns[0].ops[0].key, "a");
  EXPECT_EQ(txns[0].ops[0].meta, Meta(1));
  EXPECT_EQ(txns[0].ops[0].value, "va");
  EXPECT_EQ(txns[0].ops[1].kind, 0);  // an Insert comes back as an Upsert
  EXPECT_EQ(txns[0].ops[2].kind, 3);
  EXPECT_EQ(txns[0].ops[2].value, "lv");
  ASSERT_EQ(txns[1].ops.size(), 2u);
  EXPECT_EQ(txns[1].ops[0].kind, 4);
  EXPECT_EQ(txns[1].ops[1].kind, 2);
  EXPECT_EQ(txns[1].ops[1].key, "zz");

  EXPECT_EQ(store.GetHighSeqno(), 3u);
  EXPECT_EQ(store.GetWriteStats().NCommitBatches.load(), 2u);
  EXPECT_EQ(store.GetWriteStats().NSets.load(), 1u);
  EXPECT_EQ(store.GetWriteStats().NInserts.load(), 1u);
  EXPECT_EQ(store.GetWriteStats().NDeletes.load(), 1u);
  EXPECT_EQ(store.GetHistoryEnabledSeqno(), 3u);
}

TEST_F(KVStoreWriteTest, AnEmptyBatchCommitsAnEmptyTransaction) {
  KVStore& store = Open();
  auto before = store.GetSnapshot();
  int posts = 0;
  std::vector<Op> none;
  ASSERT_TRUE(store
                  .WriteDocs(
                      wal_.get(), none, {},
                      [&posts] {
                        ++posts;
                        return std::pair<Status, const std::vector<Op>*>(Status(), nullptr);
                      },
                      {}, HistoryMode::Disabled)
                  .ok());
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(store.GetWriteStats().NCommitBatches.load(), 1u);
  EXPECT_NE(store.GetSnapshot(), before);
  const auto txns = Logged();
  ASSERT_EQ(txns.size(), 1u);
  EXPECT_TRUE(txns[0].ops.empty());
}

TEST_F(KVStoreWriteTest, AReUpsertIsLoggedAsAReplaceWithTheStaleVersion) {
  KVStore& store = Open();
  Batch b1;
  b1.Add(Op::Upsert, "doc", 1, "one");
  ASSERT_TRUE(Write(b1.ops()).ok());

  std::vector<std::pair<bool, std::string>> seen;
  auto cb = [&seen](const Op&, bool existed, Slice old) {
    seen.push_back({existed, old.ToString()});
  };
  Batch b2;
  b2.Add(Op::Upsert, "doc", 2, "two").Add(Op::Insert, "new", 3, "x");
  ASSERT_TRUE(Write(b2.ops(), HistoryMode::Disabled, cb).ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<bool, std::string>{true, Meta(1)}));
  EXPECT_EQ(seen[1], (std::pair<bool, std::string>{false, ""}));

  // A superseding delete keeps its stale-version entry in the log, and
  // stays a delete.
  Batch b3;
  b3.Add(Op::Delete, "doc", 4);
  ASSERT_TRUE(Write(b3.ops(), HistoryMode::Disabled, cb).ok());
  EXPECT_EQ(seen.back(), (std::pair<bool, std::string>{true, Meta(2)}));

  const auto txns = Logged();
  ASSERT_EQ(txns.size(), 3u);
  // The superseded version's record size: flags, key, metadata and value.
  const uint32_t size1 = 1 + 2 + 3 + 1 + 8 + 3;
  const LoggedOp& replace = txns[1].ops[0];
  EXPECT_EQ(replace.kind, 0);
  EXPECT_EQ(replace.value, "two");
  EXPECT_EQ(replace.fourth, EncodeSeqnoKey(1));
  EXPECT_EQ(replace.fifth,
            std::string("\x08") + std::string(1, char(size1)) + std::string(3, '\0'));
  EXPECT_TRUE(txns[1].ops[1].fourth.empty());
  const LoggedOp& del = txns[2].ops[0];
  EXPECT_EQ(del.kind, 2);
  EXPECT_EQ(del.fourth, EncodeSeqnoKey(2));
  EXPECT_EQ(store.GetHighSeqno(), 4u);
}

// With IOQueueDepth above 1 and a runtime for the thread, the update-status
// lookups run on routines of it and find what the batch-order loop finds:
// versions in tables, in the memtable, and none.
TEST_F(KVStoreWriteTest, LookupsOnRoutinesFindWhatTheLoopFinds) {
  int inRoutine = 0;
  config_.GetSeqnoFromMeta = [&inRoutine](const Slice& meta) {
    if (CoroutineRuntime::InRoutine()) inRoutine++;
    return SeqnoFromTestMeta(meta);
  };
  CoroutineRuntime runtime(256 << 10);
  struct Case {
    uint64_t depth;
    bool withRuntime;
    bool onRoutines;
  } cases[] = {{1, true, false}, {4, false, false}, {4, true, true}, {64, true, true}};
  uint16_t vbid = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << " runtime " << c.withRuntime);
    config_.IOQueueDepth = c.depth;
    inRoutine = 0;
    int asked = 0;
    KVStore& store = Open(vbid++, [&]() -> CoroutineRuntime* {
      asked++;
      return c.withRuntime ? &runtime : nullptr;
    });
    auto key = [](int i) { return "k" + std::to_string(100 + i); };
    Batch flushed, kept, probe;
    for (int i = 0; i < 20; ++i) flushed.Add(Op::Upsert, key(i), 1 + i, "old");
    ASSERT_TRUE(Write(flushed.ops()).ok());
    ASSERT_TRUE(store.Flush(wal_.get(), KVStore::FlushMode::Normal, BlockingMode::Blocking).ok());
    for (int i = 10; i < 30; ++i) kept.Add(Op::Upsert, key(i), 11 + i, "mid");
    ASSERT_TRUE(Write(kept.ops()).ok());
    for (int i = 0; i < 40; ++i) probe.Add(Op::Upsert, key(i), 41 + i, "new");
    std::vector<std::string> seen;
    ASSERT_TRUE(Write(probe.ops(), HistoryMode::Disabled, [&](const Op&, bool existed, Slice old) {
                  seen.push_back(existed ? old.ToString() : "-");
                }).ok());
    ASSERT_EQ(seen.size(), 40u);
    for (int i = 0; i < 40; ++i) {
      const std::string want = i < 10 ? Meta(1 + i) : i < 30 ? Meta(11 + i) : "-";
      EXPECT_EQ(seen[i], want) << key(i);
    }
    EXPECT_EQ(inRoutine > 0, c.onRoutines) << inRoutine;
    EXPECT_EQ(asked > 0, c.depth > 1);
    store.Shutdown(false, nullptr);
    store_.reset();
  }
}

// The update status of every upsert and delete agrees with a model of each
// key's newest version while the versions spread over the memtable,
// level-0 tables and the last level, deletes shadowing older versions
// among them: what the callback reports, the superseded seqno the log
// records, and the store's counters. With no block cache, with one that
// caches index blocks only, and with one that caches data blocks too.
TEST_F(KVStoreWriteTest, UpdateStatusFollowsTheNewestVersionAcrossTablesAndLevels) {
  struct Case {
    bool cache;
    bool cacheData;
  } cases[] = {{false, false}, {true, false}, {true, true}};
  uint16_t vbid = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cache " << c.cache << " data " << c.cacheData);
    BlockCache cache(4, 64 << 20);
    blockCache_ = c.cache ? &cache : nullptr;
    config_.EnableDataBlockCaching = c.cacheData;
    const uint16_t id = vbid++;
    KVStore& store = Open(id);
    // Key -> seqno of its newest version, absent when none or deleted.
    std::map<std::string, uint64_t> model;
    std::mt19937 rng(id);
    uint64_t seqno = 0, sets = 0, deletes = 0;
    // Per batch, per operation: the stale seqno key the log must carry.
    std::vector<std::vector<std::string>> wantStale;
    for (int round = 0; round < 14; ++round) {
      SCOPED_TRACE(round);
      Batch b;
      std::vector<std::pair<bool, std::string>> want;
      std::set<std::string> inBatch;
      wantStale.emplace_back();
      for (int i = 0; i < 60; ++i) {
        // Without history a batch does not see its own versions: one
        // operation per key and batch.
        std::string key = "key" + std::to_string(rng() % 150);
        if (!inBatch.insert(key).second) continue;
        const auto it = model.find(key);
        const bool existed = it != model.end();
        want.push_back({existed, existed ? Meta(it->second) : ""});
        wantStale.back().push_back(existed ? EncodeSeqnoKey(it->second) : "");
        ++seqno;
        if (rng() % 4 == 0) {
          b.Add(Op::Delete, key, seqno);
          model.erase(key);
          deletes++;
        } else {
          b.Add(Op::Upsert, key, seqno, "value" + std::to_string(seqno));
          model[key] = seqno;
          sets++;
        }
      }
      std::vector<std::pair<bool, std::string>> seen;
      ASSERT_TRUE(Write(b.ops(), HistoryMode::Disabled, [&](const Op&, bool existed, Slice old) {
                    seen.push_back({existed, old.ToString()});
                  }).ok());
      ASSERT_EQ(seen, want);
      // Rounds 0, 3, 6, ... become level-0 tables, round 7 ends with all
      // of them in the last level; the others stay in the memtable.
      if (round % 3 == 0) {
        ASSERT_TRUE(
            store.Flush(wal_.get(), KVStore::FlushMode::Normal, BlockingMode::Blocking).ok());
      }
      if (round == 7) {
        ASSERT_TRUE(store.Compact(Larch::StoreType::All, {}).ok());
      }
    }
    EXPECT_EQ(store.GetWriteStats().NSets.load(), sets);
    EXPECT_EQ(store.GetWriteStats().NDeletes.load(), deletes);
    EXPECT_EQ(store.GetWriteStats().NInserts.load(), 0u);
    size_t batch = 0;
    for (const LoggedTxn& t : Logged()) {
      if (t.vbid != id || t.ops.empty()) continue;
      ASSERT_LT(batch, wantStale.size());
      ASSERT_EQ(t.ops.size(), wantStale[batch].size());
      for (size_t i = 0; i < t.ops.size(); ++i) {
        EXPECT_EQ(t.ops[i].fourth, wantStale[batch][i]) << "batch " << batch << " op " << i;
      }
      batch++;
    }
    EXPECT_EQ(batch, wantStale.size());
    store.Shutdown(false, nullptr);
    store_.reset();
    blockCache_ = nullptr;
  }
}

TEST_F(KVStoreWriteTest, WithoutUpdateStatusNothingIsLookedUp) {
  config_.EnableUpdateStatusForSet = false;
  Open();
  Batch b1;
  b1.Add(Op::Upsert, "doc", 1, "one");
  ASSERT_TRUE(Write(b1.ops()).ok());
  bool existed = true;
  Batch b2;
  b2.Add(Op::Upsert, "doc", 2, "two");
  ASSERT_TRUE(Write(b2.ops(), HistoryMode::Disabled, [&existed](const Op&, bool e, Slice) {
                existed = e;
              }).ok());
  EXPECT_FALSE(existed);
  EXPECT_TRUE(Logged()[1].ops[0].fourth.empty());
}

TEST_F(KVStoreWriteTest, HistoryBatchesSupersedeWithinTheBatch) {
  Open();
  std::vector<std::pair<bool, std::string>> seen;
  auto cb = [&seen](const Op&, bool existed, Slice old) {
    seen.push_back({existed, old.ToString()});
  };
  Batch b;
  b.Add(Op::Upsert, "k", 1, "v1").Add(Op::Upsert, "k", 2, "v2");
  ASSERT_TRUE(Write(b.ops(), HistoryMode::Enabled, cb).ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].first);
  EXPECT_EQ(seen[1], (std::pair<bool, std::string>{true, Meta(1)}));
  EXPECT_EQ(Logged()[0].ops[1].fourth, EncodeSeqnoKey(1));

  // Without history too: the second supersedes the first, which the key
  // index does not hold yet.
  seen.clear();
  Batch c;
  c.Add(Op::Upsert, "m", 3, "v1").Add(Op::Upsert, "m", 4, "v2");
  ASSERT_TRUE(Write(c.ops(), HistoryMode::Disabled, cb).ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (std::pair<bool, std::string>{true, Meta(3)}));
  EXPECT_EQ(Logged()[1].ops[1].fourth, EncodeSeqnoKey(3));
}

TEST_F(KVStoreWriteTest, RefusalsLeaveTheStoreUnchanged) {
  KVStore& store = Open();
  Batch first;
  first.Add(Op::Upsert, "a", 10, "v");
  ASSERT_TRUE(Write(first.ops()).ok());

  struct Case {
    const char* name;
    Batch batch;
    HistoryMode mode;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"seqno equal to high",
                   {},
                   HistoryMode::Disabled,
                   "Invalid: kvstore-5/rev-1: seqno (10) should always increase monotonically "
                   "between write batches (10) numCommits:1"});
  cases.back().batch.Add(Op::Upsert, "b", 11, "v").Add(Op::Upsert, "c", 10, "v");
  cases.push_back({"history equal seqnos",
                   {},
                   HistoryMode::Enabled,
                   "Invalid: Seqnos must be in increasing order. Batch start:12 end:12 "
                   "HistoryMode:1. Key:{\"Key\":\"<ud>b</ud>\",\"Len\":1} Seqno:12 vs "
                   "Key:{\"Key\":\"<ud>b</ud>\",\"Len\":1} Seqno:12"});
  cases.back().batch.Add(Op::Upsert, "b", 12, "v").Add(Op::Upsert, "b", 12, "v");
  cases.push_back({"history keys out of order",
                   {},
                   HistoryMode::Enabled,
                   "Invalid: Keys out of sort order with history on. Batch start:12 end:13 "
                   "HistoryMode:1. Key:{\"Key\":\"<ud>c</ud>\",\"Len\":1} Seqno:12 vs "
                   "Key:{\"Key\":\"<ud>b</ud>\",\"Len\":1} Seqno:13"});
  cases.back().batch.Add(Op::Upsert, "c", 12, "v").Add(Op::Upsert, "b", 13, "v");
  cases.push_back({"key too long",
                   {},
                   HistoryMode::Disabled,
                   "Invalid: kvstore-5/rev-1: key of 65536 bytes exceeds 65535 bytes"});
  cases.back().batch.Add(Op::Upsert, std::string(65536, 'k'), 12, "v");
  cases.push_back({"type out of range",
                   {},
                   HistoryMode::Disabled,
                   "Invalid: kvstore-5/rev-1: invalid write operation type 7"});
  cases.back().batch.Add(Op::Upsert, "b", 12, "v").Add(static_cast<Op::Type>(7), "c", 13, "v");

  auto snapshot = store.GetSnapshot();
  for (Case& c : cases) {
    Status s = Write(c.batch.ops(), c.mode);
    EXPECT_EQ(s.String(), c.message) << c.name;
    EXPECT_EQ(store.GetHighSeqno(), 10u) << c.name;
    EXPECT_EQ(store.GetWriteStats().NCommitBatches.load(), 1u) << c.name;
    EXPECT_EQ(store.GetSnapshot(), snapshot) << c.name;
  }
  // Only the first batch was committed to the log.
  EXPECT_EQ(Logged().size(), 1u);

  // The aborted "b" at 12 is not there for the next batch's lookup.
  bool existed = true;
  Batch next;
  next.Add(Op::Upsert, "b", 12, "v");
  ASSERT_TRUE(Write(next.ops(), HistoryMode::Disabled, [&](const Op&, bool e, Slice) {
                existed = e;
              }).ok());
  EXPECT_FALSE(existed);
}

TEST_F(KVStoreWriteTest, MetadataTooLongAndHistoryWithoutMetaAreRefused) {
  Open();
  std::string meta = Meta(5) + std::string(248, ' ');
  ASSERT_EQ(meta.size(), 256u);
  Op op;
  op.type = Op::Upsert;
  op.key = "k";
  op.meta = meta;
  std::vector<Op> ops{op};
  EXPECT_EQ(Write(ops).String(),
            "Invalid: kvstore-5/rev-1: metadata of 256 bytes exceeds 255 bytes");

  config_.EnableMetaForDocumentStore = false;
  store_->Shutdown(false, nullptr);
  Open(6);
  Batch b;
  b.Add(Op::Upsert, "k", 1, "v");
  EXPECT_EQ(Write(b.ops(), HistoryMode::Enabled).String(),
            "Invalid: Larch does not support storing history when "
            "EnableMetaForDocumentStore=false");
}

// Every size that the trees' write caches refuse is refused before the
// batch's first log record, in small batches and in large ones (whose
// entries are made beside the sync, after the commit is durable): the log
// is left as it was, and the longest key the write cache takes is taken.
TEST_F(KVStoreWriteTest, EntriesTheWriteCacheRefusesAreRefusedBeforeAnyLogRecord) {
  KVStore& store = Open();
  const std::string big(40 << 10, 'v');
  auto cacheKey = [](size_t n) {
    return "Invalid: Memtable::Add key of " + std::to_string(n) +
           " bytes is longer than the limit of 65526 bytes";
  };
  struct Case {
    const char* name;
    Op::Type type;
    size_t keySize;
    bool large;  // entries made beside the sync
    std::string message;
  } cases[] = {
      {"upsert 65527", Op::Upsert, 65527, false, cacheKey(65527)},
      {"upsert 65527 large", Op::Upsert, 65527, true, cacheKey(65527)},
      {"upsert 65530 large", Op::Upsert, 65530, true, cacheKey(65530)},
      {"upsert 65535", Op::Upsert, 65535, false, cacheKey(65535)},
      {"upsert 65535 large", Op::Upsert, 65535, true, cacheKey(65535)},
      {"insert 65529 large", Op::Insert, 65529, true, cacheKey(65529)},
      {"delete 65529", Op::Delete, 65529, false, cacheKey(65529)},
      {"upsert 65536 large", Op::Upsert, 65536, true,
       "Invalid: kvstore-5/rev-1: key of 65536 bytes exceeds 65535 bytes"},
      {"local upsert 65527 large", Op::LocalUpsert, 65527, true, cacheKey(65527)},
      {"local delete 70000", Op::LocalDelete, 70000, false, cacheKey(70000)},
  };
  uint64_t seqno = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WALOffset tail = wal_->GetTailOffset();
    const auto snapshot = store.GetSnapshot();
    Batch b;
    b.Add(Op::Upsert, "first", seqno, c.large ? big : "v")
        .Add(c.type, std::string(c.keySize, 'k'), seqno + 1, c.large ? big : "v");
    EXPECT_EQ(Write(b.ops()).String(), c.message);
    EXPECT_EQ(wal_->GetTailOffset(), tail);
    EXPECT_EQ(store.GetSnapshot(), snapshot);
    EXPECT_EQ(store.GetHighSeqno(), 0u);
  }

  // A stale version the caller names goes into the seq index under its own
  // key, which the same limit holds.
  {
    const WALOffset tail = wal_->GetTailOffset();
    Batch b;
    b.Add(Op::Upsert, "k", seqno, big);
    const std::string staleKey(65527, 's');
    b.ops()[0].staleSeqKey = staleKey;
    b.ops()[0].staleSeqValue = "x";
    EXPECT_EQ(Write(b.ops()).String(), cacheKey(65527));
    EXPECT_EQ(wal_->GetTailOffset(), tail);
  }

  // A value whose index record passes the write cache's 32-bit length;
  // read-only zero pages, never touched.
  const uint64_t tooLong = Memtable::kMaxValueSize - 6 - Meta(1).size() + 1;
  void* pages =
      ::mmap(nullptr, tooLong, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  {
    const WALOffset tail = wal_->GetTailOffset();
    Batch b;
    b.Add(Op::Upsert, "k", seqno);
    b.ops()[0].value = Slice(static_cast<const char*>(pages), tooLong);
    EXPECT_EQ(Write(b.ops()).String(),
              "Invalid: Memtable::Add value of 4294967296 bytes is longer than the limit of "
              "4294967295 bytes");
    EXPECT_EQ(wal_->GetTailOffset(), tail);
    ::munmap(pages, tooLong);
  }

  // The longest key the write cache takes, in both kinds of batch.
  for (const bool large : {false, true}) {
    Batch b;
    b.Add(Op::Upsert, std::string(65526, large ? 'l' : 's'), seqno++, large ? big : "v");
    ASSERT_TRUE(Write(b.ops()).ok()) << large;
  }
  ASSERT_EQ(Logged().size(), 2u);
  LookupBufferPair buffers;
  Slice meta, value;
  EXPECT_EQ(store.Get(std::string(65526, 'l'), store.GetSnapshot(), buffers, meta, value).code(),
            Status::OK);
  EXPECT_EQ(value.size(), big.size());
}

// A large batch whose entries run out of memory while the log syncs its
// records (here the write-encoding hook, called only by the entries, throws
// on the log's thread): the writer hears std::bad_alloc, the log is cut
// back before it does, so nothing of the batch is ever replayed, and the
// store takes the same seqnos again.
TEST_F(KVStoreWriteTest, ABatchWhoseEntriesRunOutOfMemoryBesideTheSyncIsCutFromTheLog) {
  std::atomic<bool> armed{false};
  const std::thread::id writer = std::this_thread::get_id();
  std::atomic<int> besideCalls{0};
  config_.WriteEncodingHook = [&](const Slice&, const Slice&, const Slice&) -> int64_t {
    if (!armed.load() || std::this_thread::get_id() == writer) return 1;
    besideCalls++;
    throw std::bad_alloc();
  };
  KVStore& store = Open();
  Batch first;
  first.Add(Op::Upsert, "a", 1, "one");
  ASSERT_TRUE(Write(first.ops()).ok());
  const std::string big(40 << 10, 'x');
  Batch lost;
  lost.Add(Op::Upsert, "b", 2, big).Add(Op::Upsert, "c", 3, big);
  armed = true;
  EXPECT_THROW((void)Write(lost.ops()), std::bad_alloc);
  armed = false;
  EXPECT_GT(besideCalls.load(), 0) << "the entries were not made beside the sync";
  EXPECT_EQ(store.GetHighSeqno(), 1u);
  LookupBufferPair buffers;
  Slice meta, value;
  EXPECT_EQ(store.Get("b", store.GetSnapshot(), buffers, meta, value).code(),
            Status::OkDocNotFound);
  std::vector<std::string> keys;
  for (const LoggedTxn& t : Logged()) {
    for (const LoggedOp& op : t.ops) keys.push_back(op.key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a"}));

  Batch again;
  again.Add(Op::Upsert, "b", 2, big).Add(Op::Upsert, "d", 3, big);
  ASSERT_TRUE(Write(again.ops()).ok());
  EXPECT_EQ(store.GetHighSeqno(), 3u);
  ASSERT_EQ(store.Get("d", store.GetSnapshot(), buffers, meta, value).code(), Status::OK);
  EXPECT_EQ(value.size(), big.size());
  keys.clear();
  for (const LoggedTxn& t : Logged()) {
    for (const LoggedOp& op : t.ops) keys.push_back(op.key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "d"}));
}

TEST_F(KVStoreWriteTest, ARollbackThrowsAndAbortsTheBatch) {
  KVStore& store = Open();
  for (bool useWAL : {true, false}) {
    Batch b;
    b.Add(Op::Upsert, "a", 1, "v").Add(Op::Rollback, "0", 0);
    try {
      (void)Write(b.ops(), HistoryMode::Disabled, {}, useWAL);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                useWAL ? "KVStore::writeToWAL does not support Rollback operation"
                       : "KVStore::write does not support Rollback operation");
    }
    EXPECT_EQ(store.GetHighSeqno(), 0u);
  }
  EXPECT_TRUE(Logged().empty());
  // The store takes the next batch.
  Batch ok;
  ok.Add(Op::Upsert, "a", 1, "v");
  EXPECT_TRUE(Write(ok.ops()).ok());
}

TEST_F(KVStoreWriteTest, AStoreThatIsNotOpenRefusesWrites) {
  KVStoreConfig::EngineServices services;
  services.kvstoreShutdownWg = &shutdownWg_;
  KVStore closed(KVStoreConfig(config_, 9, 1, std::move(services)), 9, 1);
  Batch b;
  b.Add(Op::Upsert, "a", 1, "v");
  EXPECT_EQ(closed.WriteDocs(wal_.get(), b.ops(), {}, {}, {}, HistoryMode::Disabled).String(),
            "Invalid: kvstore-9/rev-1 is not open");
  Open();
  store_->Shutdown(false, nullptr);
  EXPECT_EQ(Write(b.ops()).String(), "Invalid: kvstore-5/rev-1 is shutting down");
  store_.reset();
}

TEST_F(KVStoreWriteTest, APausedStoreTakesWritesAndResumes) {
  Open();
  Batch b1, b2;
  b1.Add(Op::Upsert, "a", 1, "v1");
  b2.Add(Op::Upsert, "a", 2, "v2");
  store_->Pause();
  EXPECT_EQ(store_->GetState(), KVStore::State::Paused);
  EXPECT_THROW(store_->Pause(), hd::PreconditionError);
  EXPECT_TRUE(Write(b1.ops()).ok());
  store_->Resume();
  EXPECT_EQ(store_->GetState(), KVStore::State::Opened);
  EXPECT_THROW(store_->Resume(), hd::PreconditionError) << "a resume needs a pause";
  EXPECT_TRUE(Write(b2.ops()).ok());
  EXPECT_EQ(store_->GetHighSeqno(), 2u);

  // Shutdown resumes a paused store first and still releases the directory.
  store_->Pause();
  store_->Shutdown(false, nullptr);
  EXPECT_EQ(store_->GetState(), KVStore::State::ShutDown);
  store_.reset();
  Open();
  EXPECT_EQ(store_->GetState(), KVStore::State::Opened);
}

TEST_F(KVStoreWriteTest, HistoryModeFollowsTheBatches) {
  Open();
  struct Step {
    HistoryMode mode;
    uint64_t firstSeqno;
    uint64_t wantHistoryFrom;
  } steps[] = {
      {HistoryMode::Enabled, 1, 1},   // turned on at the batch's first seqno
      {HistoryMode::Enabled, 3, 1},   // stays where it was turned on
      {HistoryMode::Disabled, 5, 0},  // turned off
      {HistoryMode::Disabled, 7, 0},  // stays off
      {HistoryMode::Enabled, 9, 9},   // on again from its batch
  };
  for (const Step& step : steps) {
    Batch b;
    b.Add(Op::Upsert, std::string(1, static_cast<char>('a' + step.firstSeqno)), step.firstSeqno,
          "v")
        .Add(Op::Upsert, std::string(1, static_cast<char>('a' + step.firstSeqno + 1)),
             step.firstSeqno + 1, "v");
    Status s = Write(b.ops(), step.mode);
    ASSERT_TRUE(s.ok()) << step.firstSeqno << ": " << s.String();
    EXPECT_EQ(store_->GetHistoryEnabledSeqno(), step.wantHistoryFrom) << step.firstSeqno;
  }
  // Any mode but 1 means off.
  store_->SetHistoryMode(static_cast<HistoryMode>(7), 20);
  EXPECT_EQ(store_->GetHistoryEnabledSeqno(), 0u);
}

TEST_F(KVStoreWriteTest, ATransformReplacesWhatIsWritten) {
  KVStore& store = Open();
  const std::string newValue = "transformed";
  Batch b;
  b.Add(Op::Upsert, "a", 1, "orig");
  std::string seenValue;
  ASSERT_TRUE(store
                  .WriteDocs(
                      wal_.get(), b.ops(),
                      [&seenValue](const Op& op, bool, Slice) { seenValue = op.value.ToString(); },
                      {},
                      [&newValue](const Op& in, Op& out) {
                        out = in;
                        out.value = newValue;
                        return true;
                      },
                      HistoryMode::Disabled)
                  .ok());
  EXPECT_EQ(seenValue, newValue);
  EXPECT_EQ(store.GetWriteStats().NDocTransforms.load(), 1u);
  EXPECT_EQ(Logged()[0].ops[0].value, newValue);
}

// Reads back what was written, with the value in either index.
TEST_F(KVStoreWriteTest, DocumentsReadBackByKeyAndBySeqno) {
  struct Case {
    bool valueInSeqIndex;
    bool updateStatus;
    uint16_t vbid;
  } cases[] = {{true, true, 7}, {false, true, 8}, {true, false, 9}, {false, false, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vbid);
    const bool valueInSeqIndex = c.valueInSeqIndex;
    config_.EnableUpdateStatusForSet = c.updateStatus;
    config_.WriteEncodingHook = [valueInSeqIndex](const Slice&, const Slice&, const Slice&) {
      return valueInSeqIndex ? 1 : 0;
    };
    if (store_ != nullptr) store_->Shutdown(false, nullptr);
    KVStore& store = Open(c.vbid);
    Batch b1;
    b1.Add(Op::Upsert, "doc", 1, "one").Add(Op::Upsert, "gone", 2, "x");
    b1.Add(Op::LocalUpsert, "_local", 0, "raw bytes");
    ASSERT_TRUE(Write(b1.ops()).ok());
    auto old = store.GetSnapshot();
    Batch b2;
    b2.Add(Op::Upsert, "doc", 3, "three").Add(Op::Delete, "gone", 4);
    ASSERT_TRUE(Write(b2.ops()).ok());
    auto now = store.GetSnapshot();

    LookupBufferPair buffers;
    Slice meta, value, key;
    ASSERT_EQ(store.Get("doc", now, buffers, meta, value).code(), Status::OK);
    EXPECT_EQ(meta.ToString(), Meta(3));
    EXPECT_EQ(value.ToString(), "three");
    ASSERT_EQ(store.Get("doc", old, buffers, meta, value).code(), Status::OK);
    EXPECT_EQ(value.ToString(), "one");
    EXPECT_EQ(store.Get("gone", now, buffers, meta, value).code(), Status::OkDocNotFound);
    EXPECT_EQ(store.Get("never", now, buffers, meta, value).code(), Status::OkDocNotFound);
    EXPECT_EQ(store.GetNGets(), 4u);

    ASSERT_EQ(store.GetLocal("_local", now, buffers, value).code(), Status::OK);
    EXPECT_EQ(value.ToString(), "raw bytes");

    ASSERT_EQ(store.GetBySeqno(3, now, buffers, key, meta, value).code(), Status::OK);
    EXPECT_EQ(key.ToString(), "doc");
    EXPECT_EQ(value.ToString(), "three");
    // A superseded version: its own value where the seq index still holds
    // it (no stale-version entry without the lookups), never the newest.
    const Status s1 = store.GetBySeqno(1, now, buffers, key, meta, value);
    if (valueInSeqIndex && !c.updateStatus) {
      ASSERT_EQ(s1.code(), Status::OK);
      EXPECT_EQ(value.ToString(), "one");
    } else {
      EXPECT_EQ(s1.code(), Status::OkDocNotFound);
    }
    EXPECT_EQ(store.GetBySeqno(99, now, buffers, key, meta, value).code(), Status::OkDocNotFound);
  }
}

// Holds every file sync, once armed, until released; can fail it instead.
struct SyncGate {
  std::mutex m;
  std::condition_variable cv;
  bool armed = false;
  bool waiting = false;
  bool fail = false;

  Status Pass() {
    std::unique_lock<std::mutex> l(m);
    if (!armed) return Status();
    waiting = true;
    cv.notify_all();
    cv.wait(l, [this] { return !armed; });
    waiting = false;
    return fail ? Status(Status::IOError, "held sync failed") : Status();
  }
  void WaitUntilHeld() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [this] { return waiting; });
  }
  void Release(bool failIt) {
    std::lock_guard<std::mutex> l(m);
    fail = failIt;
    armed = false;
    cv.notify_all();
  }
};

class GatedFile : public ForwardingFile {
 public:
  GatedFile(std::unique_ptr<File> inner, SyncGate& gate)
      : ForwardingFile(std::move(inner)), gate_(gate) {}
  Status Sync() override {
    const Status s = gate_.Pass();
    return s.ok() ? inner().Sync() : s;
  }

 private:
  SyncGate& gate_;
};

// While the log syncs a batch, readers still see the store as it was; the
// batch shows only once its sync has succeeded, and never when it failed,
// neither in the trees nor in the log.
TEST_F(KVStoreWriteTest, ABatchIsSeenOnlyAfterItsSyncSucceeds) {
  SyncGate gate;
  WALConfig cfg = TestWALConfig(dir_ / "gated-wal", keys_.mgr.get());
  FileSystem fs = cfg.FileSystem;
  fs.fileConstructor = [inner = fs.fileConstructor, &gate](const std::string& path) {
    return std::unique_ptr<File>(std::make_unique<GatedFile>(inner(path), gate));
  };
  cfg.FileSystem = fs;
  wal_ = std::make_unique<WAL>(cfg);
  ASSERT_TRUE(wal_->Open().ok());
  config_.EnableUpdateStatusForSet = true;
  KVStore& store = Open();
  Batch first;
  first.Add(Op::Upsert, "a", 1, "one");
  ASSERT_TRUE(Write(first.ops()).ok());

  struct Case {
    bool syncFails;
    uint64_t seqno;
    const char* value;
    const char* other;
  } cases[] = {{false, 2, "two", "b"}, {true, 4, "four", "c"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.syncFails);
    const auto before = store.GetSnapshot();
    {
      std::lock_guard<std::mutex> l(gate.m);
      gate.armed = true;
    }
    Batch next;
    // Large enough for its entries to be made beside the sync.
    next.Add(Op::Upsert, "a", c.seqno, c.value)
        .Add(Op::Upsert, c.other, c.seqno + 1, std::string(64 << 10, 'x'));
    Status written;
    std::thread writer([&] { written = Write(next.ops()); });
    gate.WaitUntilHeld();
    LookupBufferPair buffers;
    Slice meta, value;
    const std::string old = c.syncFails ? "two" : "one";
    for (const auto& snap : {before, store.GetSnapshot()}) {
      ASSERT_EQ(store.Get("a", snap, buffers, meta, value).code(), Status::OK);
      EXPECT_EQ(value.ToString(), old);
      EXPECT_EQ(store.Get(c.other, snap, buffers, meta, value).code(), Status::OkDocNotFound);
    }
    gate.Release(c.syncFails);
    writer.join();
    EXPECT_EQ(written.code(), c.syncFails ? Status::IOError : Status::OK);

    const auto after = store.GetSnapshot();
    ASSERT_EQ(store.Get("a", after, buffers, meta, value).code(), Status::OK);
    EXPECT_EQ(value.ToString(), c.syncFails ? old : c.value);
    EXPECT_EQ(store.Get(c.other, after, buffers, meta, value).code(),
              c.syncFails ? Status::OkDocNotFound : Status::OK);
    ASSERT_EQ(store.Get("a", before, buffers, meta, value).code(), Status::OK);
    EXPECT_EQ(value.ToString(), old);
  }
  // The failed batch is not in the log, and its seqnos are free again.
  Batch again;
  again.Add(Op::Upsert, "c", 4, "again");
  ASSERT_TRUE(Write(again.ops()).ok());
  std::vector<std::string> keys;
  for (const LoggedTxn& t : Logged()) {
    for (const LoggedOp& op : t.ops) keys.push_back(op.key + "=" + op.value.substr(0, 5));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a=one", "a=two", "b=xxxxx", "c=again"}));
}

// A write that runs out of memory inside its transaction (here the log's
// file layer throws std::bad_alloc) passes the exception on and leaves the
// store and the log taking the next batch: the undo on the way out throws
// nothing, ends the log's transaction once, and waits for the entries being
// made beside the sync.
TEST_F(KVStoreWriteTest, AWriteThatRunsOutOfMemoryLeavesStoreAndLogUsable) {
  struct Case {
    const char* name;
    bool callbackThrows;  // the write throws, then its abort's sync
    bool big;             // entries made beside the sync
  } cases[] = {{"abort", true, false}, {"end", false, false}, {"end beside", false, true}};
  auto plan = std::make_shared<FaultPlan>();
  plan->throwBadAlloc = true;
  std::ostringstream walLog;
  WALConfig cfg = TestWALConfig(dir_ / "faulty-wal", keys_.mgr.get());
  cfg.FileSystem = FaultInjectingFileSystem(plan);
  cfg.LogLevel = "warn";
  cfg.Logger = std::make_shared<spdlog::logger>(
      "kvstore-oom-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(walLog));
  wal_ = std::make_unique<WAL>(cfg);
  ASSERT_TRUE(wal_->Open().ok());
  KVStore& store = Open();
  uint64_t seqno = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batch failing;
    failing.Add(Op::Upsert, "lost", seqno++, c.big ? std::string(64 << 10, 'x') : "v");
    KVStore::UpdateStatusCallback cb;
    if (c.callbackThrows) cb = [](const Op&, bool, const Slice&) { throw std::bad_alloc(); };
    plan->failSyncAt = plan->syncs + 1;
    EXPECT_THROW((void)Write(failing.ops(), HistoryMode::Disabled, cb), std::bad_alloc);
    plan->failSyncAt = 0;
    // From another thread, so that a log still held by this one shows as a
    // bounded wait instead of a deadlock.
    Batch next;
    next.Add(Op::Upsert, "kept", seqno++, "v");
    auto written = std::async(std::launch::async, [&] { return Write(next.ops()); });
    ASSERT_EQ(written.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(written.get().ok());
    LookupBufferPair buffers;
    Slice meta, value;
    const auto snap = store.GetSnapshot();
    EXPECT_EQ(store.Get("lost", snap, buffers, meta, value).code(), Status::OkDocNotFound);
    EXPECT_EQ(store.Get("kept", snap, buffers, meta, value).code(), Status::OK);
  }
  for (const LoggedTxn& t : Logged()) {
    for (const LoggedOp& op : t.ops) EXPECT_EQ(op.key, "kept");
  }
  EXPECT_EQ(walLog.str().find("WAL::AbortTxn: Attempting"), std::string::npos) << walLog.str();
}

}  // namespace
}  // namespace larch
