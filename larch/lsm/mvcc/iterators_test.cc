#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lsm/mvcc/iterator_with_filter.h"
#include "lsm/mvcc/join_iterator.h"
#include "lsm/mvcc/key_utils.h"
#include "lsm/mvcc/merge_iterator.h"
#include "lsm/mvcc/mvcc_key.h"
#include "lsm/mvcc/mvcc_table_test_util.h"
#include "lsm/mvcc/test_iterators.h"
#include "platform/precondition.h"

namespace larch {
namespace {

using Items = VectorIterator::Items;

Items Keys(const std::vector<std::string>& keys) {
  Items items;
  for (const std::string& k : keys) items.emplace_back(k, "v" + k);
  return items;
}

std::vector<std::string> Drain(Iterator& it) {
  std::vector<std::string> keys;
  for (; it.Valid(); it.Next()) keys.push_back(it.Key().ToString());
  return keys;
}

std::unique_ptr<MergeIterator> Merge(const std::vector<Items>& children) {
  auto merge = std::make_unique<MergeIterator>(VectorIterator::BytewiseComparator());
  for (const Items& c : children) merge->AddIterator(std::make_unique<VectorIterator>(c));
  return merge;
}

TEST(MergeIteratorTest, MergesSortedChildren) {
  auto merge = Merge({Keys({"1", "4"}), Keys({"2", "3"}), Keys({})});
  merge->SeekToFirst();
  EXPECT_EQ(Drain(*merge), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_TRUE(merge->status().ok());

  auto seeked = Merge({Keys({"1", "4", "7"}), Keys({"2", "3", "8"}), Keys({"5"})});
  seeked->Seek(Slice("35"));
  EXPECT_EQ(Drain(*seeked), (std::vector<std::string>{"4", "5", "7", "8"}));
}

TEST(MergeIteratorTest, EqualKeysFollowTheHeapRules) {
  auto merge = std::make_unique<MergeIterator>(VectorIterator::BytewiseComparator());
  for (const char* v : {"0", "1", "2"}) {
    merge->AddIterator(std::make_unique<VectorIterator>(Items{{"a", v}}));
  }
  merge->SeekToFirst();
  std::vector<std::string> values;
  for (; merge->Valid(); merge->Next()) values.push_back(merge->Value().ToString());
  EXPECT_EQ(values, (std::vector<std::string>{"0", "1", "2"}));
}

// A merge is repositioned in place: each seek starts from a fresh heap, so
// nothing of the previous position (children left on the heap, exhausted
// children, an earlier failure) survives it.
TEST(MergeIteratorTest, RepositioningStartsAfresh) {
  auto merge = std::make_unique<MergeIterator>(VectorIterator::BytewiseComparator());
  merge->AddIterator(std::make_unique<VectorIterator>(Keys({"1", "4", "7"})));
  merge->AddIterator(std::make_unique<VectorIterator>(Keys({"2", "5"})));
  auto failing = std::make_unique<VectorIterator>(Keys({"3"}));
  VectorIterator* third = failing.get();
  merge->AddIterator(std::move(failing));

  struct Case {
    const char* seek;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"", {"1", "2", "3", "4", "5", "7"}}, {"45", {"5", "7"}},
      {"3", {"3", "4", "5", "7"}},          {"8", {}},
      {"", {"1", "2", "3", "4", "5", "7"}},
  };
  for (const Case& c : cases) {
    merge->Seek(Slice(c.seek));
    EXPECT_EQ(Drain(*merge), c.keys) << "seek " << c.seek;
    EXPECT_TRUE(merge->status().ok());
  }

  // Half a walk, then a seek back: no child is on the heap twice.
  merge->Seek(Slice("2"));
  merge->Next();
  merge->Seek(Slice());
  EXPECT_EQ(Drain(*merge), (std::vector<std::string>{"1", "2", "3", "4", "5", "7"}));

  // A failure stops the merge for that positioning only.
  third->failAtEnd = Status(Status::IOError, "read failed");
  merge->Seek(Slice("3"));
  EXPECT_EQ(Drain(*merge), (std::vector<std::string>{"3"}));
  EXPECT_EQ(merge->status().code(), Status::IOError);
  third->failAtEnd = Status();
  merge->Seek(Slice("4"));
  EXPECT_EQ(Drain(*merge), (std::vector<std::string>{"4", "5", "7"}));
}

// Deferred children stay unpositioned (a failure they would report is not
// seen) until the first Next or PositionDeferred, then merge as usual.
TEST(MergeIteratorTest, DeferredChildrenJoinAtTheFirstNext) {
  auto merge = std::make_unique<MergeIterator>(VectorIterator::BytewiseComparator());
  merge->AddIterator(std::make_unique<VectorIterator>(Keys({"1", "4", "7"})));
  auto later = std::make_unique<VectorIterator>(Keys({"5", "8"}));
  VectorIterator* deferred = later.get();
  merge->AddIterator(std::move(later));
  const std::vector<bool> defer = {false, true};

  merge->SeekDeferring(Slice("4"), defer);
  ASSERT_TRUE(merge->Valid());
  EXPECT_EQ(merge->Key().ToString(), "4");
  EXPECT_EQ(Drain(*merge), (std::vector<std::string>{"4", "5", "7", "8"}));

  deferred->failAtSeek = Status(Status::IOError, "read failed");
  merge->SeekDeferring(Slice("4"), defer);
  ASSERT_TRUE(merge->Valid());
  EXPECT_TRUE(merge->status().ok());
  merge->Next();
  EXPECT_FALSE(merge->Valid());
  EXPECT_EQ(merge->status().code(), Status::IOError);
  deferred->failAtSeek = Status();

  merge->SeekDeferring(Slice("6"), defer);
  merge->PositionDeferred();
  EXPECT_EQ(Drain(*merge), (std::vector<std::string>{"7", "8"}));

  // A plain seek forgets what the last one deferred: no child twice.
  merge->SeekDeferring(Slice("4"), defer);
  merge->Seek(Slice("2"));
  EXPECT_EQ(Drain(*merge), (std::vector<std::string>{"4", "5", "7", "8"}));
}

TEST(MergeIteratorTest, ChildFailureAtSeekStopsTheMerge) {
  auto merge = std::make_unique<MergeIterator>(VectorIterator::BytewiseComparator());
  merge->AddIterator(std::make_unique<VectorIterator>(Keys({"1", "2"})));
  auto broken = std::make_unique<VectorIterator>(Keys({"3"}));
  broken->failAtSeek = Status(Status::IOError, "read failed");
  merge->AddIterator(std::move(broken));
  merge->SeekToFirst();
  EXPECT_FALSE(merge->Valid());
  EXPECT_EQ(merge->status().code(), Status::IOError);
}

TEST(MergeIteratorTest, FirstFailureAtEndIsKept) {
  auto merge = std::make_unique<MergeIterator>(VectorIterator::BytewiseComparator());
  auto first = std::make_unique<VectorIterator>(Keys({"1"}));
  first->failAtEnd = Status(Status::Corruption, "bad block");
  auto second = std::make_unique<VectorIterator>(Keys({"2", "3"}));
  second->failAtEnd = Status(Status::IOError, "read failed");
  merge->AddIterator(std::move(first));
  merge->AddIterator(std::move(second));
  merge->SeekToFirst();
  ASSERT_TRUE(merge->Valid());
  merge->Next();
  EXPECT_FALSE(merge->Valid());
  EXPECT_EQ(merge->status().code(), Status::Corruption);
  merge->Next();  // does nothing once stopped
  EXPECT_EQ(merge->status().code(), Status::Corruption);
}

TEST(MergeIteratorTest, SettingsReachChildrenAddedLater) {
  MergeIterator merge(VectorIterator::BytewiseComparator());
  auto before = std::make_unique<VectorIterator>(Keys({"1"}));
  VectorIterator* b = before.get();
  merge.AddIterator(std::move(before));
  merge.SetCachingMode(Iterator::CacheDefault);
  merge.SetSequentialReads();
  auto after = std::make_unique<VectorIterator>(Keys({"2"}));
  VectorIterator* a = after.get();
  merge.AddIterator(std::move(after));
  VectorIterator unowned(Keys({"3"}));
  merge.AddIteratorNoOwn(&unowned);

  EXPECT_EQ(b->cachingMode, Iterator::LookupOnly);
  EXPECT_FALSE(b->sequentialReads);
  EXPECT_EQ(a->cachingMode, Iterator::CacheDefault);
  EXPECT_TRUE(a->sequentialReads);
  EXPECT_EQ(unowned.cachingMode, -1) << "no settings for an unowned child";

  a->Stats().NReadBytes = 10;
  unowned.Stats().NReadBytes = 5;
  unowned.Stats().NBlockCacheHits = 2;
  merge.SeekToFirst();
  EXPECT_EQ(Drain(merge), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(merge.GetReaderStats().NReadBytes, 15u);
  EXPECT_EQ(merge.GetReaderStats().NBlockCacheHits, 2u);
}

TEST(IteratorWithFilterTest, HidesRejectedItems) {
  IteratorWithFilter odd(std::make_unique<VectorIterator>(Keys({"1", "2", "3", "4", "5"})),
                         [](const Slice& k, const Slice&) { return (k[0] - '0') % 2 == 0; });
  odd.SeekToFirst();
  EXPECT_EQ(Drain(odd), (std::vector<std::string>{"1", "3", "5"}));
  odd.Seek(Slice("2"));
  EXPECT_EQ(Drain(odd), (std::vector<std::string>{"3", "5"}));

  IteratorWithFilter none(std::make_unique<VectorIterator>(Keys({"1", "2"})),
                          [](const Slice&, const Slice&) { return true; });
  none.SeekToFirst();
  EXPECT_FALSE(none.Valid());
  EXPECT_TRUE(none.status().ok());
}

TEST(KeyUtilsTest, CompareKeys) {
  EXPECT_LT(CompareKeys(Slice("ab"), Slice("abc")), 0);
  EXPECT_EQ(CompareKeys(Slice(""), Slice("a")), -1);
  EXPECT_EQ(CompareKeys(Slice(""), Slice("")), 0);
  EXPECT_GT(CompareKeys(Slice("b"), Slice("abc")), 0);
  EXPECT_GT(CompareKeys(Slice("\xff"), Slice("\x01")), 0) << "bytes compare unsigned";
}

TEST(KeyUtilsTest, KeyRangesOverlap) {
  const KeyComparator cmp = VectorIterator::BytewiseComparator();
  struct Case {
    const char *aMin, *aMax, *bMin, *bMax;
    bool overlap;
  };
  const Case cases[] = {
      {"a", "c", "c", "e", true}, {"a", "b", "c", "e", false}, {"c", "e", "a", "b", false},
      {"a", "z", "c", "d", true}, {"c", "d", "a", "z", true},  {"a", "a", "a", "a", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyRangesOverlap(cmp, c.aMin, c.aMax, c.bMin, c.bMax), c.overlap)
        << c.aMin << c.aMax << " " << c.bMin << c.bMax;
  }
}

class LevelTablesTest : public MVCCTableFixture {
 protected:
  // One table of the given user keys, each with versions 2 and 1.
  std::shared_ptr<Table> Write(uint64_t id, const std::vector<std::string>& userKeys) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const std::string& k : userKeys) {
      for (int64_t seq : {2, 1}) {
        items.emplace_back(MakeMVCCKey(k, seq, Operation::Update), k + "@" + std::to_string(seq));
      }
    }
    return WriteVersions(id, items);
  }

