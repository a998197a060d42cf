#include "kvstore/key_iterator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kvstore/kvstore_test_util.h"
#include "util/block_cache.h"
#include "util/coroutine.h"
#include "util/forwarding_file.h"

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
  // The failure is the iterator's: a walk that goes on cannot skip the key.
  EXPECT_FALSE(it->Valid());
  EXPECT_EQ(it->GetStatus().Message(), s.Message());
  it->Next();
  EXPECT_EQ(it->GetStatus().code(), Status::Corruption);
  // A new positioning starts afresh.
  it->Seek("s");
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

// Counts the read-ahead hints given to one file.
class HintCountingFile : public ForwardingFile {
 public:
  HintCountingFile(std::unique_ptr<File> inner, std::atomic<uint64_t>& hints)
      : ForwardingFile(std::move(inner)), hints_(hints) {}
  void ReadAhead(uint64_t offset, uint64_t length) override {
    hints_.fetch_add(1);
    inner().ReadAhead(offset, length);
  }

 private:
  std::atomic<uint64_t>& hints_;
};

// Read-ahead: documents whose values live in the seq index ("s" keys).
class ReadAheadTest : public KeyIteratorTest {
 protected:
  // The seq index's table files count the read-ahead hints they are given.
  ReadAheadTest() {
    FileSystem fsys = config_.FileSystem;
    fsys.fileConstructor = [inner = fsys.fileConstructor, this](const std::string& path) {
      std::unique_ptr<File> f = inner(path);
      if (path.find("seqIndex") == std::string::npos || !path.ends_with(".data")) return f;
      return std::unique_ptr<File>(std::make_unique<HintCountingFile>(std::move(f), seqHints_));
    };
    config_.FileSystem = fsys;
  }

  static std::string Key(int i) { return fmt::format("s{:05}", i); }

  std::atomic<uint64_t> seqHints_{0};

  // Seq-index reads so far: point reads and entries walked.
  uint64_t SeqReads() {
    const KVStoreStats st = store_->GetStats();
    return st.seqStats.NItemsGet + st.seqStats.NumIteratorItemsRead;
  }

  // Walks documents Key(0).. valued "{:0>300}" of their number over a
  // damaged seq index, asking for every value: each is the document's until
  // one fails the walk, which then stays failed. Returns the values served.
  int WalkUntilTheFailure(int docs) {
    std::unique_ptr<ByKeyIterator> it = store_->NewKeyIterator(store_->GetSnapshot());
    int served = 0;
    Status failure;
    for (it->Seek(""); it->Valid(); it->Next()) {
      EXPECT_EQ(it->GetKey().ToString(), Key(served));
      Slice value;
      failure = it->GetValue(value);
      if (!failure.ok()) break;
      EXPECT_EQ(value.ToString(), fmt::format("{:0>300}", served));
      ++served;
    }
    EXPECT_GT(failure.code(), Status::OkDocNotFound);
    EXPECT_LT(served, docs);
    EXPECT_FALSE(it->Valid());
    EXPECT_EQ(it->GetStatus().code(), failure.code());
    it->Next();
    EXPECT_FALSE(it->Valid());
    EXPECT_EQ(it->GetStatus().code(), failure.code());
    return served;
  }

  // Every document of `snap` by a key-only walk and a point read each.
  std::vector<Doc> PointReads(const std::shared_ptr<KVStoreSnapshot>& snap) {
    std::vector<Doc> out;
    std::unique_ptr<ByKeyIterator> it = store_->NewKeyIterator(snap);
    LookupBufferPair buffers;
    for (it->Seek(""); it->Valid(); it->Next()) {
      Slice meta, value;
      EXPECT_TRUE(store_->Get(it->GetKey(), snap, buffers, meta, value).ok());
      out.push_back({it->GetKey().ToString(), it->GetSeqno(), value.ToString()});
    }
    EXPECT_TRUE(it->GetStatus().ok());
    return out;
  }

  void CheckWindowsAgainstPointReads();

