#include "lsm/snapshot_iterator.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lsm/key_functions.h"
#include "lsm/memtable/memtable.h"
#include "lsm/mvcc/mvcc_key.h"
#include "lsm/sstable/sstable_test_util.h"
#include "lsm/sstable/sstable_writer.h"

namespace larch {
namespace {

struct V {
  std::string key;
  int64_t seq;
  Operation op;
  std::string value;
};

int Bytewise(const Slice& a, const Slice& b) { return a.compare(b); }

// Appends the deltas (oldest first) to the base, joined by "+"; a "keep"
// operand leaves the result a delta.
bool ConcatMerge(const std::vector<Slice>& operands, const IOBuf* base, std::string& scratch,
                 IOBuf* result, bool* isDelta) {
  scratch.assign(reinterpret_cast<const char*>(base->data()), base->length());
  bool keepDelta = false;
  for (auto it = operands.rbegin(); it != operands.rend(); ++it) {
    scratch += "+" + it->ToString();
    keepDelta |= it->ToString() == "keep";
  }
  *result = std::move(*IOBuf::CopyBuffer(scratch.data(), scratch.size()));
  *isDelta = keepDelta;
  return false;
}

class SnapshotIteratorTest : public TableFixture {
 protected:
  SnapshotIteratorTest() {
    config.dataComparator = KeyVersionCompare(Bytewise);
    config.indexComparator = KeyVersionCompare(Bytewise);
    // As the tree's tables do: bloom filters of user keys.
    config.keyHash = [](const Slice& key) { return TreeKeyHash(key, 0); };
    snapshot =
        std::make_shared<TreeSnapshot>(name, dir, lockPath, config.fs, KeyVersionCompare(Bytewise),
                                       5, false, compressor, nullptr, 0, nullptr);
  }

  std::shared_ptr<Memtable> Mem(const std::vector<V>& versions) {
    auto m = std::make_shared<Memtable>(KeyVersionCompare(Bytewise), nullptr, [] { return 4096; });
    for (const V& v : versions) EXPECT_TRUE(m->Add(v.op, v.seq, Slice(v.key), Slice(v.value)).ok());
    memtables.push_back(m);
    return m;
  }

  // `versions` in MVCC order.
  std::shared_ptr<Table> Tab(const std::vector<V>& versions, double bloom = 0) {
    SSTableWriter w(&config, {}, ++tableId, TableState::Available, 0, bloom, 0);
    for (const V& v : versions) {
      const std::string key = MakeMVCCKey(Slice(v.key), v.seq, v.op);
      EXPECT_TRUE(w.AddKV(Slice(key), Slice(v.value).ToIOBuf()).ok());
    }
    auto [table, s] = w.Finish();
    EXPECT_TRUE(s.ok()) << s.String();
    ReaderStats rs;
    EXPECT_TRUE(table->Open(rs).ok());
    return table;
  }

  std::unique_ptr<SnapshotIterator> Iter(int64_t bound, MergeOperator merge = ConcatMerge,
                                         HistoryPredicate history = nullptr,
                                         bool deltaFilter = false) {
    auto read = std::make_shared<Snapshot>(bound, memtables, snapshot);
    auto it = std::make_unique<SnapshotIterator>(Bytewise, memtables, snapshot, read, &stats,
                                                 std::move(merge), std::move(history), deltaFilter);
    it->SetKeyHash(config.keyHash);
    if (byAge) it->SetSourcesByAge();
    return it;
  }

  uint64_t DataBlockReads() {
    std::shared_lock<std::shared_mutex> g(stats.iterateReaderLock);
    return stats.IterateReader.NDataBlockReads;
  }

  static std::vector<std::pair<std::string, std::string>> Scan(SnapshotIterator& it) {
    std::vector<std::pair<std::string, std::string>> out;
    for (it.SeekToFirst(); it.Valid(); it.Next()) {
      out.emplace_back(it.Key().ToString(), it.Value().ToString());
    }
    EXPECT_TRUE(it.status().ok());
    return out;
  }

