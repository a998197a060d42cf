#include "kvstore/write_batch_iterator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lsm/mvcc/key_utils.h"

namespace larch {
namespace {

using Op = Larch::WriteOperation;

// Owns the bytes of a batch; metadata is the seqno in decimal.
class Batch {
 public:
  Batch& Add(Op::Type type, std::string key, uint64_t seqno, std::string value = "") {
    bytes_.push_back(std::make_unique<std::string>(std::move(key)));
    const std::string& k = *bytes_.back();
    bytes_.push_back(std::make_unique<std::string>(seqno == 0 ? "" : std::to_string(seqno)));
    const std::string& m = *bytes_.back();
    bytes_.push_back(std::make_unique<std::string>(std::move(value)));
    Op op;
    op.type = type;
    op.key = k;
    op.meta = m;
    op.value = *bytes_.back();
    ops_.push_back(op);
    return *this;
  }
  const std::vector<Op>& ops() const { return ops_; }

 private:
  std::vector<std::unique_ptr<std::string>> bytes_;
  std::vector<Op> ops_;
};

uint64_t Seqno(const Slice& meta) { return meta.empty() ? 0 : std::stoull(meta.ToString()); }

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

struct Entry {
  std::string key;
  std::string value;
  Operation op;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> Drain(OperationIterator& it) {
  std::vector<Entry> out;
  for (it.SeekToFirst(); it.Valid(); it.Next()) {
    out.push_back({it.Key().ToString(), it.Value().ToString(), it.GetOperation()});
  }
  return out;
}

std::string SeqKey(uint64_t s) {
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[i] = static_cast<char>((s >> (56 - 8 * i)) & 0xff);
  return k;
}

// The store's callables: values of "big..." keys go to the seq index, "M"
// in the metadata marks a document.
struct Callables {
  int placementCalls = 0;
  int rewriteCalls = 0;
  bool storeMeta = true;
  WriteBatchIteratorBase::RewriteCallback rewrite;

  std::unique_ptr<KeyIndexWriteBatchIterator> Key(const Batch& b) {
    return std::make_unique<KeyIndexWriteBatchIterator>(
        b.ops(), CompareKeys, Placement(), [](const Op& op) { return op.key.size() + 100; },
        Marker(), Rewrite());
  }
  std::unique_ptr<SeqIndexWriteBatchIterator> Seq(const Batch& b) {
    return std::make_unique<SeqIndexWriteBatchIterator>(b.ops(), Seqno, Placement(), Marker(),
                                                        storeMeta, Rewrite());
  }
  WriteBatchIteratorBase::PlacementCheck Placement() {
    return [this](const Slice& key, const Slice&, const Slice&) {
      ++placementCalls;
      return key.starts_with("big");
    };
  }
  static WriteBatchIteratorBase::MarkerCheck Marker() {
    return [](const Slice& meta) { return meta.ToString().find('7') != std::string::npos; };
  }
  WriteBatchIteratorBase::RewriteCallback Rewrite() {
    if (!rewrite) return {};
    return [this](const Op& in, Op& out) {
      ++rewriteCalls;
      return rewrite(in, out);
    };
  }
};

TEST(WriteBatchIteratorTest, EachIndexTakesItsKindsAndNeverTheRollback) {
  Batch b;
  b.Add(Op::Upsert, "a", 1, "va")
      .Add(Op::Insert, "b", 2, "vb")
      .Add(Op::Delete, "c", 3)
      .Add(Op::LocalUpsert, "_l1", 0, "lv")
      .Add(Op::LocalDelete, "_l0", 0)
      .Add(Op::Rollback, "{\"highSeqno\":1}", 0)
      .Add(Op::UserStats, "", 0);
  Callables c;
  std::vector<std::string> keys;
  for (const Entry& e : Drain(*c.Key(b))) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
  keys.clear();
  for (const Entry& e : Drain(*c.Seq(b))) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{SeqKey(1), SeqKey(2), SeqKey(3)}));

