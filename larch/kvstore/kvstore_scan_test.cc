#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "kvstore/kvstore_test_util.h"

namespace larch {
namespace {

using Op = Larch::WriteOperation;

struct Doc {
  std::string key, meta, value;
  bool operator==(const Doc&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Doc& d) {
  return os << d.key << "[" << d.meta << "]=" << d.value;
}

class KVStoreScanTest : public KVStoreReadFixture {
 protected:
  // Documents in flushed tables and in the memtables: a superseded value, a
  // delete, values in the key index and in the seq index ("s" keys), and
  // local documents in both.
  void SetUpDocs() {
    Batch tables;
    tables.Add(Op::Upsert, "a", 1, "va")
        .Add(Op::Upsert, "ab", 2, "vab")
        .Add(Op::Upsert, "abc", 3, "vabc")
        .Add(Op::Upsert, "b", 4, "vb")
        .Add(Op::Upsert, "bb", 5, "vbb")
        .Add(Op::Upsert, "sx", 6, "vsx")
        .Add(Op::LocalUpsert, "_l1", 0, "t1")
        .Add(Op::LocalUpsert, "_l2", 0, "t2");
    WriteTables(tables, 10);
    Open();
    Batch memtable;
    memtable.Add(Op::Upsert, "ba", 11, "vba")
        .Add(Op::Upsert, "c", 12, "vc")
        .Add(Op::Upsert, "d", 13, "vd")
        .Add(Op::Upsert, "s1", 14, "vs1")
        .Add(Op::Delete, "bb", 15)
        .Add(Op::Upsert, "abc", 16, "vabc2")
        .Add(Op::LocalDelete, "_l2", 0)
        .Add(Op::LocalUpsert, "_l3", 0, "m3");
    MustWrite(memtable);
  }

