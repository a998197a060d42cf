#include "db/kvstore_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/dir_util.h"
#include "db/wal_reader.h"
#include "kvstore/write_batch_test_util.h"
#include "util/default_file_system.h"
#include "util/file_test_util.h"
#include "wal/wal.h"
#include "wal/wal_test_util.h"

namespace larch {
namespace {

namespace fs = std::filesystem;
using Op = Larch::WriteOperation;

class KVStoreSetTest : public ::testing::Test {
 protected:
  KVStoreSetTest() {
    config_.Path = dir_ / "engine";
    config_.FileSystem = DefaultFileSystem();
    config_.MaxKVStores = 64;
    config_.LogLevel = "critical";
    config_.GetSeqnoFromMeta = SeqnoFromTestMeta;
    logger_ = MakeLogger(nullptr, config_.Path, "critical");
  }
  void SetUp() override {
    wal_ = std::make_unique<WAL>(TestWALConfig(dir_ / "wal", keys_.mgr.get()));
    ASSERT_TRUE(wal_->Open().ok());
    set_ = std::make_unique<KVStoreSet>(config_, *logger_);
  }

  KVStoreSet::KVStoreFactory Factory(uint16_t vbid, uint32_t revision) {
    return [this, vbid, revision] {
      KVStoreConfig::EngineServices services;
      services.kvstoreShutdownWg = &shutdownWg_;
      return std::make_shared<KVStore>(KVStoreConfig(config_, vbid, revision, std::move(services)),
                                       vbid, revision);
    };
  }
  Status Create(uint16_t vbid, uint32_t revision) {
    Status s = set_->NewKVStore(Factory(vbid, revision));
    if (!s.ok()) return s;
    return set_->OpenKVStore(vbid, wal_.get(), std::nullopt);
  }
  std::string StoreDir(uint16_t vbid, uint32_t revision) {
    return KVStoreRevisionDirPath(config_.Path, vbid, revision);
  }
  bool MarkedDestroyed(uint16_t vbid, uint32_t revision) {
    return fs::exists(StoreDir(vbid, revision) + "/keyIndex/config.json.deleted");
  }
  // One batch of upserts "<prefix><i>" with consecutive seqnos from `seqno`.
  Status Upserts(KVStore& store, const std::string& prefix, int n, uint64_t seqno) {
    Batch b;
    for (int i = 0; i < n; ++i) {
      const std::string key = prefix + std::to_string(i);
      b.Add(Op::Upsert, key, seqno + i, "value of " + key);
    }
    return store.WriteDocs(wal_.get(), b.ops(), {}, {}, {}, HistoryMode::Disabled);
  }