  // One round of writes over Key(0)..Key(keys - 1) in a scattered order:
  // about one key in `oneIn` is written, one write in six of them a delete;
  // values are "v{key}-{round}" padded with zeros to `width`. `model` follows.
  void WriteRound(int round, int keys, int oneIn, size_t width, std::mt19937& rng, uint64_t& seqno,
                  std::map<std::string, std::string>& model) {
    Batch batch;
    for (int n = 0; n < keys; ++n) {
      const int i = static_cast<int>((n * 7919 + round * 31) % keys);
      if (rng() % oneIn != 0) continue;
      if (rng() % 6 == 0) {
        batch.Add(Op::Delete, Key(i), ++seqno);
        model.erase(Key(i));
      } else {
        const std::string value = fmt::format("{:0>{}}", fmt::format("v{}-{}", i, round), width);
        batch.Add(Op::Upsert, Key(i), ++seqno, value);
        model[Key(i)] = value;
      }
    }
    MustWrite(batch);
  }

  // `rounds` seeks to random keys (a quarter of them just past a key), each
  // with its value and ten steps with theirs, checked against `model`.
  void CheckSeeksWithSteps(ByKeyIterator& it, const std::map<std::string, std::string>& model,
                           int keys, int rounds, std::mt19937& rng) {
    for (int round = 0; round < rounds; ++round) {
      const int i = static_cast<int>(rng() % (keys + 10));
      const std::string target = rng() % 4 == 0 ? Key(i) + "x" : Key(i);
      it.Seek(target);
      auto expected = model.lower_bound(target);
      for (int step = 0; step <= 10; ++step, it.Next()) {
        if (expected == model.end()) {
          EXPECT_FALSE(it.Valid()) << target;
          break;
        }
        ASSERT_TRUE(it.Valid()) << target << " step " << step;
        EXPECT_EQ(it.GetKey().ToString(), expected->first);
        Slice value;
        ASSERT_TRUE(it.GetValue(value).ok());
        EXPECT_EQ(value.ToString(), expected->second) << target << " step " << step;
        ++expected;
      }
      EXPECT_TRUE(it.GetStatus().ok());
    }
  }

  // Opens the store and flushes 1000 documents Key(i) valued "v{i}" whose
  // seqnos run against key order, far apart: no window is dense enough for a
  // seq-index walk.
  void WriteSpreadOut() {
    Open();
    Batch fill;
    for (int n = 0; n < 1000; ++n) {
      const int i = (n * 7919) % 1000;
      fill.Add(Op::Upsert, Key(i), 10 * n + 1, fmt::format("v{}", i));
    }
    MustWrite(fill);
    ASSERT_TRUE(store_->Flush(wal_.get(), KVStore::FlushMode::Normal, BlockingMode::Blocking).ok());
  }

  std::vector<Doc> Ranged(const std::shared_ptr<KVStoreSnapshot>& snap, const Slice& start = "",
                          const Slice& end = "") {
    std::vector<Doc> out;
    EXPECT_TRUE(store_
                    ->GetRange(
                        snap, start, end,
                        [&](Slice& k, Slice& m, Slice& v) {
                          out.push_back({k.ToString(), SeqnoFromTestMeta(m), v.ToString()});
                          return false;
                        },
                        true, 0)
                    .ok());
    return out;
  }
};

// Windows grow past many entries while writers, flushes and compactions
// change the store: every walk over a snapshot returns what point reads of
// that snapshot return, value for value.
TEST_F(ReadAheadTest, WindowsServeExactlyWhatPointReadsServe) { CheckWindowsAgainstPointReads(); }

// The same with the scanning thread's coroutine runtime and IOQueueDepth
// above 1: sparse windows keep several seq-index reads in flight at once.
TEST_F(ReadAheadTest, OverlappedWindowsServeExactlyWhatPointReadsServe) {
  config_.IOQueueDepth = 8;
  CoroutineRuntime runtime(256 << 10);
  const std::thread::id scanner = std::this_thread::get_id();
  std::atomic<int> asked{0};
  coroutineRuntime_ = [&]() -> CoroutineRuntime* {
    if (std::this_thread::get_id() != scanner) return nullptr;
    asked.fetch_add(1);
    return &runtime;
  };
  CheckWindowsAgainstPointReads();
  EXPECT_GT(asked.load(), 0);
  store_->Shutdown(false, nullptr);
  store_.reset();
}