  using KVs = std::vector<std::pair<std::string, std::string>>;

  std::string name = "tree";
  std::string lockPath = dir + "/file.lock";
  std::shared_ptr<Compressor> compressor;
  std::shared_ptr<TreeSnapshot> snapshot;
  std::vector<std::shared_ptr<Memtable>> memtables;
  LSMTreeCounters stats;
  uint64_t tableId = 0;
  // The sources are made newest to oldest, as a tree's are.
  bool byAge = true;
};

TEST_F(SnapshotIteratorTest, HidesVersionsNewerThanTheSnapshot) {
  Mem({{"a", 12, Operation::Update, "a12"},
       {"a", 9, Operation::Update, "a9"},
       {"a", 5, Operation::Update, "a5"},
       {"b", 3, Operation::Update, "b3"}});
  auto it = Iter(10);
  it->SeekToFirst();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->Key().ToString(), "a");
  EXPECT_EQ(it->Value().ToString(), "a9");
  EXPECT_EQ(stats.NumIteratorItemsRead.load(), 1u);
  EXPECT_EQ(stats.NumIteratorItemsSkipped.load(), 1u);
  it->Next();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->Value().ToString(), "b3");
  EXPECT_EQ(stats.NumIteratorItemsSkipped.load(), 2u);  // a5 passed over
  it->Next();
  EXPECT_FALSE(it->Valid());
  EXPECT_EQ(stats.NumIteratorItemsSkippedSeek.load(), 0u);
}

TEST_F(SnapshotIteratorTest, DeletedKeysAreSkipped) {
  Mem({{"a", 4, Operation::Delete, ""},
       {"a", 2, Operation::Update, "old"},
       {"b", 1, Operation::Update, "b1"}});
  auto it = Iter(100);
  EXPECT_EQ(Scan(*it), (KVs{{"b", "b1"}}));
}

TEST_F(SnapshotIteratorTest, DeltasFoldOntoTheirBase) {
  Mem({{"k", 8, Operation::Delta, "d8"},
       {"k", 7, Operation::Delta, "d7"},
       {"k", 6, Operation::Update, "base"},
       {"k", 2, Operation::Update, "older"},
       {"m", 1, Operation::Update, "m1"}});
  auto it = Iter(100);
  it->SeekToFirst();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->Key().ToString(), "k");
  EXPECT_EQ(it->Value().ToString(), "base+d7+d8");
  EXPECT_EQ(stats.NumIteratorItemsRead.load(), 0u);
  it->Next();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->Key().ToString(), "m");
}

TEST_F(SnapshotIteratorTest, MergeResultStillADeltaHidesTheKey) {
  Mem({{"k", 8, Operation::Delta, "keep"},
       {"k", 6, Operation::Update, "base"},
       {"m", 1, Operation::Update, "m1"}});
  auto it = Iter(100);
  EXPECT_EQ(Scan(*it), (KVs{{"m", "m1"}}));
}

TEST_F(SnapshotIteratorTest, DeltaOverDeleteMergesWithoutBase) {
  Mem({{"k", 8, Operation::Delta, "d8"}, {"k", 6, Operation::Delete, ""}});
  auto it = Iter(100);
  EXPECT_EQ(Scan(*it), (KVs{{"k", "+d8"}}));
}

TEST_F(SnapshotIteratorTest, DeltaWithoutMergeOperatorThrows) {
  Mem({{"k", 8, Operation::Delta, "d8"}, {"k", 6, Operation::Update, "base"}});
  auto it = Iter(100, nullptr);
  try {
    it->SeekToFirst();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "merge operator not found");
  }
}