  TempDir dir_;
  TestKeys keys_;
  Larch::Config config_;
  std::unique_ptr<Logger> logger_;
  WaitGroup shutdownWg_{"kvstoreShutdownWg"};
  std::unique_ptr<WAL> wal_;
  std::unique_ptr<KVStoreSet> set_;
};

TEST_F(KVStoreSetTest, GetHandsOutOnlyOpenStoresInRange) {
  EXPECT_EQ(set_->Get(64), nullptr);
  EXPECT_EQ(set_->Get(3), nullptr);
  ASSERT_TRUE(set_->NewKVStore(Factory(3, 1)).ok());
  EXPECT_EQ(set_->Get(3), nullptr);  // initializing
  EXPECT_TRUE(set_->GetKVStoreList().empty());
  EXPECT_FALSE(set_->HasNoKVStores());
  ASSERT_TRUE(set_->OpenKVStore(3, wal_.get(), std::nullopt).ok());
  ASSERT_NE(set_->Get(3), nullptr);
  EXPECT_EQ(set_->Get(3)->GetRevision(), 1u);
  EXPECT_EQ(set_->GetMemoryUsed() % 64, 0u);
  EXPECT_GT(set_->GetMemoryUsed(), 0u);
}

TEST_F(KVStoreSetTest, IdsOutOfRangeAreRefused) {
  struct Case {
    const char* op;
    std::function<Status()> call;
  } cases[] = {
      {"NewKVStore", [&] { return set_->NewKVStore(Factory(64, 1)); }},
      {"OpenKVStore", [&] { return set_->OpenKVStore(70, wal_.get(), std::nullopt); }},
      {"MountKVStore", [&] { return set_->MountKVStore(64, {}); }},
      {"DestroyKVStore", [&] { return set_->DestroyKVStore(65535, 1); }},
  };
  for (const Case& c : cases) {
    const Status s = c.call();
    EXPECT_EQ(s.code(), Status::InvalidKVStore) << c.op;
    EXPECT_NE(s.Message().find(std::string(c.op) + ": KVStore ID:"), std::string::npos);
    EXPECT_NE(s.Message().find(" cannot be greater than or equal to MaxKVStores:64"),
              std::string::npos);
  }
  EXPECT_TRUE(set_->HasNoKVStores());
}

TEST_F(KVStoreSetTest, RevisionRules) {
  ASSERT_TRUE(Create(5, 5).ok());
  Status s = set_->NewKVStore(Factory(5, 3));
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "new kvstore revision < highRev newKVStore:kvstore-5/rev-3 highRev:5");
  ASSERT_NE(set_->Get(5), nullptr);  // the slot keeps its store

  s = set_->NewKVStore(Factory(5, 5));
  EXPECT_EQ(s.Message(),
            "new kvstore revision == highRev but kvstore is not initializing "
            "newKVStore:kvstore-5/rev-5 highRev:5 kvstore:0");

  ASSERT_TRUE(set_->DestroyKVStore(5, 5).ok());
  EXPECT_EQ(set_->Get(5), nullptr);
  EXPECT_TRUE(set_->HasNoKVStores());
  s = set_->NewKVStore(Factory(5, 5));
  EXPECT_EQ(s.Message(),
            "new kvstore revision == highRev but kvstore is not initializing "
            "newKVStore:kvstore-5/rev-5 highRev:5 kvstore:nullptr");
  ASSERT_TRUE(Create(5, 6).ok());