void ReadAheadTest::CheckWindowsAgainstPointReads() {
  Open();
  constexpr int kKeys = 3000;
  Batch fill;
  for (int i = 0; i < kKeys; ++i) fill.Add(Op::Upsert, Key(i), i + 1, fmt::format("v{}-0", i));
  fill.Add(Op::Upsert, "a", kKeys + 1, "inline");
  MustWrite(fill);
  ASSERT_TRUE(store_->Flush(wal_.get(), KVStore::FlushMode::Normal, BlockingMode::Blocking).ok());

  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::mt19937 rng(7);
    uint64_t seqno = kKeys + 1;
    for (int round = 1; round <= 12; ++round) {
      Batch batch;
      for (int n = 0; n < 300; ++n) {
        const int i = static_cast<int>(rng() % kKeys);
        if (n % 50 == 0) {
          batch.Add(Op::Delete, Key(i), ++seqno);
        } else {
          batch.Add(Op::Upsert, Key(i), ++seqno, fmt::format("v{}-{}", i, round));
        }
      }
      EXPECT_TRUE(Write(batch).ok());
      if (round % 3 == 0) {
        EXPECT_TRUE(
            store_->Flush(wal_.get(), KVStore::FlushMode::Normal, BlockingMode::Blocking).ok());
      }
      if (round % 4 == 0) {
        EXPECT_TRUE(store_->Compact(Larch::StoreType::All, {}).ok());
      }
    }
    done = true;
  });
  int walks = 0;
  for (bool last = false; !last; ++walks) {
    last = done.load();
    const std::shared_ptr<KVStoreSnapshot> snap = store_->GetSnapshot();
    std::unique_ptr<ByKeyIterator> it = store_->NewKeyIterator(snap);
    it->Seek("");
    const std::vector<Doc> ahead = Rest(*it);
    EXPECT_TRUE(it->GetStatus().ok());
    const std::vector<Doc> expected = PointReads(snap);
    ASSERT_GT(expected.size(), static_cast<size_t>(kKeys / 2));
    EXPECT_EQ(ahead, expected);
    EXPECT_EQ(Ranged(snap), expected);
    // A range that ends inside a window.
    const std::vector<Doc> part = Ranged(snap, Key(100), Key(1700));
    std::vector<Doc> want;
    for (const Doc& d : expected) {
      if (d.key >= Key(100) && d.key < Key(1700)) want.push_back(d);
    }
    EXPECT_EQ(part, want);
  }
  writer.join();
  EXPECT_GE(walks, 1);
  // The overwrites spread the seqnos: sparse windows hinted their blocks.
  EXPECT_GT(seqHints_.load(), 0u);
}

TEST_F(ReadAheadTest, AShortScanFetchesAtMostOneSmallWindow) {
  Open();
  Batch fill;
  for (int i = 0; i < 1000; ++i) fill.Add(Op::Upsert, Key(i), i + 1, std::string(200, 'v'));
  MustWrite(fill);
  ASSERT_TRUE(store_->Flush(wal_.get(), KVStore::FlushMode::Normal, BlockingMode::Blocking).ok());
  std::unique_ptr<ByKeyIterator> it = store_->NewKeyIterator(store_->GetSnapshot());

  // Keys only: nothing is fetched.
  uint64_t before = SeqReads();
  size_t keys = 0;
  for (it->Seek(""); it->Valid(); it->Next()) ++keys;
  EXPECT_EQ(keys, 1000u);
  EXPECT_EQ(SeqReads(), before);

  // Three values: a point read and a window of two.
  before = SeqReads();
  it->Seek(Key(500));
  for (int n = 0; n < 3; ++n, it->Next()) {
    Slice value;
    ASSERT_TRUE(it->GetValue(value).ok());
    EXPECT_EQ(value.size(), 200u);
  }
  EXPECT_LE(SeqReads() - before, 4u);

  // A long walk reads each value about once, whatever its windows.
  before = SeqReads();
  it->Seek("");
  EXPECT_EQ(Rest(*it).size(), 1000u);
  EXPECT_LE(SeqReads() - before, 1100u);
}

