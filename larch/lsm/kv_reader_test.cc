#include "lsm/kv_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lsm/key_functions.h"
#include "lsm/mvcc/mvcc_delta_merge.h"
#include "lsm/mvcc/mvcc_key.h"
#include "lsm/sstable/iterator.h"
#include "util/utils.h"

namespace larch {
namespace {

std::string MVCC(const std::string& user, uint64_t sn, uint8_t op = 0) {
  std::string k = user;
  for (int i = 7; i >= 0; i--) k.push_back(static_cast<char>(sn >> (8 * i)));
  k.push_back(static_cast<char>(op));
  return k;
}

Slice UserKey(const Slice& k) { return Slice(k.data(), k.size() < 9 ? 0 : k.size() - 9); }

int UserCompare(const Slice& a, const Slice& b) { return UserKey(a).compare(UserKey(b)); }

// Items in the order given (callers list them in MVCC order).
class VectorIterator : public Iterator {
 public:
  explicit VectorIterator(std::vector<std::pair<std::string, std::string>> items)
      : items(std::move(items)) {}
  void SeekToFirst() override { pos = 0; }
  void Seek(const Slice&) override { pos = 0; }
  bool Valid() const override { return pos < items.size(); }
  void Next() override { pos++; }
  Slice Key() const override { return Slice(items[pos].first); }
  Slice Value() const override { return Slice(items[pos].second); }
  Status status() const override { return Status(); }
  size_t pos = 0;

