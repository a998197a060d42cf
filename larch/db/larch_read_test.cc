// Reads through the public object on an opened engine: batch reads and
// their routines, the zero-copy forms, prefix scans and the per-snapshot
// figures.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "db/larch.h"
#include "db/larch_config.h"
#include "db/larch_impl.h"
#include "db/larch_test_util.h"
#include "lsm/text_user_stats_test_util.h"
#include "platform/hdcrypto/data_encryption_key.h"
#include "util/coroutine.h"
#include "util/file_test_util.h"

namespace larch {
namespace {

using Op = Larch::WriteOperation;

using LarchReadTest = LarchFixture;

struct Reported {
  Status status;
  std::string key, meta, value;
  uint64_t userData;
  bool inRoutine;
};

std::vector<Reported> GetDocs(Larch& db, uint16_t vbid, const std::vector<std::string>& keys,
                              Status* result = nullptr) {
  OperationsList<Larch::GetOperation> ops;
  for (size_t i = 0; i < keys.size(); ++i) ops.Add({Slice(keys[i]), 100 + i});
  std::vector<Reported> out;
  const Status s = db.GetDocs(
      vbid, ops,
      [&](const Status& st, const Larch::GetOperation& op, const Slice& meta, const Slice& value) {
        out.push_back({st, op.key.ToString(), meta.ToString(), value.ToString(), op.userData,
                       CoroutineRuntime::InRoutine()});
      });
  if (result != nullptr) *result = s;
  return out;
}

TEST_F(LarchReadTest, GetDocsReportsEveryElementOnceInOrderInAPlainLoop) {
  Larch& db = Open();
  Write(0, {{"a", "va"}, {"b", "vb"}, {"c", "vc"}});
  const std::vector<Reported> got = GetDocs(db, 0, {"c", "missing", "a"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].key, "c");
  EXPECT_EQ(got[0].value, "vc");
  EXPECT_EQ(got[0].meta, "3");
  EXPECT_EQ(got[0].userData, 100u);
  EXPECT_EQ(got[1].status.code(), Status::OkDocNotFound);
  EXPECT_EQ(got[1].value, "");
  EXPECT_EQ(got[2].value, "va");
  for (const Reported& r : got) EXPECT_FALSE(r.inRoutine);

  EXPECT_TRUE(GetDocs(db, 0, {}).empty());
  Status missing;
  EXPECT_TRUE(GetDocs(db, 5, {"a"}, &missing).empty());
  EXPECT_EQ(missing.code(), Status::InvalidKVStore);
  EXPECT_EQ(missing.Message(), "KVStore ID:5 is invalid");
}

TEST_F(LarchReadTest, GetDocsOverlapsReadsOnAsManyRoutinesAsElements) {
  config_.IOQueueDepth = 8;
  Larch& db = Open();
  Write(0, {{"a", "va"}, {"b", "vb"}, {"c", "vc"}, {"d", "vd"}, {"e", "ve"}});
  ASSERT_TRUE(db.Sync(true).ok());
  // A fresh thread, so the runtime's kept routines are this call's.
  std::thread reader([&] {
    const std::vector<Reported> got = GetDocs(db, 0, {"a", "b", "c", "d", "e"});
    std::multiset<std::string> values;
    for (const Reported& r : got) {
      EXPECT_TRUE(r.status.ok());
      EXPECT_TRUE(r.inRoutine);
      values.insert(r.value);
    }
    EXPECT_EQ(values, (std::multiset<std::string>{"va", "vb", "vc", "vd", "ve"}));
    EXPECT_EQ(CoroutineRuntime::ForThisThread(config_.MaxCoroutineStackSize).NumKeptRoutines(), 5u);
    // A single element runs without routines.
    const std::vector<Reported> one = GetDocs(db, 0, {"b"});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_FALSE(one[0].inRoutine);
  });
  reader.join();
}

TEST_F(LarchReadTest, GetDocsRethrowsACallbackExceptionAfterTheRoutinesStop) {
  config_.IOQueueDepth = 4;
  Larch& db = Open();
  Write(0, {{"a", "va"}, {"b", "vb"}, {"c", "vc"}});
  OperationsList<Larch::GetOperation> ops({{Slice("a"), 0}, {Slice("b"), 0}, {Slice("c"), 0}});
  int calls = 0;
  EXPECT_THROW(
      db.GetDocs(0, ops,
                 [&](const Status&, const Larch::GetOperation&, const Slice&, const Slice&) {
                   ++calls;
                   throw std::runtime_error("host failure");
                 }),
      std::runtime_error);
  EXPECT_EQ(calls, 1);
  // The engine reads on afterwards.
  EXPECT_EQ(GetDocs(db, 0, {"a", "b", "c"}).size(), 3u);
}

TEST(LarchCoroutineRuntime, EachThreadHasItsOwn) {
  Larch::Config config;
  config.LogLevel = "critical";
  Larch::Impl impl(config);
  CoroutineRuntime* mine = impl.getCoroutineRuntime();
  EXPECT_EQ(impl.getCoroutineRuntime(), mine);
  CoroutineRuntime* other = nullptr;
  std::thread([&] { other = impl.getCoroutineRuntime(); }).join();
  EXPECT_NE(other, mine);
}

TEST_F(LarchReadTest, ZeroCopyReadsPointIntoTheFetchBuffers) {
  Larch& db = Open();
  Write(0, {{"a", "va"}, {"b", std::string(3000, 'b')}});
  std::string localValue = "local";
  Op local;
  local.type = Op::LocalUpsert;
  local.key = "_local";
  local.value = localValue;
  ASSERT_TRUE(db.WriteDocs(0, {local}, 1).ok());
  Larch::FetchBuffer index, seq;
  Slice meta, value;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(db.Get(0, "b", index, seq, meta, value).ok());
    EXPECT_EQ(value.ToString(), std::string(3000, 'b'));
    EXPECT_EQ(meta.ToString(), "2");
    ASSERT_TRUE(db.Get(0, "a", index, seq, meta, value).ok());
    EXPECT_EQ(value.ToString(), "va");
  }
  Slice before("untouched");
  EXPECT_EQ(db.Get(0, "zz", index, seq, meta, before).code(), Status::OkDocNotFound);
  EXPECT_EQ(before.ToString(), "untouched");
  EXPECT_EQ(db.Get(3, "a", index, seq, meta, value).code(), Status::InvalidKVStore);
  ASSERT_TRUE(db.GetLocal(0, "_local", index, value).ok());
  EXPECT_EQ(value.ToString(), "local");
}

TEST_F(LarchReadTest, StringReadsOfAMissingKeyLeaveTheCallersStrings) {
  Larch& db = Open();
  Write(0, {{"a", "va"}});
  Op local;
  local.type = Op::LocalUpsert;
  local.key = "_local";
  local.value = "lv";
  ASSERT_TRUE(db.WriteDocs(0, {local}, 1).ok());

  std::string meta = "old meta", value = "old value";
  EXPECT_EQ(db.Get(0, "zz", meta, value).code(), Status::OkDocNotFound);
  EXPECT_EQ(meta, "old meta");
  EXPECT_EQ(value, "old value");
  EXPECT_EQ(db.Get(3, "a", meta, value).code(), Status::InvalidKVStore);
  EXPECT_EQ(meta, "old meta");
  EXPECT_EQ(value, "old value");
  ASSERT_EQ(db.Get(0, "a", meta, value).code(), Status::OK);
  EXPECT_EQ(meta, "1");
  EXPECT_EQ(value, "va");

  std::string localValue = "old local";
  EXPECT_EQ(db.GetLocal(0, "_missing", localValue).code(), Status::OkDocNotFound);
  EXPECT_EQ(localValue, "old local");
  std::unique_ptr<Larch::Snapshot> snap;
  ASSERT_TRUE(db.GetSnapshot(0, snap).ok());
  EXPECT_EQ(db.GetLocal(*snap, "_missing", localValue).code(), Status::OkDocNotFound);
  EXPECT_EQ(localValue, "old local");
  ASSERT_EQ(db.GetLocal(*snap, "_local", localValue).code(), Status::OK);
  EXPECT_EQ(localValue, "lv");
}

TEST_F(LarchReadTest, PrefixScansNeedKeyPrefixMode) {
  {
    Larch& db = Open();
    Write(0, {{"abcd1", "v"}});
    std::unique_ptr<Larch::Snapshot> snap;
    ASSERT_TRUE(db.GetSnapshot(0, snap).ok());
    Larch::FetchBuffer buffer;
    const Status s =
        db.GetKeysByPrefix(*snap, "abcd", buffer, [](const Slice&, const Slice&) { return false; });
    EXPECT_EQ(s.code(), Status::Invalid);
    EXPECT_EQ(s.Message(), "GetByPrefix API can only invoked in the keyprefix mode");
  }
  db_.reset();
  TempDir other;
  config_.Path = other / "engine";
  config_.EnableKeyPrefixMode = true;
  config_.KeyPrefixSize = 4;
  config_.EnableUpdateStatusForSet = false;
  Larch& db = Open();
  Write(0, {{"abcd1", "v1"}, {"abcd2", "v2"}, {"abce1", "v3"}});
  std::unique_ptr<Larch::Snapshot> snap;
  ASSERT_TRUE(db.GetSnapshot(0, snap).ok());
  Larch::FetchBuffer buffer;
  std::vector<std::string> metas;
  ASSERT_TRUE(db.GetKeysByPrefix(*snap, "abcd", buffer, [&](const Slice&, const Slice& meta) {
                  metas.push_back(meta.ToString());
                  return false;
                }).ok());
  EXPECT_EQ(metas, (std::vector<std::string>{"1", "2"}));
  const Status s =
      db.GetKeysByPrefix(*snap, "abc", buffer, [](const Slice&, const Slice&) { return false; });
  EXPECT_EQ(s.Message(), "Expected key prefix len:4, got 3");
}

TEST_F(LarchReadTest, UserStatsOfASnapshotAreACopy) {
  config_.MakeUserStats = [] { return std::make_unique<TextUserStats>(); };
  Larch& db = Open();
  Write(0, {{"a", "va"}});
  TextUserStats update("counted;");
  Op op;
  op.type = Op::UserStats;
  op.userStats = &update;
  ASSERT_TRUE(db.WriteDocs(0, {op}, 1).ok());
  std::unique_ptr<UserStats> stats = db.GetKVStoreUserStats(0);
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->Serialize(), "counted;");
  ASSERT_TRUE(db.Sync(true).ok());
  std::unique_ptr<Larch::Snapshot> snap;
  ASSERT_TRUE(db.GetSnapshot(0, snap).ok());
  std::unique_ptr<UserStats> a = db.GetKVStoreUserStats(*snap);
  std::unique_ptr<UserStats> b = db.GetKVStoreUserStats(*snap);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->Serialize(), "counted;");
  EXPECT_EQ(db.GetKVStoreUserStats(4), nullptr);
}