// Seqnos that run against key order make sparse windows; without parallel
// reads their values are read one by one as they are asked for, so a seek
// and ten steps read eleven values, and values skipped are never read.
TEST_F(ReadAheadTest, SparseValuesAreReadOnlyWhenAskedFor) {
  Open();
  Batch fill;
  for (int n = 0; n < 1000; ++n) {
    const int i = (n * 7919) % 1000;
    fill.Add(Op::Upsert, Key(i), n + 1, fmt::format("v{}", i));
  }
  MustWrite(fill);
  ASSERT_TRUE(store_->Flush(wal_.get(), KVStore::FlushMode::Normal, BlockingMode::Blocking).ok());
  std::unique_ptr<ByKeyIterator> it = store_->NewKeyIterator(store_->GetSnapshot());

  // Keys only: no hint. A seek and three values: a point read and a window
  // of two, read as asked and not hinted.
  for (it->Seek(""); it->Valid(); it->Next()) {
  }
  EXPECT_EQ(seqHints_.load(), 0u);
  it->Seek(Key(300));
  for (int n = 0; n < 3; ++n, it->Next()) {
    Slice value;
    ASSERT_TRUE(it->GetValue(value).ok());
    EXPECT_EQ(value.ToString(), fmt::format("v{}", 300 + n));
  }
  EXPECT_EQ(seqHints_.load(), 0u);

  uint64_t before = SeqReads();
  it->Seek(Key(500));
  for (int n = 0; n <= 10; ++n, it->Next()) {
    ASSERT_TRUE(it->Valid());
    Slice value;
    ASSERT_TRUE(it->GetValue(value).ok());
    EXPECT_EQ(value.ToString(), fmt::format("v{}", 500 + n));
  }
  EXPECT_EQ(SeqReads() - before, 11u);

  // Every other value of a longer walk.
  before = SeqReads();
  it->Seek(Key(100));
  for (int n = 0; n < 200; ++n, it->Next()) {
    ASSERT_TRUE(it->Valid());
    if (n % 2 != 0) continue;
    Slice value;
    ASSERT_TRUE(it->GetValue(value).ok());
    EXPECT_EQ(value.ToString(), fmt::format("v{}", 100 + n));
  }
  EXPECT_EQ(SeqReads() - before, 100u);
}

// Seqnos that run against key order and a walk that asks for every value:
// once it has asked for enough values in a row, sparse windows are read
// ahead in seqno order, so that most values need no read of their own, and
// each value is still read about once.
TEST_F(ReadAheadTest, AWalkAskingForEveryValueReadsSparseWindowsAhead) {
  WriteSpreadOut();
  std::unique_ptr<ByKeyIterator> it = store_->NewKeyIterator(store_->GetSnapshot());
  const uint64_t start = SeqReads();
  int n = 0;
  int servedAhead = 0;
  for (it->Seek(""); it->Valid(); it->Next(), ++n) {
    const uint64_t before = SeqReads();
    Slice value;
    ASSERT_TRUE(it->GetValue(value).ok());
    EXPECT_EQ(value.ToString(), fmt::format("v{}", n));
    if (SeqReads() == before) ++servedAhead;
  }
  EXPECT_TRUE(it->GetStatus().ok());
  EXPECT_EQ(n, 1000);
  EXPECT_GT(servedAhead, 800);
  EXPECT_LE(SeqReads() - start, 1100u);
  // Each value read ahead had its block hinted first, about once.
  EXPECT_GE(seqHints_.load(), static_cast<uint64_t>(servedAhead));
  EXPECT_LE(seqHints_.load(), 1100u);
}

// Tables written through the page cache: the same walk gives no hint.
TEST_F(ReadAheadTest, TablesWrittenThroughThePageCacheAreNotHinted) {
  config_.EnableDirectIOWrite = false;
  WriteSpreadOut();
  const std::shared_ptr<KVStoreSnapshot> snap = store_->GetSnapshot();
  std::unique_ptr<ByKeyIterator> it = store_->NewKeyIterator(snap);
  it->Seek("");
  const std::vector<Doc> docs = Rest(*it);
  ASSERT_EQ(docs.size(), 1000u);
  EXPECT_EQ(docs, PointReads(snap));
  EXPECT_EQ(seqHints_.load(), 0u);
}

