#include "kvstore/key_iterator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kvstore/kvstore_test_util.h"

namespace larch {
namespace {

using Op = Larch::WriteOperation;

struct Doc {
  std::string key;
  uint64_t seqno;
  std::string value;
  bool operator==(const Doc&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Doc& d) {
  return os << d.key << "@" << d.seqno << "=" << d.value;
}

// The documents from the iterator's position on, with their values.
std::vector<Doc> Rest(Larch::KeyIterator& it) {
  std::vector<Doc> out;
  for (; it.Valid(); it.Next()) {
    Slice value;
    EXPECT_TRUE(it.GetValue(value).ok());
    EXPECT_EQ(SeqnoFromTestMeta(it.GetMeta()), it.GetSeqno());
    out.push_back({it.GetKey().ToString(), it.GetSeqno(), value.ToString()});
  }
  return out;
}

class KeyIteratorTest : public KVStoreReadFixture {
 protected:
  // "a", "b" and "sy" in tables; "c", "sz" and a new "b" in the memtable;
  // "d" written and deleted. Values of "s" keys live in the seq index.
  void SetUpDocs() {
    Batch tables;
    tables.Add(Op::Upsert, "a", 1, "va")
        .Add(Op::Upsert, "b", 2, "vb")
        .Add(Op::Upsert, "d", 3, "vd")
        .Add(Op::Upsert, "sy", 4, "vsy");
    WriteTables(tables, 4);
    Open();
    Batch memtable;
    memtable.Add(Op::Upsert, "b", 5, "vb2")
        .Add(Op::Upsert, "c", 6, "vc")
        .Add(Op::Delete, "d", 7)
        .Add(Op::Upsert, "sz", 8, "vsz");
    MustWrite(memtable);
  }
  const std::vector<Doc> kAll = {
      {"a", 1, "va"}, {"b", 5, "vb2"}, {"c", 6, "vc"}, {"sy", 4, "vsy"}, {"sz", 8, "vsz"}};
};

TEST_F(KeyIteratorTest, WalksTheDocumentsInKeyOrder) {
  SetUpDocs();
  std::unique_ptr<ByKeyIterator> it = store_->NewKeyIterator(store_->GetSnapshot());
  EXPECT_FALSE(it->Valid());
  EXPECT_EQ(it->GetStatus().code(), Status::Invalid);
  EXPECT_EQ(it->GetStatus().Message(), "Invalid key iterator");

  it->Seek("");
  EXPECT_EQ(Rest(*it), kAll);
  EXPECT_TRUE(it->GetStatus().ok());
  it->Next();
  EXPECT_FALSE(it->Valid());

  ASSERT_TRUE(store_->Flush(wal_.get(), KVStore::FlushMode::Normal, BlockingMode::Blocking).ok());
  std::unique_ptr<ByKeyIterator> flushed = store_->NewKeyIterator(store_->GetSnapshot());
  flushed->Seek("");
  EXPECT_EQ(Rest(*flushed), kAll);

  struct Case {
    std::string start;
    size_t firstIndex;
  } cases[] = {{"a", 0}, {"aa", 1}, {"d", 3}, {"sz", 4}, {"t", 5}};
  for (const Case& c : cases) {
    it->Seek(c.start);
    EXPECT_EQ(Rest(*it), std::vector<Doc>(kAll.begin() + c.firstIndex, kAll.end())) << c.start;
    EXPECT_TRUE(it->GetStatus().ok());
  }
}

TEST_F(KeyIteratorTest, AnEmptyStoreIsExhaustedAtOnce) {
  Open();
  std::unique_ptr<ByKeyIterator> it = store_->NewKeyIterator(store_->GetSnapshot());
  it->Seek("");
  EXPECT_FALSE(it->Valid());
  EXPECT_TRUE(it->GetStatus().ok());
}

TEST_F(KeyIteratorTest, LaterWritesAreNeverSeen) {
  SetUpDocs();
  std::unique_ptr<ByKeyIterator> it = store_->NewKeyIterator(store_->GetSnapshot());
  it->Seek("");
  Batch later;
  later.Add(Op::Upsert, "a", 9, "va2").Add(Op::Delete, "c", 10).Add(Op::Upsert, "bb", 11, "new");
  MustWrite(later);
  EXPECT_EQ(Rest(*it), kAll);
  it->Seek("b");
  EXPECT_EQ(Rest(*it), std::vector<Doc>(kAll.begin() + 1, kAll.end()));

  std::unique_ptr<ByKeyIterator> now = store_->NewKeyIterator(store_->GetSnapshot());
  now->Seek("");
  EXPECT_EQ(Rest(*now), (std::vector<Doc>{{"a", 9, "va2"},
                                          {"b", 5, "vb2"},
                                          {"bb", 11, "new"},
                                          {"sy", 4, "vsy"},
                                          {"sz", 8, "vsz"}}));
}

TEST_F(KeyIteratorTest, SeekToTheCurrentKeyResumes) {
  SetUpDocs();
  std::unique_ptr<ByKeyIterator> it = store_->NewKeyIterator(store_->GetSnapshot());
  const std::string self = fmt::format("{:p}", static_cast<const void*>(it.get()));
  it->Seek("");
  it->Next();
  ASSERT_EQ(it->GetKey().ToString(), "b");
  // A write between the steps does not reach a resumed iterator either.
  Batch later;
  later.Add(Op::Upsert, "b", 9, "vb3");
  MustWrite(later);
  const std::string current = it->GetKey().ToString();
  it->Seek(current);
  EXPECT_EQ(Rest(*it), std::vector<Doc>(kAll.begin() + 1, kAll.end()));
  it->Seek("c");
  it.reset();
  store_->Shutdown(false, nullptr);

  const std::string log = log_.str();
  const std::vector<std::string> lines = {
      self + " Starting key iterator.",
      self + " Resuming key iterator.",
      self + " Restarting key iterator. restarts:2",
      self + " Ending key iterator. restarted:2",
  };
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  EXPECT_EQ(log.find("Restarting key iterator. restarts:1"), std::string::npos);
}

TEST_F(KeyIteratorTest, AValueMissingFromTheSeqIndexIsCorruption) {
  Batch tables;
  tables.Add(Op::Upsert, "a", 1, "va").Add(Op::Upsert, "s", 2, "vs");
  WriteTables(tables, 2, /*withSeqIndex=*/false);
  Open();
  std::unique_ptr<ByKeyIterator> it = store_->NewKeyIterator(store_->GetSnapshot());
  it->Seek("");
  Slice value;
  EXPECT_TRUE(it->GetValue(value).ok());
  EXPECT_EQ(value.ToString(), "va");
  it->Next();
  const Status s = it->GetValue(value);
  EXPECT_EQ(s.code(), Status::Corruption);
  EXPECT_EQ(s.Message(), "ByKeyIterator::GetValue seqno:2 not found in seqIndex");
  // The iterator stays where it is.
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->GetKey().ToString(), "s");
  EXPECT_EQ(it->GetMeta().ToString(), Meta(2));
}

TEST_F(KeyIteratorTest, ATableReadErrorFailsTheIterator) {
  Batch tables;
  for (int i = 0; i < 50; ++i) {
    tables.Add(Op::Upsert, fmt::format("k{:03}", i), i + 1, std::string(100, 'v'));
  }
  WriteTables(tables, 50);
  CorruptTables({"keyIndex"});
  Open();
  std::unique_ptr<ByKeyIterator> it = store_->NewKeyIterator(store_->GetSnapshot());
  it->Seek("");
  EXPECT_FALSE(it->Valid());
  EXPECT_GT(it->GetStatus().code(), Status::OkDocNotFound);
  it->Next();
  EXPECT_FALSE(it->Valid());
  EXPECT_GT(it->GetStatus().code(), Status::OkDocNotFound);
}

TEST_F(KeyIteratorTest, TheIteratorOutlivesItsStore) {
  SetUpDocs();
  std::unique_ptr<ByKeyIterator> it = store_->NewKeyIterator(store_->GetSnapshot());
  EXPECT_EQ(store_->GetIteratorMemUsed(), sizeof(ByKeyIterator));
  EXPECT_EQ(store_->GetStats().IteratorMemUsed, sizeof(ByKeyIterator));
  std::weak_ptr<KVStore> weak = store_;
  store_->Shutdown(false, nullptr);
  store_.reset();
  ASSERT_FALSE(weak.expired());
  it->Seek("");
  EXPECT_EQ(Rest(*it), kAll);
  {
    std::shared_ptr<KVStore> store = weak.lock();
    it.reset();
    EXPECT_EQ(store->GetIteratorMemUsed(), 0u);
  }
  EXPECT_TRUE(weak.expired());
}

TEST_F(KeyIteratorTest, NeedsASharedStore) {
  KVStore unshared(StoreConfig(), kVBID, 1);
  EXPECT_THROW(unshared.NewKeyIterator(nullptr), std::bad_weak_ptr);
}

// Readers see whole batches while a writer commits: every batch rewrites
// all keys with the batch number as value.
TEST_F(KeyIteratorTest, ReadersSeeWholeBatchesDuringWrites) {
  Open();
  constexpr int kKeys = 20;
  constexpr int kBatches = 60;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    uint64_t seqno = 0;
    for (int b = 1; b <= kBatches; ++b) {
      Batch batch;
      for (int k = 0; k < kKeys; ++k) {
        batch.Add(Op::Upsert, fmt::format("{}k{:02}", k % 2 == 0 ? "s" : "", k), ++seqno,
                  std::to_string(b));
      }
      EXPECT_TRUE(Write(batch).ok());
    }
    done = true;
  });
  int consistent = 0;
  // One more read after the last batch.
  for (bool last = false; !last;) {
    last = done.load();
    const std::shared_ptr<KVStoreSnapshot> snap = store_->GetSnapshot();
    std::unique_ptr<ByKeyIterator> it = store_->NewKeyIterator(snap);
    it->Seek("");
    std::vector<std::string> values;
    for (const Doc& d : Rest(*it)) values.push_back(d.value);
    std::vector<std::string> ranged;
    ASSERT_TRUE(store_
                    ->GetRange(
                        snap, "", "",
                        [&ranged](Slice&, Slice&, Slice& v) {
                          ranged.push_back(v.ToString());
                          return false;
                        },
                        true, 0)
                    .ok());
    EXPECT_EQ(values, ranged);
    if (values.empty()) continue;
    ASSERT_EQ(values.size(), static_cast<size_t>(kKeys));
    EXPECT_EQ(std::count(values.begin(), values.end(), values.front()), kKeys);
    ++consistent;
  }
  writer.join();
  EXPECT_GT(consistent, 0);
}

}  // namespace
}  // namespace larch