  LocalIndexWriteBatchIterator local(b.ops());
  EXPECT_EQ(Drain(local),
            (std::vector<Entry>{{"_l0", "", Operation::Delete}, {"_l1", "lv", Operation::Update}}));
}

TEST(WriteBatchIteratorTest, EmptyBatchesAreNeverValid) {
  Batch none;
  Batch localOnly;
  localOnly.Add(Op::LocalUpsert, "_l", 0, "v");
  Batch docsOnly;
  docsOnly.Add(Op::Upsert, "a", 1, "v");
  Callables c;
  std::vector<std::unique_ptr<OperationIterator>> its;
  its.push_back(c.Key(none));
  its.push_back(c.Seq(localOnly));
  its.push_back(std::make_unique<LocalIndexWriteBatchIterator>(docsOnly.ops()));
  for (auto& it : its) {
    EXPECT_FALSE(it->Valid());
    it->SeekToFirst();
    EXPECT_FALSE(it->Valid());
    it->Next();
    EXPECT_FALSE(it->Valid());
    EXPECT_TRUE(it->status().ok());
  }
}

// Records of one document write: flags, then key (u16 LE), meta (u8),
// size (u32 LE), value.
TEST(WriteBatchIteratorTest, RecordsPlaceTheValueInExactlyOneIndex) {
  struct Case {
    const char* name;
    std::string key, value;
    uint64_t seqno;
    bool storeMeta;
    std::string keyRecord, seqRecord;
    int placementCalls;
  } cases[] = {
      {"value in key index", "k", "vv", 12, true,
       Bytes({0x0e, 2, '1', '2', 101, 0, 0, 0, 'v', 'v'}), Bytes({0x05, 1, 0, 'k', 2, '1', '2'}),
       2},
      {"value in seq index", "big", "vv", 12, true, Bytes({0x0c, 2, '1', '2', 103, 0, 0, 0}),
       Bytes({0x07, 3, 0, 'b', 'i', 'g', 2, '1', '2', 'v', 'v'}), 2},
      {"empty value in both, no check", "k", "", 12, true, Bytes({0x0e, 2, '1', '2', 101, 0, 0, 0}),
       Bytes({0x07, 1, 0, 'k', 2, '1', '2'}), 0},
      {"marker", "k", "v", 17, true, Bytes({0x1e, 2, '1', '7', 101, 0, 0, 0, 'v'}),
       Bytes({0x15, 1, 0, 'k', 2, '1', '7'}), 2},
      {"seq index without metadata", "big", "v", 12, false,
       Bytes({0x0c, 2, '1', '2', 103, 0, 0, 0}), Bytes({0x03, 3, 0, 'b', 'i', 'g', 'v'}), 2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Batch b;
    b.Add(Op::Upsert, tc.key, tc.seqno, tc.value);
    Callables c;
    c.storeMeta = tc.storeMeta;
    EXPECT_EQ(Drain(*c.Key(b)), (std::vector<Entry>{{tc.key, tc.keyRecord, Operation::Update}}));
    EXPECT_EQ(Drain(*c.Seq(b)),
              (std::vector<Entry>{{SeqKey(tc.seqno), tc.seqRecord, Operation::Update}}));
    EXPECT_EQ(c.placementCalls, tc.placementCalls);
  }
}

TEST(WriteBatchIteratorTest, ADeleteIsAnEmptyDeleteEntryInTheKeyIndex) {
  Batch b;
  b.Add(Op::Delete, "k", 9, "ignored");
  // No callable is needed for a delete's key-index entry.
  KeyIndexWriteBatchIterator key(b.ops(), {}, {}, {}, {}, {});
  EXPECT_EQ(Drain(key), (std::vector<Entry>{{"k", std::string(1, '\0'), Operation::Delete}}));

  // Its seq-index entry is built like a write's.
  Callables c;
  EXPECT_EQ(Drain(*c.Seq(b)),
            (std::vector<Entry>{{SeqKey(9), Bytes({0x05, 1, 0, 'k', 1, '9'}), Operation::Update}}));
}

TEST(WriteBatchIteratorTest, SortsPutEqualOperationsLatestFirst) {
  Batch b;
  b.Add(Op::Upsert, "b", 300, "b1")
      .Add(Op::Upsert, "a", 20, "a1")
      .Add(Op::Upsert, "b", 4, "b2")
      .Add(Op::Delete, "b", 300)
      .Add(Op::Upsert, "ab", 5, "ab");
  Callables c;
  std::vector<std::string> keyOrder;
  for (const Entry& e : Drain(*c.Key(b))) {
    ValueFormat record;
    ASSERT_TRUE(record.DecodeFromString(e.value).ok());
    keyOrder.push_back(e.key + "=" + record.value().ToString());
  }
  EXPECT_EQ(keyOrder, (std::vector<std::string>{"a=a1", "ab=ab", "b=", "b=b2", "b=b1"}));

  // Numeric order, which is the byte order of the keys; the two entries of
  // seqno 300 come latest first.
  std::vector<std::string> seqOrder;
  for (const Entry& e : Drain(*c.Seq(b))) seqOrder.push_back(e.value);
  ASSERT_EQ(seqOrder.size(), 5u);
  EXPECT_EQ(seqOrder[0], Bytes({0x05, 1, 0, 'b', 1, '4'}));
  EXPECT_EQ(seqOrder[3], Bytes({0x07, 1, 0, 'b', 3, '3', '0', '0'}));
  EXPECT_EQ(seqOrder[4], Bytes({0x05, 1, 0, 'b', 3, '3', '0', '0'}));
  SeqIndexWriteBatchIterator seq(b.ops(), Seqno, c.Placement(), c.Marker(), true, {});
  std::string last;
  for (seq.SeekToFirst(); seq.Valid(); seq.Next()) {
    EXPECT_LE(last, seq.Key().ToString());
    last = seq.Key().ToString();
  }
}

TEST(WriteBatchIteratorTest, RewriteAppliesOnlyWhereTheValueIsStored) {
  Batch replacement;
  replacement.Add(Op::Upsert, "other", 17, "rewritten");
  struct Case {
    const char* name;
    std::string key;
    bool answer;
    int keyRewrites, seqRewrites;
    std::string keyRecord, seqRecord;
  } cases[] = {
      {"key index stores the value", "k", true, 1, 0,
       Bytes({0x1e, 2, '1', '7', 105, 0, 0, 0, 'r', 'e', 'w', 'r', 'i', 't', 't', 'e', 'n'}),
       Bytes({0x05, 1, 0, 'k', 1, '5'})},
      {"seq index stores the value", "big", true, 0, 1, Bytes({0x0c, 1, '5', 103, 0, 0, 0}),
       Bytes({0x17, 5,   0,   'o', 't', 'h', 'e', 'r', 2,   '1',
              '7',  'r', 'e', 'w', 'r', 'i', 't', 't', 'e', 'n'})},
      {"rewrite answers false", "k", false, 1, 0, Bytes({0x0e, 1, '5', 101, 0, 0, 0, 'v'}),
       Bytes({0x05, 1, 0, 'k', 1, '5'})},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Batch b;
    b.Add(Op::Upsert, tc.key, 5, "v");
    Callables c;
    c.rewrite = [&](const Op&, Op& out) {
      out = replacement.ops()[0];
      return tc.answer;
    };
    // The entry's key is the batch's own.
    EXPECT_EQ(Drain(*c.Key(b)), (std::vector<Entry>{{tc.key, tc.keyRecord, Operation::Update}}));
    EXPECT_EQ(c.rewriteCalls, tc.keyRewrites);
    c.rewriteCalls = 0;
    EXPECT_EQ(Drain(*c.Seq(b)), (std::vector<Entry>{{SeqKey(5), tc.seqRecord, Operation::Update}}));
    EXPECT_EQ(c.rewriteCalls, tc.seqRewrites);
  }
}

TEST(WriteBatchIteratorTest, SeqValueChainAndPiecesWrapTheCallersBytes) {
  Batch b;
  b.Add(Op::Upsert, "big", 17, "the value").Add(Op::Upsert, "k", 18, "");
  for (const bool storeMeta : {true, false}) {
    SCOPED_TRACE(storeMeta ? "with metadata" : "without metadata");
    Callables c;
    c.storeMeta = storeMeta;
    auto seq = c.Seq(b);
    for (seq->SeekToFirst(); seq->Valid(); seq->Next()) {
      const IOBuf chain = seq->ValueBuf();
      std::string joined;
      int pieces = 0;
      bool valueWrapped = false;
      for (const IOBuf* p = &chain; p != nullptr; p = p->next(), ++pieces) {
        joined.append(reinterpret_cast<const char*>(p->data()), p->length());
        for (const Op& op : b.ops()) {
          valueWrapped |=
              !op.value.empty() && reinterpret_cast<const char*>(p->data()) == op.value.data();
        }
      }
      EXPECT_EQ(joined, seq->Value().ToString());
      EXPECT_EQ(chain.computeChainDataLength(), joined.size());
      EXPECT_GT(pieces, storeMeta ? 3 : 2);
      EXPECT_EQ(valueWrapped, seq->Key().ToString() == SeqKey(17));

      // The slices are the chain's pieces, at the same addresses.
      std::array<Slice, SeqIndexWriteBatchIterator::kMaxValuePieces> slices;
      const size_t n = seq->ValuePieces(slices);
      EXPECT_EQ(static_cast<int>(n), pieces);
      std::string fromSlices;
      const IOBuf* p = &chain;
      for (size_t i = 0; i < n && p != nullptr; ++i, p = p->next()) {
        EXPECT_EQ(slices[i].data(), reinterpret_cast<const char*>(p->data()));
        fromSlices.append(slices[i].data(), slices[i].size());
      }
      EXPECT_EQ(fromSlices, joined);
    }
  }
}

TEST(WriteBatchIteratorTest, RepositioningAndSeek) {
  Batch b;
  b.Add(Op::Upsert, "b", 2, "v").Add(Op::Upsert, "a", 1, "v").Add(Op::LocalUpsert, "_l", 0, "v");
  Callables c;
  auto key = c.Key(b);
  auto seq = c.Seq(b);
  LocalIndexWriteBatchIterator local(b.ops());
  std::vector<OperationIterator*> its = {key.get(), seq.get(), &local};
  for (OperationIterator* it : its) {
    it->SeekToFirst();
    const std::string first = it->Key().ToString();
    while (it->Valid()) it->Next();
    it->Next();
    EXPECT_FALSE(it->Valid());
    it->SeekToFirst();
    ASSERT_TRUE(it->Valid());
    EXPECT_EQ(it->Key().ToString(), first);
  }
  struct Case {
    OperationIterator* it;
    const char* message;
  } cases[] = {
      {key.get(), "KeyIndexWriteBatchIterator::Seek not implemented"},
      {seq.get(), "SeqIndexWriteBatchIterator::Seek not implemented"},
      {&local, "LocalIndexWriteBatchIterator::Seek not implemented"},
  };
  for (const Case& tc : cases) {
    try {
      tc.it->Seek("a");
      ADD_FAILURE() << tc.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), tc.message);
    }
  }
}