// The same walk over a damaged seq index: each value either is the
// document's or fails the walk, which then stays failed; no key is passed
// over.
TEST_F(ReadAheadTest, AFailingReadAheadInSeqnoOrderIsTheIteratorsStatus) {
  Batch tables;
  for (int n = 0; n < 600; ++n) {
    const int i = (n * 11) % 600;
    tables.Add(Op::Upsert, Key(i), n + 1, fmt::format("{:0>300}", i));
  }
  WriteTables(tables, 600);
  CorruptTables({"seqIndex"});
  Open();
  const int served = WalkUntilTheFailure(600);
  // Keys 11 apart for seqnos in a row: the damaged block's keys come late in
  // the walk, which by then reads its windows at once, their blocks hinted
  // first.
  EXPECT_GT(served, 100);
  EXPECT_GT(seqHints_.load(), 0u);
}

// Values spread over the seq index (seqnos far apart and out of key order),
// so that windows fetch them by point reads: those read the data blocks
// past the block cache, again on every walk, and so do document reads,
// whose key-index blocks the cache serves; both serve the same documents.
TEST_F(ReadAheadTest, SparseWindowsReadDataBlocksPastTheBlockCache) {
  BlockCache cache(4, 64 << 20);
  blockCache_ = &cache;
  config_.EnableDataBlockCaching = true;
  Open();
  constexpr int kKeys = 2000;
  std::vector<int> order(kKeys);
  for (int i = 0; i < kKeys; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  Batch fill;
  for (int n = 0; n < kKeys; ++n) {
    fill.Add(Op::Upsert, Key(order[n]), 10 * n + 1, fmt::format("{:0>300}", order[n]));
  }
  MustWrite(fill);
  ASSERT_TRUE(store_->Flush(wal_.get(), KVStore::FlushMode::Normal, BlockingMode::Blocking).ok());
  std::shared_ptr<KVStoreSnapshot> snap = store_->GetSnapshot();
  // The walks' reads, and the document reads'.
  auto seqWalkReadIOs = [&] { return store_->GetStats().seqStats.IterateReader.NReadIOs; };
  auto seqReadIOs = [&] { return store_->GetStats().seqStats.Reader.NReadIOs; };
  // At least one read per data block of the values.
  const uint64_t dataBlocks = kKeys * 300 / 4096;

  std::vector<Doc> ahead;
  for (int walk = 0; walk < 2; ++walk) {
    const uint64_t before = seqWalkReadIOs();
    std::unique_ptr<ByKeyIterator> it = store_->NewKeyIterator(snap);
    it->Seek("");
    ahead = Rest(*it);
    EXPECT_TRUE(it->GetStatus().ok());
    EXPECT_GE(seqWalkReadIOs() - before, dataBlocks) << "walk " << walk;
  }
  ASSERT_EQ(ahead.size(), static_cast<size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(ahead[i].value, fmt::format("{:0>300}", i));

  auto keyReadIOs = [&] { return store_->GetStats().keyStats.Reader.NReadIOs; };
  EXPECT_EQ(PointReads(snap), ahead);
  for (int pass = 0; pass < 2; ++pass) {
    const uint64_t seqBefore = seqReadIOs();
    const uint64_t keyBefore = keyReadIOs();
    EXPECT_EQ(PointReads(snap), ahead);
    EXPECT_GE(seqReadIOs() - seqBefore, dataBlocks) << "pass " << pass;
    EXPECT_EQ(keyReadIOs(), keyBefore) << "pass " << pass;
  }
  snap.reset();  // before its store
  blockCache_ = nullptr;
  store_->Shutdown(false, nullptr);
  store_.reset();
}

TEST_F(ReadAheadTest, ASnapshotBeforeOverwritesKeepsTheOldValues) {
  Open();
  Batch first;
  for (int i = 0; i < 2000; ++i) first.Add(Op::Upsert, Key(i), i + 1, "old" + std::to_string(i));
  MustWrite(first);
  const std::shared_ptr<KVStoreSnapshot> snap = store_->GetSnapshot();
  const std::vector<Doc> expected = PointReads(snap);
  Batch second;
  // In reverse, so that the new seqnos run against key order.
  for (int i = 1999; i >= 0; --i) second.Add(Op::Upsert, Key(i), 4000 - i, "new");
  MustWrite(second);
  ASSERT_TRUE(store_->Flush(wal_.get(), KVStore::FlushMode::Normal, BlockingMode::Blocking).ok());
  ASSERT_TRUE(store_->Compact(Larch::StoreType::All, {}).ok());
  std::unique_ptr<ByKeyIterator> it = store_->NewKeyIterator(snap);
  it->Seek("");
  // The key and metadata handed out stay valid while values are read ahead.
  for (int n = 0; n < 100; ++n, it->Next()) {
    const Slice key = it->GetKey();
    const Slice meta = it->GetMeta();
    Slice value;
    ASSERT_TRUE(it->GetValue(value).ok());
    EXPECT_EQ(key.ToString(), Key(n));
    EXPECT_EQ(meta.ToString(), Meta(n + 1));
  }
  it->Seek("");
  const std::vector<Doc> got = Rest(*it);
  ASSERT_EQ(got.size(), 2000u);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got[7].value, "old7");
  EXPECT_EQ(Ranged(snap), expected);
  std::unique_ptr<ByKeyIterator> now = store_->NewKeyIterator(store_->GetSnapshot());
  now->Seek("");
  for (const Doc& d : Rest(*now)) EXPECT_EQ(d.value, "new");
}

// A damaged seq index: each value read either returns the document's value
// or fails the walk; no key is passed over.
TEST_F(ReadAheadTest, AFailingSeqIndexReadIsTheIteratorsStatus) {
  Batch tables;
  for (int i = 0; i < 400; ++i) {
    tables.Add(Op::Upsert, Key(i), i + 1, fmt::format("{:0>300}", i));
  }
  WriteTables(tables, 400);
  CorruptTables({"seqIndex"});
  Open();
  const int served = WalkUntilTheFailure(400);

  int ranged = 0;
  const Status s = store_->GetRange(
      store_->GetSnapshot(), "", "",
      [&](Slice& k, Slice&, Slice&) {
        EXPECT_EQ(k.ToString(), Key(ranged++));
        return false;
      },
      true, 0);
  EXPECT_GT(s.code(), Status::OkDocNotFound);
  EXPECT_EQ(ranged, served);
}

// Seeks each followed by ten steps with their values, over documents spread
// across tables and the memtable with seqnos out of key order (sparse
// windows, read one by one), deletes among them, through a snapshot taken
// before later overwrites and through one taken after: each agrees with a
// model of its snapshot.
TEST_F(ReadAheadTest, SeeksWithStepsAgreeWithAModelOfTheirSnapshot) {
  Open();
  constexpr int kKeys = 1500;
  std::map<std::string, std::string> before;
  std::mt19937 rng(5);
  uint64_t seqno = 0;
  auto write = [&](int round, std::map<std::string, std::string>& model) {
    WriteRound(round, kKeys, 3, 0, rng, seqno, model);
  };
  for (int round = 0; round < 3; ++round) {
    write(round, before);
    ASSERT_TRUE(store_->Flush(wal_.get(), KVStore::FlushMode::Normal, BlockingMode::Blocking).ok());
  }
  write(3, before);  // left in the memtable
  const std::shared_ptr<KVStoreSnapshot> old = store_->GetSnapshot();
  std::map<std::string, std::string> after = before;
  write(4, after);
  ASSERT_TRUE(store_->Flush(wal_.get(), KVStore::FlushMode::Normal, BlockingMode::Blocking).ok());
  write(5, after);

  for (const auto& [snap, model] :
       {std::pair{old, &before}, std::pair{store_->GetSnapshot(), &after}}) {
    std::unique_ptr<ByKeyIterator> it = store_->NewKeyIterator(snap);
    CheckSeeksWithSteps(*it, *model, kKeys, 200, rng);
  }
}

// Point reads and seeks with ten steps against a model of their snapshot,
// over documents in compacted levels, level-0 tables and the memtable, with
// deletes and overwrites, without a block cache and with one that caches
// data blocks; each read twice, so that cached blocks serve the second.
class CachingModelTest : public ReadAheadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CachingModelTest, PointReadsAndSeeksAgreeWithAModelOfTheirSnapshot) {
  BlockCache cache(4, 8 << 20);
  if (GetParam()) blockCache_ = &cache;
  config_.EnableDataBlockCaching = GetParam();
  Open();
  constexpr int kKeys = 1200;
  std::mt19937 rng(17);
  uint64_t seqno = 0;
  std::map<std::string, std::string> model;
  auto write = [&](int round) { WriteRound(round, kKeys, 2, 200, rng, seqno, model); };
  auto flush = [&] {
    ASSERT_TRUE(store_->Flush(wal_.get(), KVStore::FlushMode::Normal, BlockingMode::Blocking).ok());
  };
  for (int round = 0; round < 2; ++round) {
    write(round);
    flush();
  }
  ASSERT_TRUE(store_->Compact(Larch::StoreType::All, {}).ok());
  write(2);
  flush();   // level 0 over the compacted levels
  write(3);  // left in the memtable
  std::shared_ptr<KVStoreSnapshot> snap = store_->GetSnapshot();
  const std::map<std::string, std::string> seen = model;
  write(4);  // after the snapshot: never seen through it