  std::vector<Doc> Range(const std::shared_ptr<KVStoreSnapshot>& snap, const std::string& start,
                         const std::string& end, bool fetchValues = true, uint64_t limit = 0,
                         Status* status = nullptr) {
    std::vector<Doc> out;
    Status s = store_->GetRange(
        snap, start, end,
        [&out](Slice& k, Slice& m, Slice& v) {
          out.push_back({k.ToString(), m.ToString(), v.ToString()});
          return false;
        },
        fetchValues, limit);
    if (status != nullptr) {
      *status = s;
    } else {
      EXPECT_TRUE(s.ok()) << s.String();
    }
    return out;
  }
  std::vector<std::string> RangeKeys(const std::string& start, const std::string& end) {
    std::vector<std::string> keys;
    for (const Doc& d : Range(store_->GetSnapshot(), start, end)) keys.push_back(d.key);
    return keys;
  }
};

TEST_F(KVStoreScanTest, RangeBounds) {
  SetUpDocs();
  using Keys = std::vector<std::string>;
  struct Case {
    std::string start, end;
    Keys keys;
  } cases[] = {
      {"", "", {"a", "ab", "abc", "b", "ba", "c", "d", "s1", "sx"}},
      {"b", "", {"b", "ba", "c", "d", "s1", "sx"}},
      {"", "b", {"a", "ab", "abc"}},
      {"a", "c", {"a", "ab", "abc", "b", "ba"}},
      {"aa", "b", {"ab", "abc"}},
      // Keys that are proper prefixes of the end key sort before it.
      {"", "abc", {"a", "ab"}},
      {"", "ba", {"a", "ab", "abc", "b"}},
      // A range of one key takes every key that begins with it.
      {"ab", "ab", {"ab", "abc"}},
      {"b", "b", {"b", "ba"}},
      // "bb" is deleted.
      {"bb", "bb", {}},
      {"abz", "b", {}},
      {"t", "", {}},
  };
  for (int flushed = 0; flushed < 2; ++flushed) {
    for (const Case& c : cases) {
      EXPECT_EQ(RangeKeys(c.start, c.end), c.keys)
          << "[" << c.start << ", " << c.end << ") flushed:" << flushed;
    }
    // The same from tables only.
    ASSERT_TRUE(store_->Flush(wal_.get(), KVStore::FlushMode::Normal, BlockingMode::Blocking).ok());
  }
}

TEST_F(KVStoreScanTest, RangeValuesFromBothIndexes) {
  SetUpDocs();
  const std::vector<Doc> all = Range(store_->GetSnapshot(), "abc", "c");
  EXPECT_EQ(all, (std::vector<Doc>{
                     {"abc", Meta(16), "vabc2"}, {"b", Meta(4), "vb"}, {"ba", Meta(11), "vba"}}));
  EXPECT_EQ(Range(store_->GetSnapshot(), "s", "", true),
            (std::vector<Doc>{{"s1", Meta(14), "vs1"}, {"sx", Meta(6), "vsx"}}));
  // Without fetching, a value that lives in the seq index is handed empty.
  EXPECT_EQ(Range(store_->GetSnapshot(), "d", "", false),
            (std::vector<Doc>{{"d", Meta(13), "vd"}, {"s1", Meta(14), ""}, {"sx", Meta(6), ""}}));
}

TEST_F(KVStoreScanTest, RangeStopsAtTheLimitOrWhenTheCallbackAsks) {
  SetUpDocs();
  // A limit of n lets n callbacks answer false and stops after one more.
  for (uint64_t limit : {1, 3, 8, 20}) {
    EXPECT_EQ(Range(store_->GetSnapshot(), "", "", true, limit).size(),
              std::min<uint64_t>(limit + 1, 9))
        << limit;
  }
  int calls = 0;
  EXPECT_TRUE(store_
                  ->GetRange(
                      store_->GetSnapshot(), "", "",
                      [&calls](Slice&, Slice&, Slice&) { return ++calls == 2; }, true, 0)
                  .ok());
  EXPECT_EQ(calls, 2);
}

TEST_F(KVStoreScanTest, RangeStartAfterEndIsRefused) {
  SetUpDocs();
  Status s;
  EXPECT_TRUE(Range(store_->GetSnapshot(), "c", "b", true, 0, &s).empty());
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "Larch::GetRange start key > end key");
}

TEST_F(KVStoreScanTest, ASnapshotKeepsItsDocuments) {
  SetUpDocs();
  const std::shared_ptr<KVStoreSnapshot> before = store_->GetSnapshot();
  Batch later;
  later.Add(Op::Upsert, "a", 20, "va2")
      .Add(Op::Delete, "b", 21)
      .Add(Op::Upsert, "aa", 22, "vaa")
      .Add(Op::LocalUpsert, "_l4", 0, "m4");
  MustWrite(later);
  EXPECT_EQ(
      Range(before, "", "b"),
      (std::vector<Doc>{{"a", Meta(1), "va"}, {"ab", Meta(2), "vab"}, {"abc", Meta(16), "vabc2"}}));
  EXPECT_EQ(Range(before, "b", "c").size(), 2u);
  EXPECT_EQ(Range(store_->GetSnapshot(), "", "ab"),
            (std::vector<Doc>{{"a", Meta(20), "va2"}, {"aa", Meta(22), "vaa"}}));
  EXPECT_EQ(RangeKeys("b", "c"), std::vector<std::string>{"ba"});
}

TEST_F(KVStoreScanTest, AValueMissingFromTheSeqIndexEndsTheRange) {
  Batch tables;
  tables.Add(Op::Upsert, "a", 1, "va").Add(Op::Upsert, "s", 2, "vs").Add(Op::Upsert, "t", 3, "vt");
  WriteTables(tables, 3, /*withSeqIndex=*/false);
  Open();
  Status s;
  const std::vector<Doc> seen = Range(store_->GetSnapshot(), "", "", true, 0, &s);
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "Value not found on seq index");
  EXPECT_EQ(seen, (std::vector<Doc>{{"a", Meta(1), "va"}}));
  EXPECT_EQ(Range(store_->GetSnapshot(), "", "", false).size(), 3u);
}

TEST_F(KVStoreScanTest, AllLocalDocuments) {
  SetUpDocs();
  std::vector<std::pair<std::string, std::string>> seen;
  EXPECT_TRUE(store_
                  ->GetAllLocal([&seen](Slice& k, Slice& v) {
                    seen.emplace_back(k.ToString(), v.ToString());
                  })
                  .ok());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"_l1", "t1"}, {"_l3", "m3"}}));
}

