#include "lsm/mvcc/mvcc_key.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace larch {
namespace {

int Bytewise(const Slice& a, const Slice& b) { return a.compare(b); }

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(MVCCKeyTest, EncodingLayout) {
  Buffer buf;
  const Slice k = EncodeMVCCKey(buf, Slice("ab"), 0x0102030405060708, Operation::Delta);
  const std::string want("ab\x01\x02\x03\x04\x05\x06\x07\x08\x02", 11);
  EXPECT_EQ(k.ToString(), want);
  EXPECT_EQ(MakeMVCCKey(Slice("ab"), 0x0102030405060708, Operation::Delta), want);
  // The buffer is reused: a shorter key leaves nothing of the longer one.
  EXPECT_EQ(EncodeMVCCKey(buf, Slice(""), 1, Operation::Update).size(), kMVCCSuffixSize);

  const lsm::MVCCKey d = lsm::MVCCKey::Decode(Slice(want));
  EXPECT_EQ(d.userKey.ToString(), "ab");
  EXPECT_EQ(d.seqno, 0x0102030405060708);
  EXPECT_EQ(d.op, 2);
  EXPECT_EQ(UserKeyOf(Slice(want)).ToString(), "ab");
}

TEST(MVCCKeyTest, ShortKeysDecodeWithoutSuffix) {
  const lsm::MVCCKey empty = lsm::MVCCKey::Decode(Slice());
  EXPECT_TRUE(empty.userKey.empty());
  EXPECT_EQ(empty.seqno, 0);
  EXPECT_EQ(empty.op, 0);
  // A malformed key shorter than the suffix is never read past its end.
  const lsm::MVCCKey shortKey = lsm::MVCCKey::Decode(Slice("abc"));
  EXPECT_EQ(shortKey.userKey.ToString(), "abc");
  EXPECT_EQ(shortKey.seqno, 0);
}

TEST(MVCCKeyTest, OperationNames) {
  EXPECT_STREQ(lsm::MVCCKey::OpString(0), "update");
  EXPECT_STREQ(lsm::MVCCKey::OpString(1), "delete");
  EXPECT_STREQ(lsm::MVCCKey::OpString(2), "delta");
  EXPECT_STREQ(lsm::MVCCKey::OpString(3), "seek");
  for (uint8_t op : {4, 9, 255}) {
    try {
      lsm::MVCCKey::OpString(op);
      ADD_FAILURE() << "op " << int(op) << " has a name";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "lsm::MVCCKey OpString invalid option");
    }
  }
}

struct OrderCase {
  const char* name;
  std::string a;
  std::string b;
  int version;  // sign of KeyVersionCompare(a, b)
  int keyOnly;  // sign of KeyOnlyCompare(a, b)
};