  // After ShutdownAll any revision goes.
  set_->ShutdownAll(false, nullptr);
  EXPECT_EQ(set_->Get(5), nullptr);
  EXPECT_FALSE(set_->HasNoKVStores());  // the id stays listed
  EXPECT_TRUE(Create(5, 2).ok());
}

TEST_F(KVStoreSetTest, DestroyOfAnotherRevisionChangesNothing) {
  ASSERT_TRUE(Create(7, 2).ok());
  EXPECT_TRUE(set_->DestroyKVStore(7, 1).ok());
  EXPECT_NE(set_->Get(7), nullptr);
  EXPECT_FALSE(MarkedDestroyed(7, 2));
  // A free slot's id is dropped from the list.
  set_->ShutdownAll(false, nullptr);
  EXPECT_TRUE(set_->DestroyKVStore(7, 9).ok());
  EXPECT_TRUE(set_->HasNoKVStores());
}

TEST_F(KVStoreSetTest, AReplacedStoreLeavesOnceItsLastReaderLetsGo) {
  ASSERT_TRUE(Create(4, 5).ok());
  std::shared_ptr<KVStore> reader = set_->Get(4);
  ASSERT_TRUE(Upserts(*reader, "k", 3, 1).ok());
  ASSERT_TRUE(Create(4, 6).ok());
  EXPECT_TRUE(MarkedDestroyed(4, 5));
  EXPECT_EQ(set_->Get(4)->GetRevision(), 6u);

  // Still read by someone: the heartbeat leaves the directory alone.
  set_->ProcessPendingKVStoreCleanup();
  EXPECT_TRUE(fs::exists(StoreDir(4, 5)));
  reader.reset();
  EXPECT_TRUE(fs::exists(StoreDir(4, 5)));
  set_->ProcessPendingKVStoreCleanup();
  EXPECT_FALSE(fs::exists(StoreDir(4, 5)));
  EXPECT_TRUE(fs::exists(StoreDir(4, 6)));

  // Its counters survive it.
  const KVStoreStats gone = set_->GetStats();
  EXPECT_EQ(gone.NSets, 3u);
  EXPECT_EQ(gone.NCommitBatches, 1u);
  EXPECT_GT(gone.BytesIncoming, 0u);
}

// A store whose Open failed is replaced by the same revision without losing
// a file: the new store opens the same directory.
TEST_F(KVStoreSetTest, AFailedOpenIsReplacedByTheSameRevisionKeepingItsFiles) {
  ASSERT_TRUE(Create(2, 1).ok());
  ASSERT_TRUE(Upserts(*set_->Get(2), "k", 2, 1).ok());
  set_->ShutdownAll(false, nullptr);
  // A damaged tree configuration makes the next Open fail.
  const std::string treeConfig = StoreDir(2, 1) + "/keyIndex/config.json";
  const std::string good = ReadFile(treeConfig);
  WriteFile(treeConfig, "{ not json");
  ASSERT_TRUE(set_->NewKVStore(Factory(2, 1)).ok());
  EXPECT_FALSE(set_->OpenKVStore(2, wal_.get(), std::nullopt).ok());
  EXPECT_EQ(set_->Get(2), nullptr);
  EXPECT_EQ(set_->OpenKVStore(3, wal_.get(), std::nullopt).Message(),
            "Cannot get initializing kvstore if kvstore is null");

  ASSERT_TRUE(set_->NewKVStore(Factory(2, 1)).ok());
  EXPECT_EQ(ReadFile(treeConfig), "{ not json");
  EXPECT_FALSE(MarkedDestroyed(2, 1));
  set_->ProcessPendingKVStoreCleanup();
  EXPECT_TRUE(fs::exists(StoreDir(2, 1)));

  WriteFile(treeConfig, good);
  ASSERT_TRUE(set_->NewKVStore(Factory(2, 1)).ok());
  ASSERT_TRUE(set_->OpenKVStore(2, wal_.get(), std::nullopt).ok());
  EXPECT_EQ(set_->OpenKVStore(2, wal_.get(), std::nullopt).Message(),
            "KVStore must be in initializing state");
  // The stores that never opened add nothing to the departed stores' record.
  EXPECT_EQ(set_->GetStats().NCommitBatches, 0u);
  // A lower revision cannot replace it.
  EXPECT_EQ(set_->NewKVStore(Factory(2, 0)).code(), Status::Invalid);
}

TEST_F(KVStoreSetTest, ListsInFirstFillOrderAndOldestWALOffset) {
  EXPECT_EQ(set_->GetOldestWALOffset(wal_.get()), wal_->GetSyncOffset());
  EXPECT_EQ(set_->GetOldestWALOffset(nullptr), WALOffset{});
  for (uint16_t id : {9, 2, 30}) ASSERT_TRUE(Create(id, 1).ok());
  ASSERT_TRUE(set_->NewKVStore(Factory(11, 1)).ok());  // initializing: not listed
  std::vector<uint16_t> ids;
  for (const auto& s : set_->GetKVStoreList()) ids.push_back(s->GetVBID());
  EXPECT_EQ(ids, (std::vector<uint16_t>{9, 2, 30}));

  WALOffset oldest;
  for (const auto& s : set_->GetKVStoreList()) {
    const WALOffset o = s->GetReplayOffset();
    if (o == WALOffset{}) continue;
    if (oldest == WALOffset{} || o < oldest) oldest = o;
  }
  EXPECT_EQ(set_->GetOldestWALOffset(wal_.get()), oldest);
}

// Writers send batches through the set to 64 stores while readers read
// them; afterwards every document reads back and the WAL holds each batch
// as one transaction of the same operations.
TEST_F(KVStoreSetTest, ConcurrentWritersAcrossSixtyFourStores) {
  constexpr int kStores = 64;
  constexpr int kThreads = 8;
  constexpr int kBatches = 6;
  constexpr int kDocs = 10;
  for (uint16_t id = 0; id < kStores; ++id) ASSERT_TRUE(Create(id, 1).ok());

  std::atomic<bool> failed{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  // Thread t owns the stores t, t + kThreads, ...; a store's seqnos rise
  // from batch to batch.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        for (int id = t; id < kStores; id += kThreads) {
          std::shared_ptr<KVStore> store = set_->Get(static_cast<uint16_t>(id));
          const Status s = store == nullptr ? Status(Status::InvalidKVStore, "no store")
                                            : Upserts(*store, "b" + std::to_string(b) + "-", kDocs,
                                                      1 + b * kDocs);
          if (!s.ok()) {
            ADD_FAILURE() << id << ": " << s;
            failed = true;
          }
        }
      }
    });
  }
  std::thread reader([&] {
    LookupBufferPair buffers;
    while (!done.load()) {
      for (uint16_t id = 0; id < kStores; ++id) {
        std::shared_ptr<KVStore> store = set_->Get(id);
        if (store == nullptr) continue;
        Slice meta, value;
        const Status s = store->Get("b0-0", store->GetSnapshot(), buffers, meta, value);
        if (s.code() > Status::OkDocNotFound ||
            (s.code() == Status::OK && value.ToString() != "value of b0-0")) {
          ADD_FAILURE() << id << ": " << s << " " << value.ToString();
          failed = true;
        }
      }
      (void)set_->GetOldestWALOffset(wal_.get());
    }
  });
  for (auto& th : threads) th.join();
  done = true;
  reader.join();
  ASSERT_FALSE(failed.load());

  for (uint16_t id = 0; id < kStores; ++id) {
    std::shared_ptr<KVStore> store = set_->Get(id);
    auto snap = store->GetSnapshot();
    LookupBufferPair buffers;
    Slice key, meta, value;
    for (int b = 0; b < kBatches; ++b) {
      for (int i = 0; i < kDocs; i += 3) {
        const std::string k = "b" + std::to_string(b) + "-" + std::to_string(i);
        ASSERT_EQ(store->Get(k, snap, buffers, meta, value).code(), Status::OK) << id << k;
        EXPECT_EQ(value.ToString(), "value of " + k);
        ASSERT_EQ(store->GetBySeqno(1 + b * kDocs + i, snap, buffers, key, meta, value).code(),
                  Status::OK);
        EXPECT_EQ(key.ToString(), k);
      }
    }
    EXPECT_EQ(store->GetHighSeqno(), static_cast<uint64_t>(kBatches * kDocs));
    EXPECT_EQ(store->GetStats().NCommitBatches, static_cast<uint64_t>(kBatches));
  }

  std::map<uint16_t, int> txns;
  WALTransactionReader log(config_, wal_.get(), wal_->GetStartOffset());
  for (; log.Valid(); log.Next()) {
    const uint16_t id = log.GetHeader().GetKVStoreID();
    const int b = txns[id]++;
    const auto& ops = log.GetOperations();
    ASSERT_EQ(ops.size(), static_cast<size_t>(kDocs));
    for (int i = 0; i < kDocs; ++i) {
      EXPECT_EQ(ops[i].type, Op::Upsert);
      EXPECT_EQ(ops[i].key.ToString(), "b" + std::to_string(b) + "-" + std::to_string(i));
      EXPECT_EQ(ops[i].meta.ToString(), Meta(1 + b * kDocs + i));
    }
  }
  ASSERT_TRUE(log.Status().ok()) << log.Status();
  EXPECT_EQ(txns.size(), static_cast<size_t>(kStores));
  for (const auto& [id, n] : txns) EXPECT_EQ(n, kBatches) << id;
}

}  // namespace
}  // namespace larch