TEST_F(SnapshotIteratorTest, SeekLandsOnTheNextVisibleKey) {
  Mem({{"a", 1, Operation::Update, "a1"},
       {"c", 9, Operation::Update, "c9"},
       {"c", 3, Operation::Delete, ""},
       {"d", 2, Operation::Delete, ""},
       {"e", 2, Operation::Update, "e2"}});
  auto it = Iter(5);
  it->Seek(Slice("b"));
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->Key().ToString(), "e");
  // c9 (too new), c3 and d2 (deletes) were passed over while seeking.
  EXPECT_EQ(stats.NumIteratorItemsSkippedSeek.load(), 3u);
  EXPECT_EQ(stats.NumIteratorItemsSkipped.load(), 3u);
  it->Next();
  EXPECT_FALSE(it->Valid());
  EXPECT_EQ(stats.NumIteratorItemsSkippedSeek.load(), 3u);
}

TEST_F(SnapshotIteratorTest, RepositioningRebuildsFromTheSameSnapshot) {
  Mem({{"a", 1, Operation::Update, "a1"}, {"b", 1, Operation::Update, "b1"}});
  auto it = Iter(5);
  it->SeekToFirst();
  it->Next();
  it->SeekToFirst();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->Key().ToString(), "a");
  it->Seek(Slice("b"));
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->Key().ToString(), "b");
}

TEST_F(SnapshotIteratorTest, MergesMemtablesAndEveryLevel) {
  Mem({{"k", 20, Operation::Delete, ""}, {"x", 21, Operation::Update, "x-mem"}});
  snapshot->AddTable(
      Tab({{"k", 15, Operation::Update, "k-l0"}, {"y", 14, Operation::Update, "y"}}));
  snapshot->InsertTables(
      1, {Tab({{"a", 2, Operation::Update, "a-l1"}, {"k", 5, Operation::Update, "k-l1"}})});
  snapshot->InsertTables(
      4, {Tab({{"x", 1, Operation::Update, "x-l4"}, {"z", 1, Operation::Update, "z-l4"}})});
  {
    auto it = Iter(30);
    EXPECT_EQ(Scan(*it), (KVs{{"a", "a-l1"}, {"x", "x-mem"}, {"y", "y"}, {"z", "z-l4"}}));
  }
  {
    auto it = Iter(18);
    EXPECT_EQ(Scan(*it),
              (KVs{{"a", "a-l1"}, {"k", "k-l0"}, {"x", "x-l4"}, {"y", "y"}, {"z", "z-l4"}}));
  }
  {
    auto it = Iter(4);
    EXPECT_EQ(Scan(*it), (KVs{{"a", "a-l1"}, {"x", "x-l4"}, {"z", "z-l4"}}));
  }
  // The tables' read counters reach the tree's iterator block when
  // iterators go, and none its document reads'.
  std::shared_lock<std::shared_mutex> g(stats.iterateReaderLock);
  EXPECT_GT(stats.IterateReader.NDataBlockReads + stats.IterateReader.NReadIOs, 0u);
  std::shared_lock<std::shared_mutex> documents(stats.readerLock);
  EXPECT_EQ(stats.Reader.NDataBlockReads + stats.Reader.NReadIOs, 0u);
}

TEST_F(SnapshotIteratorTest, DeltaFilterModeWithoutHistoryPredicate) {
  Mem({{"d", 3, Operation::Delta, "delta"}, {"m", 2, Operation::Update, "mem"}});
  snapshot->AddTable(Tab({{"t0", 1, Operation::Update, "level0"}}));
  snapshot->InsertTables(2, {Tab({{"t2", 1, Operation::Update, "level2"}})});
  snapshot->InsertTables(4, {Tab({{"z", 1, Operation::Update, "last"}})});
  auto it = Iter(100, ConcatMerge, nullptr, true);
  EXPECT_EQ(Scan(*it), (KVs{{"m", "mem"}, {"z", "last"}}));
}

TEST_F(SnapshotIteratorTest, DeltaFilterModeWithHistoryPredicate) {
  Mem({{"d", 3, Operation::Delta, "hide"},
       {"e", 3, Operation::Delta, "show"},
       {"e", 2, Operation::Update, "e2"}});
  snapshot->AddTable(Tab({{"t0", 1, Operation::Update, "level0"}}));
  HistoryPredicate history = [](const IOBuf& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.length()) == "hide";
  };
  auto it = Iter(100, ConcatMerge, history, true);
  EXPECT_EQ(Scan(*it), (KVs{{"e", "e2+show"}, {"t0", "level0"}}));
}