TEST_F(LarchReadTest, NoUserStatsWithoutAFactory) {
  Larch& db = Open();
  Write(0, {{"a", "va"}});
  EXPECT_EQ(db.GetKVStoreUserStats(0), nullptr);
}

TEST_F(LarchReadTest, AnOldSnapshotCostsTheTablesItKeepsAlive) {
  Larch& db = Open();
  std::map<std::string, std::string> docs;
  for (int i = 0; i < 200; ++i) docs["k" + std::to_string(i)] = std::string(200, 'x');
  Write(0, docs);
  ASSERT_TRUE(db.Sync(true).ok());
  std::unique_ptr<Larch::Snapshot> old;
  ASSERT_TRUE(db.GetSnapshot(0, old).ok());
  EXPECT_EQ(db.GetDiskSizeOverhead(*old), 0u);
  Write(0, docs, 201);
  ASSERT_TRUE(db.Sync(true).ok());
  ASSERT_TRUE(db.CompactKVStore(0, Larch::StoreType::All, {}, {}).ok());
  EXPECT_GT(db.GetDiskSizeOverhead(*old), 0u);
  std::unique_ptr<Larch::Snapshot> now;
  ASSERT_TRUE(db.GetSnapshot(0, now).ok());
  EXPECT_EQ(db.GetDiskSizeOverhead(*now), 0u);
}

