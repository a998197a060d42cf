#include "lsm/memtable/memtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lsm/memtable/memtable_iterator.h"
#include "lsm/mvcc/test_iterators.h"
#include "platform/precondition.h"

namespace larch {
namespace {

int Bytewise(const Slice& a, const Slice& b) { return a.compare(b); }

struct Version {
  std::string userKey;
  int64_t seq;
  uint8_t op;
  std::string value;
  bool operator==(const Version&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Version& v) {
  return os << v.userKey << "@" << v.seq << "/" << int(v.op) << "=" << v.value;
}

std::vector<Version> Scan(Iterator& it) {
  std::vector<Version> out;
  for (; it.Valid(); it.Next()) {
    const lsm::MVCCKey k = lsm::MVCCKey::Decode(it.Key());
    out.push_back({k.userKey.ToString(), k.seqno, k.op, it.Value().ToString()});
  }
  return out;
}

class MemtableTest : public ::testing::Test {
 protected:
  MemtableTest()
      : memtable(std::make_unique<Memtable>(
            KeyVersionCompare(Bytewise),
            [this](uint64_t bytes, bool allocated) { held += allocated ? bytes : -int64_t(bytes); },
            [] { return uint64_t{4096}; })) {}

  void Add(Operation op, int64_t seq, const std::string& key, const std::string& value = "") {
    const Status s = memtable->Add(op, seq, Slice(key), Slice(value));
    ASSERT_TRUE(s.ok()) << s.String();
  }

  std::vector<Version> ScanAll() {
    auto it = memtable->NewIterator();
    it->SeekToFirst();
    return Scan(*it);
  }