TEST_F(SnapshotIteratorTest, AFailingTableStopsTheScanWithItsStatus) {
  Mem({{"a", 9, Operation::Update, "a9"}});
  std::vector<V> many;
  for (int i = 0; i < 200; i++) {
    many.push_back({"t" + std::to_string(1000 + i), 1, Operation::Update, std::string(100, 'v')});
  }
  auto table = Tab(many);
  snapshot->AddTable(table);
  // Damage the data blocks the scan reads after the table was opened.
  std::string bytes = ReadAll(Path(table->GetID()));
  for (size_t i = 64; i < bytes.size() / 2; i++) bytes[i] = static_cast<char>(~bytes[i]);
  WriteAll(Path(table->GetID()), bytes);

  auto it = Iter(100);
  int seen = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) seen++;
  EXPECT_LT(seen, 201);
  EXPECT_FALSE(it->status().ok());
}

// Seeks over memtables, level-0 tables and higher levels, with filters that
// leave most sources unpositioned, against a plain map of what each bound
// sees: the first key at or after the target and the ones after it.
TEST_F(SnapshotIteratorTest, SeeksAgreeWithAModelAcrossSources) {
  std::mt19937 rng(7);
  auto key = [](int i) {
    char b[8];
    std::snprintf(b, sizeof(b), "k%03d", i);
    return std::string(b);
  };
  // key -> seqno -> value; an empty value is a delete.
  std::map<std::string, std::map<int64_t, std::string>> model;
  int64_t seqno = 0;
  // Versions of a random share of the keys in `range`, newest first per key.
  auto versions = [&](int from, int to, int share) {
    std::vector<V> out;
    ++seqno;
    for (int i = from; i < to; i++) {
      if (static_cast<int>(rng() % 100) >= share) continue;
      const bool del = rng() % 5 == 0;
      const std::string value = del ? "" : key(i) + "@" + std::to_string(seqno);
      out.push_back({key(i), seqno, del ? Operation::Delete : Operation::Update, value});
      model[key(i)][seqno] = value;
    }
    return out;
  };
  // Oldest first: the last level, level 1 in two tables, three level-0
  // tables, then two memtables.
  snapshot->InsertTables(4, {Tab(versions(0, 200, 60))});
  auto low = versions(10, 90, 50);
  auto high = versions(110, 190, 50);
  snapshot->InsertTables(1, {Tab(low, 0.99), Tab(high, 0.99)});
  for (int t = 0; t < 3; t++) snapshot->AddTable(Tab(versions(t * 40, 200 - t * 30, 8), 0.99));
  Mem(versions(0, 200, 5));
  Mem(versions(50, 150, 5));

  // Stopping at the newest source that holds the key, and seeking every
  // source that may hold it.
  for (const auto& [age, bound] :
       {std::pair{true, int64_t{100}}, std::pair{true, int64_t{4}}, std::pair{true, int64_t{6}},
        std::pair{false, int64_t{100}}, std::pair{false, int64_t{6}}}) {
    byAge = age;
    std::map<std::string, std::string> visible;
    for (const auto& [k, byVersion] : model) {
      auto v = byVersion.upper_bound(bound);
      if (v == byVersion.begin()) continue;
      --v;
      if (!v->second.empty()) visible[k] = v->second;
    }
    auto it = Iter(bound);
    for (int round = 0; round < 300; round++) {
      const int i = static_cast<int>(rng() % 210);
      // Keys that exist, keys between keys, and keys past the last.
      const std::string target = rng() % 3 == 0 ? key(i) + "a" : key(i);
      it->Seek(Slice(target));
      auto expected = visible.lower_bound(target);
      // The seek and ten steps on, as a seek-and-scan reads.
      for (int step = 0; step < 11; step++) {
        if (expected == visible.end()) {
          EXPECT_FALSE(it->Valid()) << "bound " << bound << " seek " << target;
          break;
        }
        ASSERT_TRUE(it->Valid()) << "bound " << bound << " seek " << target << " step " << step;
        EXPECT_EQ(it->Key().ToString(), expected->first) << "seek " << target;
        EXPECT_EQ(it->Value().ToString(), expected->second) << "seek " << target;
        ++expected;
        it->Next();
      }
      EXPECT_TRUE(it->status().ok());
    }
  }
}