  std::vector<std::shared_ptr<Table>> Level() {
    return {Write(1, {"a", "c"}), Write(2, {"d", "f"}), Write(3, {"h", "k"})};
  }

  static std::vector<std::string> Values(Iterator& it) {
    std::vector<std::string> values;
    for (; it.Valid(); it.Next()) values.push_back(it.Value().ToString());
    return values;
  }
};

TEST_F(LevelTablesTest, FindTableForKey) {
  const auto tables = Level();
  const KeyComparator userKeys = [](const Slice& a, const Slice& b) {
    return UserKeyOf(a).compare(UserKeyOf(b));
  };
  struct Case {
    const char* key;
    int index;
  };
  for (const Case& c : {Case{"a", 0}, Case{"f", 1}, Case{"g", 2}, Case{"z", 3}}) {
    const std::string key = MakeMVCCKey(c.key, 5, Operation::Seek);
    EXPECT_EQ(FindTableForKey(tables, Slice(key), userKeys), c.index) << c.key;
  }
  EXPECT_EQ(FindTableForKey({}, Slice("a"), userKeys), 0);
  // Under version order the largest key of the first table is c@1: a
  // probe for c@0 falls past it.
  EXPECT_EQ(FindTableForKey(tables, Slice(MakeMVCCKey("c", 1, Operation::Seek)), versionCompare),
            0);
  EXPECT_EQ(FindTableForKey(tables, Slice(MakeMVCCKey("c", 0, Operation::Seek)), versionCompare),
            1);
}

TEST_F(LevelTablesTest, JoinIteratorWalksTheLevel) {
  JoinIterator join(Level(), versionCompare);
  join.SetSequentialReads();
  join.SeekToFirst();
  EXPECT_EQ(Values(join), (std::vector<std::string>{"a@2", "a@1", "c@2", "c@1", "d@2", "d@1", "f@2",
                                                    "f@1", "h@2", "h@1", "k@2", "k@1"}));
  EXPECT_TRUE(join.status().ok());
  const ReaderStats all = join.GetReaderStats();
  EXPECT_GE(all.NDataBlockReads, 3u) << "closed tables keep their counts";

  join.Seek(Slice(MakeMVCCKey("c", 1, Operation::Seek)));
  EXPECT_EQ(Values(join), (std::vector<std::string>{"c@1", "d@2", "d@1", "f@2", "f@1", "h@2", "h@1",
                                                    "k@2", "k@1"}));
  // Between two tables: the next table's first version.
  join.Seek(Slice(MakeMVCCKey("g", 9, Operation::Seek)));
  ASSERT_TRUE(join.Valid());
  EXPECT_EQ(join.Value().ToString(), "h@2");
  join.Seek(Slice(MakeMVCCKey("z", 9, Operation::Seek)));
  EXPECT_FALSE(join.Valid());
  EXPECT_TRUE(join.status().ok());
  join.Next();  // past the level: nothing to advance
  EXPECT_FALSE(join.Valid());
}

// Seeks that land in the table already open re-seek its iterator: back
// and forth inside it, after a walk on, and after the level ran out.
TEST_F(LevelTablesTest, JoinIteratorReseeksTheOpenTable) {
  JoinIterator join(Level(), versionCompare);
  join.SetSequentialReads();
  join.Seek(Slice(MakeMVCCKey("c", 9, Operation::Seek)));
  ASSERT_TRUE(join.Valid());
  EXPECT_EQ(join.Value().ToString(), "c@2");
  join.Next();
  join.Next();
  ASSERT_TRUE(join.Valid());
  EXPECT_EQ(join.Value().ToString(), "d@2") << "walked into the next table";
  join.Seek(Slice(MakeMVCCKey("f", 1, Operation::Seek)));
  ASSERT_TRUE(join.Valid());
  EXPECT_EQ(join.Value().ToString(), "f@1");
  join.Seek(Slice(MakeMVCCKey("d", 1, Operation::Seek)));
  EXPECT_EQ(Values(join),
            (std::vector<std::string>{"d@1", "f@2", "f@1", "h@2", "h@1", "k@2", "k@1"}));
  join.Seek(Slice(MakeMVCCKey("k", 1, Operation::Seek)));
  ASSERT_TRUE(join.Valid());
  EXPECT_EQ(join.Value().ToString(), "k@1");
  join.Seek(Slice(MakeMVCCKey("a", 9, Operation::Seek)));
  EXPECT_EQ(Values(join), (std::vector<std::string>{"a@2", "a@1", "c@2", "c@1", "d@2", "d@1", "f@2",
                                                    "f@1", "h@2", "h@1", "k@2", "k@1"}));
  join.Seek(Slice(MakeMVCCKey("a", 1, Operation::Seek)));
  ASSERT_TRUE(join.Valid());
  EXPECT_EQ(join.Value().ToString(), "a@1");
  EXPECT_TRUE(join.status().ok());
}

TEST_F(LevelTablesTest, JoinIteratorStaysOnAFailedTable) {
  auto tables = Level();
  // The middle table's file loses its data under the open table.
  std::filesystem::resize_file(Path(2), 0);
  JoinIterator join(tables, versionCompare);
  join.SeekToFirst();
  std::vector<std::string> values = Values(join);
  EXPECT_EQ(values, (std::vector<std::string>{"a@2", "a@1", "c@2", "c@1"}));
  EXPECT_FALSE(join.status().ok());
}

TEST_F(LevelTablesTest, EmptyLevel) {
  JoinIterator join({}, versionCompare);
  join.SeekToFirst();
  EXPECT_FALSE(join.Valid());
  EXPECT_TRUE(join.status().ok());
}

}  // namespace
}  // namespace larch