TEST(WriteBatchIteratorTest, NeededCallablesThatAreEmptyThrow) {
  Batch two;
  two.Add(Op::Upsert, "b", 2, "v").Add(Op::Upsert, "a", 1, "v");
  Batch one;
  one.Add(Op::Upsert, "a", 1, "v");
  Batch emptyValue;
  emptyValue.Add(Op::Upsert, "a", 1, "");
  Callables c;
  auto sizeFn = [](const Op&) { return uint64_t{1}; };
  EXPECT_THROW(KeyIndexWriteBatchIterator(two.ops(), {}, c.Placement(), sizeFn, c.Marker(), {}),
               std::bad_function_call);
  EXPECT_THROW(SeqIndexWriteBatchIterator(two.ops(), {}, c.Placement(), c.Marker(), true, {}),
               std::bad_function_call);
  // One operation needs no comparison; the seqno callback is needed by Key.
  SeqIndexWriteBatchIterator seq(one.ops(), {}, c.Placement(), c.Marker(), true, {});
  seq.SeekToFirst();
  EXPECT_THROW(seq.Key(), std::bad_function_call);

  KeyIndexWriteBatchIterator noPlacement(one.ops(), {}, {}, sizeFn, c.Marker(), {});
  EXPECT_THROW(noPlacement.SeekToFirst(), std::bad_function_call);
  KeyIndexWriteBatchIterator emptyNeedsNoPlacement(emptyValue.ops(), {}, {}, sizeFn, c.Marker(),
                                                   {});
  EXPECT_NO_THROW(emptyNeedsNoPlacement.SeekToFirst());
  KeyIndexWriteBatchIterator noMarker(emptyValue.ops(), {}, {}, sizeFn, {}, {});
  EXPECT_THROW(noMarker.SeekToFirst(), std::bad_function_call);
  KeyIndexWriteBatchIterator noSize(emptyValue.ops(), {}, {}, {}, c.Marker(), {});
  EXPECT_THROW(noSize.SeekToFirst(), std::bad_function_call);
}

TEST(WriteBatchIteratorTest, RecordSizeKeepsItsLow32Bits) {
  Batch b;
  b.Add(Op::Upsert, "a", 1, "");
  KeyIndexWriteBatchIterator key(b.ops(), CompareKeys, {},
                                 [](const Op&) { return (uint64_t{1} << 32) + 7; },
                                 Callables::Marker(), {});
  key.SeekToFirst();
  EXPECT_EQ(key.Value().ToString(), Bytes({0x0e, 1, '1', 7, 0, 0, 0}));
}

}  // namespace
}  // namespace larch