TEST_F(SnapshotIteratorTest, ASeekToAKeyOneTableHoldsReadsThatTableAlone) {
  std::vector<std::vector<V>> tables(4);
  for (int i = 0; i < 100; i++) {
    const std::string k = "k" + std::to_string(100 + i);
    tables[i % 4].push_back({k, i + 1, Operation::Update, "v" + k});
  }
  for (const auto& t : tables) snapshot->AddTable(Tab(t, 0.99));
  auto it = Iter(1000);
  const uint64_t before = DataBlockReads();
  it->Seek(Slice("k150"));
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->Key().ToString(), "k150");
  it.reset();
  const uint64_t seek = DataBlockReads() - before;
  EXPECT_EQ(seek, 1u);

  // Walking on brings the other tables in.
  it = Iter(1000);
  it->Seek(Slice("k150"));
  it->Next();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->Key().ToString(), "k151");
  it->Next();
  EXPECT_EQ(it->Key().ToString(), "k152");
  // A key no table holds positions them all at once.
  it->Seek(Slice("k150a"));
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->Key().ToString(), "k151");
}

// A key whose newest version the memtable holds: the seek reads no table
// when that version is an update, and the older sources join at the first
// step (or at once for a delete, or to fold a delta), which then finds the
// right next key.
TEST_F(SnapshotIteratorTest, ASeekStopsAtTheNewestSourceThatHoldsTheKey) {
  struct Case {
    const char* name;
    Operation op;
    const char* value;
    // Where the seek lands, then the key after it.
    KVs expected;
    bool readsTables;
  };
  const std::vector<Case> cases = {
      {"update", Operation::Update, "k-mem", {{"k", "k-mem"}, {"m", "m-l1"}}, false},
      {"delete", Operation::Delete, "", {{"m", "m-l1"}, {"z", "z-l4"}}, true},
      {"delta", Operation::Delta, "d", {{"k", "k-l0+d"}, {"m", "m-l1"}}, true},
  };
  // Older versions of "k" in every level, the keys after it spread over them.
  snapshot->InsertTables(
      4, {Tab({{"k", 1, Operation::Update, "k-l4"}, {"z", 1, Operation::Update, "z-l4"}}, 0.99)});
  snapshot->InsertTables(
      1, {Tab({{"k", 5, Operation::Update, "k-l1"}, {"m", 5, Operation::Update, "m-l1"}}, 0.99)});
  snapshot->AddTable(Tab({{"k", 8, Operation::Update, "k-l0"}}, 0.99));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memtables.clear();
    Mem({{"k", 10, c.op, c.value}});
    auto it = Iter(100);
    const uint64_t before = DataBlockReads();
    it->Seek(Slice("k"));
    ASSERT_TRUE(it->Valid());
    EXPECT_EQ(it->Key().ToString(), c.expected[0].first);
    EXPECT_EQ(it->Value().ToString(), c.expected[0].second);
    // The tables' counters reach the tree when the iterator goes.
    it.reset();
    EXPECT_EQ(DataBlockReads() > before, c.readsTables);

    it = Iter(100);
    it->Seek(Slice("k"));
    it->Next();
    ASSERT_TRUE(it->Valid());
    EXPECT_EQ(it->Key().ToString(), c.expected[1].first);
    EXPECT_EQ(it->Value().ToString(), c.expected[1].second);
    it->Next();
    EXPECT_TRUE(it->status().ok());
  }
}

}  // namespace
}  // namespace larch