TEST_F(LarchReadTest, NewTablesUseTheCurrentEncryptionKey) {
  Larch& db = Open();
  Write(0, {{"a", "va"}});
  ASSERT_TRUE(db.Sync(true).ok());
  std::unique_ptr<Larch::Snapshot> plain;
  ASSERT_TRUE(db.GetSnapshot(0, plain).ok());
  EXPECT_EQ(db.GetKVStoreEncryptionKeyIDs(*plain).count("secret-1"), 0u);
  db.SetCurrentEncryptionKey(hd::crypto::DataEncryptionKey(
      "secret-1", hd::crypto::Cipher::AES_256_GCM, std::string(32, 'k')));
  Write(0, {{"b", "vb"}}, 2);
  ASSERT_TRUE(db.Sync(true).ok());
  std::unique_ptr<Larch::Snapshot> snap;
  ASSERT_TRUE(db.GetSnapshot(0, snap).ok());
  EXPECT_EQ(db.GetKVStoreEncryptionKeyIDs(*snap).count("secret-1"), 1u);
  std::string meta, value;
  ASSERT_TRUE(db.Get(0, "b", meta, value).ok());
  EXPECT_EQ(value, "vb");
  db.SetCurrentEncryptionKey(hd::crypto::DataEncryptionKey());
}

TEST_F(LarchReadTest, BlockSizesChangeWhileTablesAreWritten) {
  Larch& db = Open();
  std::atomic<bool> done{false};
  std::thread tuner([&] {
    for (uint64_t i = 0; !done.load(); ++i) {
      const uint64_t size = (i % 2 == 0) ? 8192 : 4096;
      db.SetKeyTreeDataBlockSize(size);
      db.SetSeqTreeDataBlockSize(size);
      db.SetSeqTreeValueBlockSize(2 * size);
      db.SetKeyTreeIndexBlockSize(size);
      db.SetSeqTreeIndexBlockSize(size);
      std::this_thread::yield();
    }
  });
  uint64_t seqno = 1;
  for (int round = 0; round < 6; ++round) {
    std::map<std::string, std::string> docs;
    for (int i = 0; i < 200; ++i) docs["k" + std::to_string(round * 200 + i)] = "value";
    Write(0, docs, seqno);
    seqno += docs.size();
    ASSERT_TRUE(db.Sync(true).ok());
  }
  done = true;
  tuner.join();
  std::string meta, value;
  ASSERT_TRUE(db.Get(0, "k1199", meta, value).ok());
  EXPECT_EQ(value, "value");
}