// A table that fails its checks while a scan reads it ends the scan with
// the error, never with a clean end.
TEST_F(KVStoreScanTest, ATableReadErrorEndsTheScans) {
  Batch tables;
  for (int i = 0; i < 50; ++i) {
    tables.Add(Op::Upsert, fmt::format("k{:03}", i), i + 1, std::string(100, 'v'))
        .Add(Op::LocalUpsert, fmt::format("_l{:03}", i), 0, std::string(100, 'l'));
  }
  WriteTables(tables, 50);
  CorruptTables({"keyIndex", "localIndex"});
  Open();
  int calls = 0;
  const Status range = store_->GetRange(
      store_->GetSnapshot(), "", "", [&calls](Slice&, Slice&, Slice&) { return ++calls < 0; }, true,
      0);
  EXPECT_GT(range.code(), Status::OkDocNotFound) << range.String();
  const Status local = store_->GetAllLocal([&calls](Slice&, Slice&) { ++calls; });
  EXPECT_GT(local.code(), Status::OkDocNotFound) << local.String();
  EXPECT_EQ(calls, 0);
}

TEST_F(KVStoreScanTest, AnEmptyStoreMakesNoCallback) {
  Open();
  int calls = 0;
  EXPECT_TRUE(store_
                  ->GetRange(
                      store_->GetSnapshot(), "", "",
                      [&calls](Slice&, Slice&, Slice&) { return ++calls > 0; }, true, 0)
                  .ok());
  EXPECT_TRUE(store_->GetAllLocal([&calls](Slice&, Slice&) { ++calls; }).ok());
  EXPECT_EQ(calls, 0);
}

TEST_F(KVStoreScanTest, PrefixScansNeedKeyPrefixMode) {
  Open();
  LookupBuffer buffer;
  const Status s = store_->GetKeysByPrefix(store_->GetSnapshot(), "usr1", buffer,
                                           [](const Slice&, const Slice&) { return false; });
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "GetByPrefix API can only invoked in the keyprefix mode");
}

TEST_F(KVStoreScanTest, KeysByPrefix) {
  config_.EnableKeyPrefixMode = true;
  config_.KeyPrefixSize = 4;
  config_.EnableUpdateStatusForSet = false;
  Open();
  Batch first;
  first.Add(Op::Upsert, "usr1alice", 1, "v")
      .Add(Op::Upsert, "usr1bob", 2, "v")
      .Add(Op::Upsert, "usr2carl", 3, "v");
  MustWrite(first);
  const std::shared_ptr<KVStoreSnapshot> before = store_->GetSnapshot();
  Batch second;
  second.Add(Op::Delete, "usr1bob", 4).Add(Op::Upsert, "usr1dan", 5, "v");
  MustWrite(second);

  auto scan = [this](const std::shared_ptr<KVStoreSnapshot>& snap, const std::string& prefix,
                     size_t stopAfter, Status* status) {
    std::vector<std::pair<std::string, std::string>> seen;
    LookupBuffer buffer;
    *status = store_->GetKeysByPrefix(snap, prefix, buffer,
                                      [&seen, stopAfter](const Slice& k, const Slice& m) {
                                        seen.emplace_back(k.ToString(), m.ToString());
                                        return seen.size() == stopAfter;
                                      });
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  using Seen = std::vector<std::pair<std::string, std::string>>;
  Status s;
  EXPECT_EQ(scan(store_->GetSnapshot(), "usr1", 0, &s),
            (Seen{{"alice", Meta(1)}, {"dan", Meta(5)}}));
  EXPECT_TRUE(s.ok()) << s.String();
  EXPECT_EQ(scan(before, "usr1", 0, &s), (Seen{{"alice", Meta(1)}, {"bob", Meta(2)}}));
  EXPECT_EQ(scan(store_->GetSnapshot(), "usr1", 1, &s).size(), 1u);
  EXPECT_TRUE(scan(store_->GetSnapshot(), "usr3", 0, &s).empty());
  EXPECT_TRUE(s.ok()) << s.String();
  EXPECT_TRUE(scan(store_->GetSnapshot(), "usr", 0, &s).empty());
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "Expected key prefix len:4, got 3");
}

}  // namespace
}  // namespace larch