  LookupBufferPair buffers;
  std::unique_ptr<ByKeyIterator> it = store_->NewKeyIterator(snap);
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kKeys + 5; ++i) {
      Slice meta, value;
      const Status s = store_->Get(Key(i), snap, buffers, meta, value);
      const auto expected = seen.find(Key(i));
      if (expected == seen.end()) {
        EXPECT_EQ(s.code(), Status::OkDocNotFound) << Key(i);
        continue;
      }
      ASSERT_TRUE(s.ok()) << Key(i) << ": " << s.String();
      EXPECT_EQ(value.ToString(), expected->second) << Key(i);
    }
    CheckSeeksWithSteps(*it, seen, kKeys, 150, rng);
  }
  // Everything that holds blocks of the cache goes before it.
  it.reset();
  snap.reset();
  store_->Shutdown(false, nullptr);
  store_.reset();
  blockCache_ = nullptr;
}

INSTANTIATE_TEST_SUITE_P(CachingModes, CachingModelTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "DataBlocksCached" : "NoBlockCache";
                         });

// A walk from a region whose seqnos run against key order into one where
// they follow it: the values read one by one after sparse windows stay few,
// and the dense region is fetched by walks of the seq index.
TEST_F(ReadAheadTest, AWalkIntoDenseSeqnosLeavesPointReadsBehind) {
  Open();
  constexpr int kSparse = 300;
  constexpr int kKeys = 1000;
  Batch fill;
  for (int n = 0; n < kSparse; ++n) {
    const int i = (n * 7919) % kSparse;
    fill.Add(Op::Upsert, Key(i), 10 * n + 1, fmt::format("v{}", i));
  }
  for (int i = kSparse; i < kKeys; ++i) {
    fill.Add(Op::Upsert, Key(i), 10 * kSparse + i, fmt::format("v{}", i));
  }
  MustWrite(fill);
  ASSERT_TRUE(store_->Flush(wal_.get(), KVStore::FlushMode::Normal, BlockingMode::Blocking).ok());
  std::unique_ptr<ByKeyIterator> it = store_->NewKeyIterator(store_->GetSnapshot());
  const uint64_t gets = store_->GetStats().seqStats.NItemsGet;
  it->Seek("");
  const std::vector<Doc> docs = Rest(*it);
  ASSERT_EQ(docs.size(), static_cast<size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(docs[i].value, fmt::format("v{}", i));
  // The sparse region and the window that reaches past it (read in seqno
  // order: at most 256 entries here), and a few more.
  EXPECT_LT(store_->GetStats().seqStats.NItemsGet - gets, 600u);
}

}  // namespace
}  // namespace larch