TEST(MVCCKeyTest, OrderRules) {
  const OrderCase cases[] = {
      {"newer version first", MakeMVCCKey("a", 9, Operation::Update),
       MakeMVCCKey("a", 7, Operation::Update), -1, 0},
      {"older version last", MakeMVCCKey("a", 7, Operation::Update),
       MakeMVCCKey("a", 9, Operation::Update), 1, 0},
      {"every version of a before ab", MakeMVCCKey("a", 1, Operation::Update),
       MakeMVCCKey("ab", 100, Operation::Update), -1, -1},
      {"ab after a whatever the versions", MakeMVCCKey("ab", 1, Operation::Delete),
       MakeMVCCKey("a", 100, Operation::Delta), 1, 1},
      {"operation not compared", MakeMVCCKey("a", 5, Operation::Update),
       MakeMVCCKey("a", 5, Operation::Delete), 0, 0},
      {"seek probe equals its sequence number", MakeMVCCKey("a", 7, Operation::Seek),
       MakeMVCCKey("a", 7, Operation::Update), 0, 0},
      {"seek probe before older versions", MakeMVCCKey("a", 7, Operation::Seek),
       MakeMVCCKey("a", 6, Operation::Update), -1, 0},
      {"seek probe after newer versions", MakeMVCCKey("a", 7, Operation::Seek),
       MakeMVCCKey("a", 8, Operation::Update), 1, 0},
      {"sequence numbers are signed", MakeMVCCKey("a", -1, Operation::Update),
       MakeMVCCKey("a", 1, Operation::Update), 1, 0},
      {"empty key is empty user key at 0", "", MakeMVCCKey("", 0, Operation::Update), 0, 0},
      {"empty key after newer empty user key", "", MakeMVCCKey("", 5, Operation::Update), 1, 0},
      {"empty user key before any other", MakeMVCCKey("", 1, Operation::Update),
       MakeMVCCKey(std::string(1, '\0'), 1, Operation::Update), -1, -1},
      {"user key bytes compare unsigned", MakeMVCCKey("\x7f", 1, Operation::Update),
       MakeMVCCKey("\x80", 1, Operation::Update), -1, -1},
  };
  // The comparators call a user comparator, or compare inline when given
  // the engine's default: both ways must give one order.
  for (const UserKeyComparator& user :
       {UserKeyComparator(Bytewise), UserKeyComparator(BytewiseCompare)}) {
    const KeyVersionCompare version(user);
    const KeyOnlyCompare keyOnly(user);
    for (const OrderCase& c : cases) {
      EXPECT_EQ(Sign(version(Slice(c.a), Slice(c.b))), c.version) << c.name;
      EXPECT_EQ(Sign(keyOnly(Slice(c.a), Slice(c.b))), c.keyOnly) << c.name;
    }
  }
}

TEST(MVCCKeyTest, OnlyTheDefaultComparatorIsTakenAsBytewise) {
  EXPECT_TRUE(IsBytewise(BytewiseCompare));
  EXPECT_FALSE(IsBytewise(UserKeyComparator()));
  EXPECT_FALSE(IsBytewise(Bytewise));
  EXPECT_FALSE(IsBytewise([](const Slice& a, const Slice& b) { return b.compare(a); }));
  const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"", "", 0}, {"", "a", -1}, {"ab", "a", 1}, {"a\x80", "a\x7f", 1}, {"abc", "abd", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(BytewiseCompare(Slice(c.a), Slice(c.b)), c.sign) << c.a << " " << c.b;
    EXPECT_EQ(BytewiseCompare(Slice(c.b), Slice(c.a)), -c.sign) << c.a << " " << c.b;
  }
}

TEST(MVCCKeyTest, UserComparatorDecides) {
  // A reversing user comparator reverses key order but not version order.
  const KeyVersionCompare reversed([](const Slice& a, const Slice& b) { return b.compare(a); });
  EXPECT_GT(
      reversed(MakeMVCCKey("a", 1, Operation::Update), MakeMVCCKey("b", 1, Operation::Update)), 0);
  EXPECT_LT(
      reversed(MakeMVCCKey("a", 3, Operation::Update), MakeMVCCKey("a", 2, Operation::Update)), 0);
}

TEST(MVCCKeyTest, CompareInt64) {
  EXPECT_EQ(CompareInt64(1, 2), -1);
  EXPECT_EQ(CompareInt64(2, 1), 1);
  EXPECT_EQ(CompareInt64(-5, -5), 0);
  EXPECT_EQ(CompareInt64(INT64_MIN, INT64_MAX), -1);
}

TEST(MVCCKeyTest, ReportThrowsWithText) {
  const std::string key = MakeMVCCKey("doc1", 4, Operation::Delete);
  const lsm::MVCCKey k = lsm::MVCCKey::Decode(Slice(key));
  try {
    ReportMVCCKey(nullptr, false, "Broken run", k);
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Broken run key:<ud>doc1</ud> op: delete");
  }
  try {
    ReportMVCCKey(nullptr, true, "Broken run", k);
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Broken run key:doc1 op: delete");
  }
}

}  // namespace
}  // namespace larch