TEST(LarchReopen, OpenAfterCloseWrapsTheFileSystemOnce) {
  TempDir dir;
  Larch::Config config;
  config.Path = dir / "engine";
  config.LogLevel = "critical";
  config.EnableFileHistograms = true;
  config.NumFileHistogramShards = 3;
  config.GetSeqnoFromMeta = [](const Slice& meta) { return std::stoull(meta.ToString()); };
  Larch::Impl impl(config);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(impl.Open().ok()) << round;
    EXPECT_EQ(impl.Stats().GetFileShards().size(), 3u);
    impl.Close();
  }
}

// Writes (type, key, value) with seqnos from 1, into `vbid` as one batch or
// one batch each; the update statuses' existed flags come back.
std::vector<bool> WriteOps(Larch& db, uint16_t vbid,
                           const std::vector<std::tuple<Op::Type, std::string, std::string>>& docs,
                           bool oneBatch) {
  std::vector<std::string> metas;
  for (size_t i = 0; i < docs.size(); ++i) metas.push_back(std::to_string(i + 1));
  std::vector<Op> ops(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    ops[i].type = std::get<0>(docs[i]);
    ops[i].key = std::get<1>(docs[i]);
    ops[i].meta = metas[i];
    ops[i].value = std::get<2>(docs[i]);
  }
  std::vector<bool> existed;
  auto cb = [&existed](const Op&, bool found, Slice) { existed.push_back(found); };
  if (oneBatch) {
    EXPECT_TRUE(db.WriteDocs(vbid, ops, 1, cb).ok());
  } else {
    for (const Op& op : ops) EXPECT_TRUE(db.WriteDocs(vbid, {op}, 1, cb).ok());
  }
  return existed;
}

std::vector<std::string> SeqOrder(Larch& db, uint16_t vbid) {
  std::vector<std::string> out;
  std::unique_ptr<Larch::SeqIterator> it = db.NewSeqIterator(vbid);
  it->Seek(0, UINT64_MAX);
  for (; it->Valid(); it->Next()) {
    Slice key, meta, value;
    uint64_t seqno = 0;
    it->GetRecord(key, meta, value, seqno);
    out.push_back(fmt::format("{}@{}={}", key.ToString(), seqno, value.ToString()));
  }
  EXPECT_TRUE(it->GetStatus().ok());
  return out;
}

TEST_F(LarchReadTest, KeysRepeatedInOneBatchEndAsTheSameWritesInSeparateBatches) {
  const std::vector<std::tuple<Op::Type, std::string, std::string>> docs = {
      {Op::Upsert, "a", "a1"},      {Op::Delete, "a", ""},        {Op::Delete, "b", ""},
      {Op::Upsert, "b", "b4"},      {Op::Upsert, "c", "c5"},      {Op::Upsert, "c", "c6"},
      {Op::Upsert, "dup", "first"}, {Op::Upsert, "dup", "second"}};
  const std::vector<std::string> want = {"b@4=b4", "c@6=c6", "dup@8=second"};
  Larch& db = Open();
  EXPECT_EQ(WriteOps(db, 1, docs, true), WriteOps(db, 2, docs, false));
  auto sameAsTwin = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(SeqOrder(*db_, 1), want);
    EXPECT_EQ(SeqOrder(*db_, 2), want);
    auto [one, s1] = db_->GetKVStoreStats(1);
    auto [twin, s2] = db_->GetKVStoreStats(2);
    ASSERT_TRUE(s1.ok() && s2.ok());
    EXPECT_EQ(one.ItemCount, twin.ItemCount);
    EXPECT_EQ(one.TotalItemCount, twin.TotalItemCount);
    EXPECT_EQ(one.NSets, twin.NSets);
    EXPECT_EQ(one.NDeletes, twin.NDeletes);
  };
  sameAsTwin("in the write cache");
  ASSERT_TRUE(db.Sync(true).ok());
  sameAsTwin("flushed");
  for (uint16_t vbid : {1, 2}) {
    ASSERT_TRUE(db.CompactKVStore(vbid, Larch::StoreType::All, {}).ok());
  }
  sameAsTwin("compacted");
  db.Close();
  Open();
  sameAsTwin("reopened");
}

}  // namespace
}  // namespace larch