  int64_t held = 0;
  std::unique_ptr<Memtable> memtable;
};

TEST_F(MemtableTest, Emptiness) {
  EXPECT_TRUE(memtable->IsEmpty());
  Add(Operation::Update, 1, "a", "x");
  EXPECT_FALSE(memtable->IsEmpty());

  Memtable other(KeyVersionCompare(Bytewise), nullptr, nullptr);
  other.SetState(Memtable::State::Immutable);
  other.AttachIterator(
      std::make_unique<VectorOperationIterator>(std::vector<VectorOperationIterator::Item>{}));
  EXPECT_FALSE(other.IsEmpty()) << "an attached iterator counts";
  other.ClearAttachedIterators();
  EXPECT_TRUE(other.IsEmpty());
}

TEST_F(MemtableTest, VersionsIterateNewestFirst) {
  Add(Operation::Update, 5, "k", "five");
  Add(Operation::Delete, 6, "k");
  Add(Operation::Delta, 3, "j", "d");
  EXPECT_EQ(ScanAll(),
            (std::vector<Version>{{"j", 3, 2, "d"}, {"k", 6, 1, ""}, {"k", 5, 0, "five"}}));
}

TEST_F(MemtableTest, ValuePiecesAreStoredAsOneValue) {
  struct Case {
    const char* key;
    std::vector<std::string> pieces;
    const char* want;
  };
  const Case cases[] = {
      {"a", {"he", "", "llo", " ", "world"}, "hello world"},
      {"b", {"", ""}, ""},
      {"c", {}, ""},
      {"d", {"one"}, "one"},
  };
  std::vector<Version> want;
  for (const Case& c : cases) {
    std::vector<Slice> slices(c.pieces.begin(), c.pieces.end());
    const Status s = memtable->Add(Operation::Update, 4, Slice(c.key), slices);
    ASSERT_TRUE(s.ok()) << s.String();
    want.push_back({c.key, 4, 0, c.want});
  }
  EXPECT_EQ(ScanAll(), want);
}

TEST_F(MemtableTest, SequenceMarkHidesNewerRecords) {
  Add(Operation::Update, 12, "a", "new");
  Add(Operation::Update, 9, "a", "old");
  Add(Operation::Update, 12, "b", "new");
  Add(Operation::Update, 10, "c", "at mark");
  EXPECT_EQ(ScanAll().size(), 4u) << "mark 0 hides nothing";
  memtable->SetSequenceMark(10);
  EXPECT_EQ(ScanAll(), (std::vector<Version>{{"a", 9, 0, "old"}, {"c", 10, 0, "at mark"}}));
  auto it = memtable->NewIterator();
  it->Seek(Slice(MakeMVCCKey("b", 100, Operation::Seek)));
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(UserKeyOf(it->Key()).ToString(), "c");
}

TEST_F(MemtableTest, SeekLandsOnTheNextStoredKey) {
  for (const char* k : {"b", "d", "f"}) Add(Operation::Update, 1, k, k);
  auto it = memtable->NewIterator();
  struct Case {
    std::string probe;
    const char* want;  // null: past the end
  };
  const Case cases[] = {
      {MakeMVCCKey("a", 9, Operation::Seek), "b"},     {MakeMVCCKey("c", 9, Operation::Seek), "d"},
      {MakeMVCCKey("d", 1, Operation::Seek), "d"},     {MakeMVCCKey("d", 0, Operation::Seek), "f"},
      {MakeMVCCKey("g", 9, Operation::Seek), nullptr},
  };
  for (const Case& c : cases) {
    it->Seek(Slice(c.probe));
    if (c.want == nullptr) {
      EXPECT_FALSE(it->Valid()) << c.probe;
    } else {
      ASSERT_TRUE(it->Valid()) << c.want;
      EXPECT_EQ(UserKeyOf(it->Key()).ToString(), c.want);
      EXPECT_EQ(it->Value().ToString(), c.want);
    }
  }
}

TEST_F(MemtableTest, RefusesKeysLongerThanTheRecordAllows) {
  const std::string longest(kMaxUserKeySize, 'x');
  Add(Operation::Update, 1, longest, "v");
  const std::string tooLong(kMaxUserKeySize + 1, 'y');
  const Status s = memtable->Add(Operation::Update, 2, Slice(tooLong), Slice("v"));
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_NE(s.String().find("65527 bytes is longer than the limit of 65526"), std::string::npos)
      << s.String();
  const Status huge =
      memtable->Add(Operation::Update, 3, Slice(std::string(200000, 'z')), Slice("v"));
  EXPECT_EQ(huge.code(), Status::Invalid);
  // Nothing truncated went in: the one stored key is whole.
  const std::vector<Version> all = ScanAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].userKey, longest);
}

TEST_F(MemtableTest, AttachingNeedsAFrozenMemtable) {
  auto attach = [this] {
    memtable->AttachIterator(
        std::make_unique<VectorOperationIterator>(std::vector<VectorOperationIterator::Item>{}));
  };
  try {
    attach();
    FAIL() << "a mutable memtable took an iterator";
  } catch (const hd::PreconditionError& e) {
    EXPECT_NE(
        std::string(e.what()).find("'state == State::Immutable || state == State::FlushFailed'"),
        std::string::npos)
        << e.what();
  }
  memtable->SetState(Memtable::State::FlushFailed);
  EXPECT_NO_THROW(attach());
  memtable->SetState(Memtable::State::Flushing);
  EXPECT_THROW(attach(), hd::PreconditionError);
}

std::unique_ptr<VectorOperationIterator> DocSequence() {
  return std::make_unique<VectorOperationIterator>(std::vector<VectorOperationIterator::Item>{
      {"b", "vb", Operation::Delta}, {"d", "vd", Operation::Delta}, {"e", "ve", Operation::Delta}});
}

TEST_F(MemtableTest, FlushIteratorMergesAttachedSources) {
  Add(Operation::Update, 3, "a", "va");
  Add(Operation::Update, 4, "d", "vd4");
  memtable->SetState(Memtable::State::Immutable);
  memtable->SetSequenceMark(7);
  memtable->AttachIterator(DocSequence());
  auto it = memtable->NewFlushIterator();
  it->SeekToFirst();
  EXPECT_EQ(Scan(*it), (std::vector<Version>{{"a", 3, 0, "va"},
                                             {"b", 7, 2, "vb"},
                                             {"d", 7, 2, "vd"},
                                             {"d", 4, 0, "vd4"},
                                             {"e", 7, 2, "ve"}}));
  // Without attached sources, the plain records.
  memtable->ClearAttachedIterators();
  auto plain = memtable->NewFlushIterator();
  plain->SeekToFirst();
  EXPECT_EQ(Scan(*plain).size(), 2u);
}

TEST_F(MemtableTest, BulkLoadStampsTheSequenceMark) {
  memtable->SetState(Memtable::State::Immutable);
  memtable->SetSequenceMark(7);
  memtable->AttachIterator(DocSequence());
  ASSERT_TRUE(memtable->BulkLoadAttachedIterators().ok());
  EXPECT_EQ(ScanAll(),
            (std::vector<Version>{{"b", 7, 2, "vb"}, {"d", 7, 2, "vd"}, {"e", 7, 2, "ve"}}));
  auto it = memtable->NewFlushIterator();
  EXPECT_NE(dynamic_cast<MemtableIterator*>(it.get()), nullptr) << "the attached list is empty";
}

TEST_F(MemtableTest, BulkLoadRefusesAFailingSource) {
  memtable->SetState(Memtable::State::Immutable);
  auto broken = DocSequence();
  broken->status_ = Status(Status::IOError, "lost");
  memtable->AttachIterator(std::move(broken));
  try {
    (void)memtable->BulkLoadAttachedIterators();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Unexpected as memtable bulkload OperationIterator should always have OK status");
  }
}

TEST(MvccIteratorAdaptorTest, StampsKeysAndRefusesSeek) {
  mvccIteratorAdaptor adaptor(DocSequence(), 0x0102);
  adaptor.SeekToFirst();
  ASSERT_TRUE(adaptor.Valid());
  EXPECT_EQ(adaptor.Key().ToString(), MakeMVCCKey("b", 0x0102, Operation::Delta));
  EXPECT_EQ(adaptor.GetOperation(), Operation::Delta);
  EXPECT_EQ(adaptor.Value().ToString(), "vb");
  try {
    adaptor.Seek(Slice("b"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unimplemented");
  }
}

TEST_F(MemtableTest, MemoryIsTrackedAndReleased) {
  EXPECT_EQ(held, int64_t(sizeof(SkipList)));
  for (int i = 0; i < 1000; ++i) Add(Operation::Update, i + 1, fmt::format("key{:05}", i), "value");
  EXPECT_GT(memtable->MemoryUsed(), 1000u * (6 + 8 + 9 + 5));
  EXPECT_GT(held, int64_t(memtable->MemoryUsed()));
  memtable.reset();
  EXPECT_EQ(held, 0);
}

// Orders (user key, seq) the way KeyVersionCompare does.
struct ModelOrder {
  bool operator()(const std::pair<std::string, int64_t>& a,
                  const std::pair<std::string, int64_t>& b) const {
    if (a.first != b.first) return a.first < b.first;
    return a.second > b.second;
  }
};

TEST_F(MemtableTest, MatchesAModelInEveryInsertOrder) {
  for (const char* order : {"ascending", "descending", "random", "ascending between random"}) {
    SCOPED_TRACE(order);
    memtable = std::make_unique<Memtable>(KeyVersionCompare(Bytewise), nullptr,
                                          [] { return uint64_t{512}; });
    std::vector<std::pair<std::string, int64_t>> items;
    for (int k = 0; k < 300; ++k) {
      for (int64_t seq : {3, 2, 1}) items.emplace_back(fmt::format("{:04}", k), seq + k * 3);
    }
    if (std::string(order) == "descending") std::reverse(items.begin(), items.end());
    if (std::string(order) == "random") std::shuffle(items.begin(), items.end(), std::mt19937(7));
    if (std::string(order) == "ascending between random") {
      // As the seq index takes them: new keys above all, each followed by an
      // older one somewhere below (the appends must not lose the tail).
      std::vector<std::pair<std::string, int64_t>> high(items.begin() + items.size() / 2,
                                                        items.end());
      std::vector<std::pair<std::string, int64_t>> low(items.begin(),
                                                       items.begin() + items.size() / 2);
      std::shuffle(low.begin(), low.end(), std::mt19937(11));
      items.clear();
      for (size_t i = 0; i < high.size(); ++i) {
        items.push_back(high[i]);
        if (i < low.size()) items.push_back(low[i]);
      }
    }
    std::map<std::pair<std::string, int64_t>, std::string, ModelOrder> model;
    for (const auto& [k, seq] : items) {
      Add(Operation::Update, seq, k, k + "#" + std::to_string(seq));
      model[{k, seq}] = k + "#" + std::to_string(seq);
    }
    std::vector<Version> want;
    for (const auto& [ks, v] : model) want.push_back({ks.first, ks.second, 0, v});
    EXPECT_EQ(ScanAll(), want);
    // Every stored version is found by a seek on itself.
    auto it = memtable->NewIterator();
    for (const auto& [ks, v] : model) {
      it->Seek(Slice(MakeMVCCKey(ks.first, ks.second, Operation::Seek)));
      ASSERT_TRUE(it->Valid());
      ASSERT_EQ(it->Value().ToString(), v);
    }
  }
}

// One writer inserts while readers scan and seek without locks; every
// reader must see a sorted list that holds at least what was published
// before it started.
TEST(MemtableConcurrencyTest, ReadersRunBesideTheWriter) {
  Memtable memtable(KeyVersionCompare(Bytewise), nullptr, [] { return uint64_t{8192}; });
  constexpr int kKeys = 4000;
  std::vector<int> order(kKeys);
  for (int i = 0; i < kKeys; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  std::atomic<int> published{0};
  std::atomic<bool> failed{false};

  std::thread writer([&] {
    for (int i : order) {
      const std::string key = fmt::format("{:06}", i);
      if (!memtable.Add(Operation::Update, i + 1, Slice(key), Slice(key)).ok()) failed = true;
      published.fetch_add(1, std::memory_order_release);
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(r);
      while (published.load(std::memory_order_acquire) < kKeys) {
        const int seen = published.load(std::memory_order_acquire);
        auto it = memtable.NewIterator();
        int count = 0;
        std::string last;
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
          const std::string key = UserKeyOf(it->Key()).ToString();
          if (!last.empty() && key <= last) failed = true;
          if (it->Value().ToString() != key) failed = true;
          last = key;
          count++;
        }
        if (count < seen) failed = true;
        if (seen > 0) {
          // A key published before this pass is found by a seek.
          const int i = order[rng() % seen];
          const std::string key = fmt::format("{:06}", i);
          it->Seek(Slice(MakeMVCCKey(key, INT64_MAX, Operation::Seek)));
          if (!it->Valid() || UserKeyOf(it->Key()).ToString() != key) failed = true;
        }
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(failed.load());
  auto it = memtable.NewIterator();
  it->SeekToFirst();
  EXPECT_EQ(Scan(*it).size(), size_t{kKeys});
}

}  // namespace
}  // namespace larch
