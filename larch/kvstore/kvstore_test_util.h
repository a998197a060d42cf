#pragma once

// A KV store on a real directory with a real WAL for read tests, and the
// batches they write: through the store's write path (into its memtables),
// or straight into flushed tables of a closed store.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "kvstore/format.h"
#include "kvstore/kvstore.h"
#include "kvstore/write_batch_iterator.h"
#include "kvstore/write_batch_test_util.h"
#include "lsm/lsm_tree.h"
#include "lsm/mvcc/key_utils.h"
#include "util/default_file_system.h"
#include "util/file_test_util.h"
#include "wal/wal.h"
#include "wal/wal_test_util.h"

namespace larch {

// What tests reach inside a store: one of its trees and its checkpoint lock.
class KVStoreTestAccess {
 public:
  static LSMTree& Tree(KVStore& store, Larch::StoreType type) {
    switch (type) {
      case Larch::StoreType::KeyIndex:
        return *store.keyTree;
      case Larch::StoreType::SeqIndex:
        return *store.seqTree;
      default:
        return *store.localTree;
    }
  }
  static std::mutex& CheckpointMutex(KVStore& store) { return store.checkpointMutex; }
};

class KVStoreReadFixture : public ::testing::Test {
 protected:
  static constexpr uint16_t kVBID = 5;

  KVStoreReadFixture() {
    config_.Path = dir_ / "engine";
    config_.FileSystem = DefaultFileSystem();
    config_.GetSeqnoFromMeta = SeqnoFromTestMeta;
    // Values of keys that begin with "s" live in the seq index.
    config_.WriteEncodingHook = [](const Slice& key, const Slice&, const Slice&) {
      return key.starts_with("s") ? 1 : 0;
    };
    config_.HostLogger = std::make_shared<spdlog::logger>(
        "kvstore-read-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    config_.HostLogger->set_level(spdlog::level::debug);
  }
  void SetUp() override {
    wal_ = std::make_unique<WAL>(TestWALConfig(dir_ / "wal", keys_.mgr.get()));
    ASSERT_TRUE(wal_->Open().ok());
  }
  void TearDown() override {
    if (store_ != nullptr) store_->Shutdown(false, nullptr);
  }

  KVStoreConfig StoreConfig() {
    KVStoreConfig::EngineServices services;
    services.kvstoreShutdownWg = &shutdownWg_;
    services.getCoroutineRuntime = coroutineRuntime_;
    services.blockCache = blockCache_;
    return KVStoreConfig(config_, kVBID, 1, std::move(services));
  }
  KVStore& Open() {
    store_ = std::make_shared<KVStore>(StoreConfig(), kVBID, 1);
    EXPECT_TRUE(store_->Open(wal_.get(), std::nullopt).ok());
    return *store_;
  }
  Status Write(Batch& batch) {
    return store_->WriteDocs(wal_.get(), batch.ops(), {}, {}, {}, HistoryMode::Disabled);
  }
  void MustWrite(Batch& batch) { ASSERT_TRUE(Write(batch).ok()); }

  // Before Open: the batch's entries as flushed tables of the three trees,
  // one checkpoint each, the way a bulk-loading flush writes them. Without
  // `withSeqIndex` the seq index gets none of them; with `seqBatch` it gets
  // that batch's entries instead.
  void WriteTables(const Batch& batch, uint64_t highSeqno, bool withSeqIndex = true,
                   const Batch* seqBatch = nullptr) {
    KVStoreConfig c = StoreConfig();
    auto placement = [&c](const Slice& k, const Slice& m, const Slice& v) {
      return c.CallConfigHook(k, m, v) != 0;
    };
    auto marker = [](const Slice&) { return false; };
    auto recordSize = [](const Larch::WriteOperation& op) {
      return 1 + 2 + op.key.size() + 1 + op.meta.size();
    };
    KeyIndexWriteBatchIterator key(batch.ops(), CompareKeys, placement, recordSize, marker, {});
    const std::vector<Larch::WriteOperation> seqOps = !withSeqIndex
                                                          ? std::vector<Larch::WriteOperation>{}
                                                      : seqBatch ? seqBatch->ops()
                                                                 : batch.ops();
    SeqIndexWriteBatchIterator seq(seqOps, SeqnoFromTestMeta, placement, marker, true, {});
    LocalIndexWriteBatchIterator local(batch.ops());
    std::pair<LSMTreeConfig, OperationIterator*> trees[] = {{c.GetKeyTreeConfig(), &key},
                                                            {c.GetSeqTreeConfig(), &seq},
                                                            {c.GetLocalTreeConfig(), &local}};
    KVStoreState state;
    state.SetHighSeqno(highSeqno);
    const std::string meta = state.Encode().ToString();
    for (auto& [tc, it] : trees) {
      LSMTree tree(tc);
      ASSERT_TRUE(tree.Open().ok());
      ASSERT_TRUE(tree.BeginTxn().ok());
      for (it->SeekToFirst(); it->Valid(); it->Next()) {
        ASSERT_TRUE(tree.Add(it->GetOperation(), it->Key(), it->Value()).ok());
      }
      tree.EndTxn();
      ASSERT_TRUE(tree.setMeta(meta, WALOffset{}).ok());
      ASSERT_TRUE(tree.FlushAndCheckpoint(1, TreeSnapshot::Type::Rollback).ok());
      ASSERT_TRUE(tree.Close().ok());
    }
  }

  // Before Open: damages the first data block of each table of `trees`.
  void CorruptTables(std::initializer_list<const char*> trees) {
    for (const char* tree : trees) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(
               std::filesystem::path(config_.Path) / "kvstore-5" / "rev-000000001" / tree)) {
        if (e.path().extension() != ".data") continue;
        std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(e.path()) / 4));
        f.put('\xff');
      }
    }
  }

  TempDir dir_;
  TestKeys keys_;
  std::ostringstream log_;
  std::unique_ptr<WAL> wal_;
  Larch::Config config_;
  WaitGroup shutdownWg_{"kvstoreShutdownWg"};
  // The engine's per-thread runtime, for stores opened after it is set.
  std::function<CoroutineRuntime*()> coroutineRuntime_;
  // The stores' block cache; none when null.
  BlockCache* blockCache_ = nullptr;
  std::shared_ptr<KVStore> store_;
};

}  // namespace larch
