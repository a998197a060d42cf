#include "kvstore/seq_iterator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "kvstore/kvstore_test_util.h"

namespace larch {
namespace {

using Op = Larch::WriteOperation;

struct Item {
  std::string key;
  uint64_t seqno;
  std::string value;
  bool operator==(const Item&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Item& d) {
  return os << d.key << "@" << d.seqno << "=" << d.value;
}

std::vector<Item> Rest(Larch::SeqIterator& it) {
  std::vector<Item> out;
  for (; it.Valid(); it.Next()) {
    Slice key, meta, value;
    uint64_t seqno = 0;
    it.GetRecord(key, meta, value, seqno);
    EXPECT_EQ(SeqnoFromTestMeta(meta), seqno);
    out.push_back({key.ToString(), seqno, value.ToString()});
  }
  return out;
}

class SeqIteratorTest : public KVStoreReadFixture {
 protected:
  // Seqnos 3 to 8 in tables; then k06 rewritten at 9, k08 deleted at 10,
  // and two new documents. Values of "s" keys live in the seq index.
  void SetUpDocs() {
    Batch tables;
    for (uint64_t n = 3; n <= 8; ++n) tables.Add(Op::Upsert, fmt::format("k{:02}", n), n, "v");
    WriteTables(tables, 8);
    Open();
    Batch memtable;
    memtable.Add(Op::Upsert, "k06", 9, "v9")
        .Add(Op::Delete, "k08", 10)
        .Add(Op::Upsert, "k11", 11, "v11")
        .Add(Op::Upsert, "s12", 12, "v12");
    MustWrite(memtable);
  }
};

TEST_F(SeqIteratorTest, YieldsTheNewestVersionsOfARangeInSeqnoOrder) {
  config_.EnableUpdateStatusForSet = false;
  SetUpDocs();
  std::unique_ptr<BySeqIterator> it = store_->NewSeqIterator(store_->GetSnapshot());
  EXPECT_FALSE(it->Valid());
  EXPECT_TRUE(it->GetStatus().ok());

  struct Case {
    uint64_t start, end;
    std::vector<Item> want;
  } cases[] = {
      {5, 10, {{"k05", 5, "v"}, {"k07", 7, "v"}, {"k06", 9, "v9"}}},
      {0,
       100,
       {{"k03", 3, "v"},
        {"k04", 4, "v"},
        {"k05", 5, "v"},
        {"k07", 7, "v"},
        {"k06", 9, "v9"},
        {"k11", 11, "v11"},
        {"s12", 12, "v12"}}},
      {11, 10, {}},
      {13, 20, {}},
      {12, 12, {{"s12", 12, "v12"}}},
  };
  for (const Case& c : cases) {
    it->Seek(c.start, c.end);
    EXPECT_EQ(Rest(*it), c.want) << c.start << ".." << c.end;
    EXPECT_TRUE(it->GetStatus().ok());
    it->Next();
    EXPECT_FALSE(it->Valid());
  }
  // The stale k06@6 and the deleted k08 are not counted as disagreements.
  EXPECT_EQ(it->GetSkippedItems(), 0u);

  // Flushed, the same range reads the same.
  ASSERT_TRUE(store_->Flush(wal_.get(), KVStore::FlushMode::Normal, BlockingMode::Blocking).ok());
  std::unique_ptr<BySeqIterator> flushed = store_->NewSeqIterator(store_->GetSnapshot());
  EXPECT_EQ(flushed->Seek(5, 10, 1).code(), Status::OK);
  EXPECT_EQ(Rest(*flushed), cases[0].want);
}

// The key-index lookups that tell the current versions are the iterator's
// reads, not document reads.
TEST_F(SeqIteratorTest, ItsKeyIndexLookupsCountAsIteratorReads) {
  config_.EnableUpdateStatusForSet = false;
  SetUpDocs();
  const KVStoreStats before = store_->GetStats();
  std::unique_ptr<BySeqIterator> it = store_->NewSeqIterator(store_->GetSnapshot());
  it->Seek(0, 100);
  EXPECT_EQ(Rest(*it).size(), 7u);
  const KVStoreStats after = store_->GetStats();
  EXPECT_GT(after.keyStats.IterateReader.NReadBytes, before.keyStats.IterateReader.NReadBytes);
  EXPECT_EQ(after.keyStats.Reader.NReadBytes, before.keyStats.Reader.NReadBytes);
  EXPECT_EQ(after.NReadBytesGet, before.NReadBytesGet);
}

TEST_F(SeqIteratorTest, KeysRepeatedInOneBatchEndAsInSeparateBatches) {
  // Values of "s" keys live in the seq index, where the iterator trusts
  // every record that no stale-version entry retired.
  struct Case {
    const char* name;
    Batch batch;
    std::vector<bool> existed;
  };
  std::vector<Case> cases;
  cases.push_back({"twice", {}, {false, true}});
  cases.back().batch.Add(Op::Upsert, "sdup", 1, "first").Add(Op::Upsert, "sdup", 2, "second");
  cases.push_back({"deletes between", {}, {false, true, false, false, false, true}});
  cases.back()
      .batch.Add(Op::Upsert, "sa", 3, "a3")
      .Add(Op::Delete, "sa", 4)
      .Add(Op::Delete, "sb", 5)
      .Add(Op::Upsert, "sb", 6, "b6")
      .Add(Op::Upsert, "sc", 7, "c7")
      .Add(Op::Upsert, "sc", 8, "c8");
  cases.push_back({"apart", {}, {false, false, true, true}});
  cases.back()
      .batch.Add(Op::Upsert, "sx", 9, "x9")
      .Add(Op::Upsert, "sy", 10, "y10")
      .Add(Op::Upsert, "sx", 11, "x11")
      .Add(Op::Upsert, "sdup", 12, "third");
  // Seqnos may repeat within a batch: a version whose seq-index entry a
  // later write took over is not marked stale.
  cases.push_back({"same seqno", {}, {false, true}});
  cases.back().batch.Add(Op::Upsert, "sk", 13, "old").Add(Op::Upsert, "sk", 13, "new");
  cases.push_back({"seqno taken by another key", {}, {false, false, true}});
  cases.back()
      .batch.Add(Op::Upsert, "sm", 14, "m14")
      .Add(Op::Upsert, "sn", 14, "n14")
      .Add(Op::Upsert, "sm", 15, "m15");
  const std::vector<Item> wantLive = {{"sb", 6, "b6"},   {"sc", 8, "c8"},       {"sy", 10, "y10"},
                                      {"sx", 11, "x11"}, {"sdup", 12, "third"}, {"sk", 13, "new"},
                                      {"sn", 14, "n14"}, {"sm", 15, "m15"}};
  for (bool memoryOptimised : {false, true}) {
    SCOPED_TRACE(memoryOptimised ? "memory-optimised" : "memtables");
    // A batch loaded straight into tables gives its deletes seq-index
    // entries of their own.
    std::vector<Item> want = wantLive;
    if (memoryOptimised) want.insert(want.begin(), {{"sa", 4, ""}, {"sb", 5, ""}});
    std::filesystem::remove_all(config_.Path);
    Open();
    int64_t docs = 0;
    for (Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<bool> existed;
      auto cb = [&](const Op& op, bool found, Slice) {
        existed.push_back(found);
        if (op.type == Op::Delete && found) --docs;
        if (op.type != Op::Delete && !found) ++docs;
      };
      ASSERT_TRUE(store_
                      ->WriteDocs(wal_.get(), c.batch.ops(), cb, {}, {}, HistoryMode::Disabled,
                                  memoryOptimised)
                      .ok());
      EXPECT_EQ(existed, c.existed);
    }
    // What the host counts from the update statuses is what is there.
    EXPECT_EQ(docs, static_cast<int64_t>(wantLive.size()));
    auto seqOrder = [&] {
      std::unique_ptr<BySeqIterator> it = store_->NewSeqIterator(store_->GetSnapshot());
      it->Seek(0, 100);
      return Rest(*it);
    };
    EXPECT_EQ(seqOrder(), want);
    ASSERT_TRUE(
        store_->Flush(wal_.get(), KVStore::FlushMode::Persistent, BlockingMode::Blocking).ok());
    store_->UpdateSnapshot();
    EXPECT_EQ(seqOrder(), want);
    // Garbage collection keeps the live versions only.
    ASSERT_TRUE(store_->Compact(Larch::StoreType::All, {}).ok());
    store_->UpdateSnapshot();
    EXPECT_EQ(seqOrder(), want);
    LSMTreeStats seqStats;
    KVStoreTestAccess::Tree(*store_, Larch::StoreType::SeqIndex).GetStats(seqStats);
    EXPECT_EQ(seqStats.ItemCount, want.size());
    store_->Shutdown(false, nullptr);
    Open();
    EXPECT_EQ(seqOrder(), want);
    store_->Shutdown(false, nullptr);
    store_.reset();
  }
}

TEST_F(SeqIteratorTest, UpdateStatusForSetTrustsValuesInTheSeqIndex) {
  // The seq index holds "sx" with its value; the key index never saw it.
  Batch keys, seqs;
  keys.Add(Op::Upsert, "a", 1, "va");
  seqs.Add(Op::Upsert, "a", 1, "va").Add(Op::Upsert, "sx", 2, "vsx");
  for (bool updateStatus : {true, false}) {
    SCOPED_TRACE(updateStatus);
    config_.EnableUpdateStatusForSet = updateStatus;
    std::filesystem::remove_all(config_.Path);
    WriteTables(keys, 2, true, &seqs);
    Open();
    std::unique_ptr<BySeqIterator> it = store_->NewSeqIterator(store_->GetSnapshot());
    it->Seek(0, 10);
    std::vector<Item> want = {{"a", 1, "va"}};
    if (updateStatus) want.push_back({"sx", 2, "vsx"});
    EXPECT_EQ(Rest(*it), want);
    it.reset();
    store_->Shutdown(false, nullptr);
    store_.reset();
  }
}

TEST_F(SeqIteratorTest, ADeleteIsYieldedOnlyWithUpdateStatusForSet) {
  // A bulk-loaded delete has its seq-index entry, with an empty value.
  Batch batch;
  batch.Add(Op::Upsert, "a", 1, "va").Add(Op::Delete, "b", 2);
  for (bool updateStatus : {true, false}) {
    SCOPED_TRACE(updateStatus);
    config_.EnableUpdateStatusForSet = updateStatus;
    std::filesystem::remove_all(config_.Path);
    WriteTables(batch, 2);
    Open();
    std::unique_ptr<BySeqIterator> it = store_->NewSeqIterator(store_->GetSnapshot());
    it->Seek(1, 2);
    std::vector<Item> want = {{"a", 1, "va"}};
    if (updateStatus) want.push_back({"b", 2, ""});
    EXPECT_EQ(Rest(*it), want);
    EXPECT_EQ(it->GetSkippedItems(), 0u);
    it.reset();
    store_->Shutdown(false, nullptr);
    store_.reset();
  }
}

TEST_F(SeqIteratorTest, AnOlderKeyIndexVersionIsSkippedCountedAndLogged) {
  config_.EnableUpdateStatusForSet = false;
  Batch keys, seqs;
  keys.Add(Op::Upsert, "a", 1, "va").Add(Op::Upsert, "b", 2, "vb");
  seqs.Add(Op::Upsert, "a", 3, "va3").Add(Op::Upsert, "b", 2, "vb");
  WriteTables(keys, 3, true, &seqs);
  Open();
  std::unique_ptr<BySeqIterator> it = store_->NewSeqIterator(store_->GetSnapshot());
  const std::string self = fmt::format("{:p}", static_cast<const void*>(it.get()));
  it->Seek(0, 10);
  EXPECT_EQ(Rest(*it), (std::vector<Item>{{"b", 2, "vb"}}));
  EXPECT_EQ(it->GetSkippedItems(), 1u);
  it.reset();
  EXPECT_NE(log_.str().find(self + " Seqno iterator skipped 1 items due to indexSeqno < seqno"),
            std::string::npos)
      << log_.str();
}

TEST_F(SeqIteratorTest, ASeekToTheCurrentSeqnoResumes) {
  config_.EnableUpdateStatusForSet = false;
  SetUpDocs();
  std::unique_ptr<BySeqIterator> it = store_->NewSeqIterator(store_->GetSnapshot());
  const std::string self = fmt::format("{:p}", static_cast<const void*>(it.get()));
  it->Seek(3, 10);
  it->Next();
  Slice key, meta, value;
  uint64_t seqno = 0;
  it->GetRecord(key, meta, value, seqno);
  ASSERT_EQ(seqno, 4u);
  // A resume keeps the position and does not compare the new end.
  EXPECT_TRUE(it->Seek(4, 3, 0).ok());
  ASSERT_TRUE(it->Valid());
  it->GetRecord(key, meta, value, seqno);
  EXPECT_EQ(seqno, 4u);
  // Another mode restarts.
  it->Seek(4, 5, 1);
  EXPECT_EQ(Rest(*it), (std::vector<Item>{{"k04", 4, "v"}, {"k05", 5, "v"}}));
  it.reset();

  const std::string log = log_.str();
  const std::vector<std::string> lines = {
      self + " Starting seqno iterator (3=>10) with seqno 3 and mode 0",
      self + " Resuming seqno iterator (3=>10) current seqno 4, new range (4=>3), mode (0=>0)",
      self + " Restarting seqno iterator (4=>5, currSeqno:4) with seqno 4 restarts:2 mode (0=>1)",
      self + " Ending seqno iterator (4=>5) with seqno 0 restarted 2 times",
  };
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
}

TEST_F(SeqIteratorTest, ATableReadErrorStaysInTheStatus) {
  Batch tables;
  for (int i = 0; i < 200; ++i) {
    tables.Add(Op::Upsert, fmt::format("s{:03}", i), i + 1, std::string(100, 'v'));
  }
  WriteTables(tables, 200);
  CorruptTables({"seqIndex"});
  Open();
  std::unique_ptr<BySeqIterator> it = store_->NewSeqIterator(store_->GetSnapshot());
  EXPECT_TRUE(it->Seek(0, 1000, 0).ok());
  size_t items = 0;
  for (; it->Valid(); it->Next()) ++items;
  EXPECT_LT(items, 200u);
  EXPECT_GT(it->GetStatus().code(), Status::OkDocNotFound);
  it->Next();
  EXPECT_FALSE(it->Valid());
}

TEST_F(SeqIteratorTest, TheIteratorKeepsItsStoreAndCountsItsMemory) {
  SetUpDocs();
  std::unique_ptr<BySeqIterator> it = store_->NewSeqIterator(store_->GetSnapshot());
  EXPECT_EQ(store_->GetIteratorMemUsed(), sizeof(BySeqIterator));
  std::weak_ptr<KVStore> weak = store_;
  store_->Shutdown(false, nullptr);
  store_.reset();
  it->Seek(11, 12);
  EXPECT_EQ(Rest(*it), (std::vector<Item>{{"k11", 11, "v11"}, {"s12", 12, "v12"}}));
  it.reset();
  EXPECT_TRUE(weak.expired());

  KVStore unshared(StoreConfig(), kVBID, 1);
  EXPECT_THROW(unshared.NewSeqIterator(nullptr), std::bad_weak_ptr);
}

}  // namespace
}  // namespace larch