 private:
  std::vector<std::pair<std::string, std::string>> items;
};

std::vector<std::pair<std::string, std::string>> Items() {
  return {{MVCC("a", 9), "a9"},
          {MVCC("a", 7, 2), "a7"},
          {MVCC("a", 3), "a3"},
          {MVCC("b", 5), "b5"},
          {MVCC("c", 2, 1), ""}};
}

std::vector<std::string> Values(std::vector<KVReader::Version>& versions) {
  std::vector<std::string> out;
  for (auto& [k, v] : versions) {
    out.emplace_back(reinterpret_cast<const char*>(v.data()), v.length());
  }
  return out;
}

TEST(KeyFunctions, PrefixComparisons) {
  EXPECT_EQ(PrefixCompare(Slice("ab"), Slice("abc")), 0);
  EXPECT_LT(PrefixCompare(Slice("abc"), Slice("abd")), 0);
  EXPECT_EQ(PrefixCompareN(Slice("abc"), Slice("abd"), 2), 0);
  EXPECT_GT(PrefixCompareN(Slice("abd"), Slice("abc"), 3), 0);
  EXPECT_EQ(PrefixCompareN(Slice(""), Slice("x"), 5), 0);
  EXPECT_EQ(CompareInt64(-1, 1), -1);
  EXPECT_EQ(CompareInt64(1, -1), 1);
  EXPECT_EQ(CompareInt64(4, 4), 0);
}

TEST(KeyFunctions, TreeKeyHashIgnoresTheVersionOrTakesThePrefix) {
  EXPECT_EQ(TreeKeyHash(Slice(MVCC("key", 1, 0)), 0), TreeKeyHash(Slice(MVCC("key", 99, 1)), 0));
  EXPECT_EQ(TreeKeyHash(Slice(MVCC("key", 1, 0)), 0), KeyHash32(Slice("key")));
  EXPECT_EQ(TreeKeyHash(Slice(""), 0), KeyHash32(Slice("")));
  EXPECT_EQ(TreeKeyHash(Slice(MVCC("abcX", 1)), 3), TreeKeyHash(Slice(MVCC("abcY", 2)), 3));
  EXPECT_NE(TreeKeyHash(Slice(MVCC("abcX", 1)), 0), TreeKeyHash(Slice(MVCC("abcY", 1)), 0));
}

TEST(KeyFunctions, MVCCKeyToStringNamesTheOperation) {
  const UserKeyPrinter printer = [](const Slice& k) {
    return std::make_pair("{\"k\":\"" + k.ToString() + "\"}", Status());
  };
  EXPECT_EQ(MVCCKeyToString(printer, Slice(MVCC("doc", 42, 3))),
            "{\"k\":\"doc\",\"op\":\"seek\",\"sn\":42}");
  EXPECT_EQ(MVCCKeyToString(printer, Slice("")), "{\"k\":\"\",\"op\":\"update\",\"sn\":0}");
  EXPECT_THROW(MVCCKeyToString(printer, Slice(MVCC("doc", 1, 4))), std::logic_error);

  const UserKeyPrinter failing = [](const Slice&) {
    return std::make_pair(std::string(), Status(Status::Invalid, "bad"));
  };
  try {
    MVCCKeyToString(failing, Slice(MVCC("doc", 1)));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "MVCC Key Stringer Failed. Status:Invalid: bad");
  }
  const UserKeyPrinter notObject = [](const Slice&) { return std::make_pair("[1]", Status()); };
  EXPECT_ANY_THROW(MVCCKeyToString(notObject, Slice(MVCC("doc", 1))));
}

TEST(KVReader, CollectsOneUserKeyAtATime) {
  VectorIterator source(Items());
  KVReader reader(&source, UserCompare, nullptr, nullptr);
  reader.Collect();
  EXPECT_EQ(Values(reader.Versions()), (std::vector<std::string>{"a9", "a7", "a3"}));
  EXPECT_EQ(reader.Versions()[1].first.ToString(), MVCC("a", 7, 2));
  EXPECT_EQ(source.pos, 3u);
  reader.Collect();
  EXPECT_EQ(Values(reader.Versions()), (std::vector<std::string>{"b5"}));
  reader.Collect();
  EXPECT_EQ(Values(reader.Versions()), (std::vector<std::string>{""}));
  EXPECT_FALSE(source.Valid());
}

TEST(KVReader, DifferentFirstKeysCollectOneVersion) {
  VectorIterator source({{MVCC("a", 1), "1"}, {MVCC("b", 1), "2"}});
  KVReader reader(&source, UserCompare, nullptr, nullptr);
  reader.Collect();
  EXPECT_EQ(reader.Versions().size(), 1u);
  EXPECT_EQ(source.pos, 1u);
}

TEST(KVReader, StopPredicateEndsTheCollection) {
  auto stopAtDelta = [](const Slice& k) { return k[k.size() - 1] == 2; };
  VectorIterator source(Items());
  KVReader reader(&source, UserCompare, stopAtDelta, nullptr);
  reader.Collect();
  EXPECT_EQ(Values(reader.Versions()), (std::vector<std::string>{"a9", "a7"}));
  EXPECT_EQ(source.pos, 2u);  // moved past the accepted version

  VectorIterator pinnedSource(Items());
  KVReader pinned(&pinnedSource, UserCompare, stopAtDelta, nullptr);
  const std::string probe = MVCC("a", 100);
  pinned.Pin(Slice(probe));
  pinned.Collect();
  EXPECT_EQ(pinned.Versions().size(), 2u);
  EXPECT_EQ(pinnedSource.pos, 1u);  // left on it
}

TEST(KVReader, ItemBufferReportsMemoryAndKeepsItsCapacity) {
  int64_t tracked = 0;
  std::vector<std::pair<std::string, std::string>> items;
  items.emplace_back(MVCC("big", 2), std::string(5000, 'x'));
  items.emplace_back(MVCC("small", 1), "y");
  VectorIterator source(items);
  KVReader reader(&source, UserCompare, nullptr, [&](int64_t d) { tracked += d; });
  reader.Collect();
  EXPECT_GE(tracked, 5000);
  const int64_t afterBig = tracked;
  reader.Collect();
  EXPECT_EQ(tracked, afterBig);
  EXPECT_EQ(Values(reader.Versions()), (std::vector<std::string>{"y"}));
}

TEST(KVReaderCursor, WalksTheVersionsOfOneKey) {
  VectorIterator source(Items());
  KVReader reader(&source, UserCompare, nullptr, nullptr);
  KVReaderCursor cursor(reader);
  ASSERT_TRUE(cursor.Valid());
  EXPECT_EQ(cursor.Value().ToString(), "a9");
  EXPECT_EQ(cursor.SkipRest(), 2u);
  EXPECT_FALSE(cursor.Valid());
  EXPECT_EQ(source.pos, 3u);
  EXPECT_EQ(UserKey(cursor.CurrentKey()).ToString(), "a");

  KVReaderCursor next(reader);
  ASSERT_TRUE(next.Valid());
  EXPECT_EQ(next.Value().ToString(), "b5");
  EXPECT_EQ(next.SkipRest(), 0u);
  EXPECT_TRUE(next.status().ok());

  KVReaderCursor third(reader);
  auto& rest = third.CollectRest();
  EXPECT_EQ(rest.size(), 1u);
  EXPECT_FALSE(source.Valid());
  KVReaderCursor end(reader);
  EXPECT_FALSE(end.Valid());
  EXPECT_FALSE(end.Last());
}

TEST(KVReaderCursor, StopAtTheFirstVersion) {
  VectorIterator source(Items());
  KVReader reader(
      &source, UserCompare, [](const Slice&) { return true; }, nullptr);
  KVReaderCursor cursor(reader);
  ASSERT_TRUE(cursor.Valid());
  EXPECT_TRUE(cursor.Last());
  cursor.Next();
  EXPECT_FALSE(cursor.Valid());
  EXPECT_EQ(source.pos, 1u);
}

TEST(KVReaderCursor, CollectRestGathersTheRemainingVersions) {
  VectorIterator source(Items());
  KVReader reader(&source, UserCompare, nullptr, nullptr);
  KVReaderCursor cursor(reader);
  cursor.Next();
  auto& rest = cursor.CollectRest();
  EXPECT_EQ(Values(rest), (std::vector<std::string>{"a7", "a3"}));
  EXPECT_EQ(rest[0].first.ToString(), MVCC("a", 7, 2));
}

void ExpectPrecondition(const std::function<void()>& f, const std::string& expr) {
  try {
    f();
    ADD_FAILURE() << "no precondition failure";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Precondition failure: " + expr), std::string::npos)
        << e.what();
  }
}

TEST(KVReaderCursor, MoveLeavesTheSourceEmpty) {
  VectorIterator source(Items());
  KVReader reader(&source, UserCompare, nullptr, nullptr);
  KVReaderCursor a(reader);
  KVReaderCursor b(std::move(a));
  EXPECT_FALSE(a.Valid());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(b.Valid());
  ExpectPrecondition([&] { a.Next(); }, "'reader'");
  b.SkipRest();
  ExpectPrecondition([&] { b.Next(); }, "'valid'");
}

// The per-key merge of flushes and compactions walks versions with this
// cursor: deltas 5 and 4 over update 3 become one update at 5.
TEST(KVReaderCursor, DrivesTheVersionMerge) {
  VectorIterator source({{MVCC("k", 5, 2), "d5"},
                         {MVCC("k", 4, 2), "d4"},
                         {MVCC("k", 3, 0), "base"},
                         {MVCC("k", 1, 0), "old"},
                         {MVCC("n", 9, 0), "next"}});
  KVReader reader(&source, UserCompare, nullptr, nullptr);
  KVReaderCursor cursor(reader);
  ItemGCFilter filter;
  filter.GCBoundarySeqno = 10;
  filter.mergeOperator = [](const std::vector<Slice>& ops, const IOBuf* base, std::string& scratch,
                            IOBuf* result, bool* isDelta) {
    scratch.assign(reinterpret_cast<const char*>(base->data()), base->length());
    for (const Slice& op : ops) scratch += "," + op.ToString();
    *result = std::move(*IOBuf::CopyBuffer(scratch.data(), scratch.size()));
    *isDelta = false;
    return false;
  };
  std::vector<std::pair<std::string, std::string>> out;
  Status s = MVCCDeltaMerge(
      filter, cursor,
      [&](MVCCItem& item, Operation) {
        out.emplace_back(
            item.first.ToString(),
            std::string(reinterpret_cast<const char*>(item.second.data()), item.second.length()));
        return Status();
      },
      false);
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, MVCC("k", 5, 0));
  EXPECT_EQ(out[0].second, "base,d5,d4");
  EXPECT_EQ(filter.NItemsMerged, 1u);
  EXPECT_EQ(filter.NItemsGarbageCollected, 1u);
  EXPECT_EQ(source.pos, 4u);  // on the next user key
}

}  // namespace
}  // namespace larch
