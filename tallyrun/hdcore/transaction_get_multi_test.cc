#include <gtest/gtest.h>

#include "hdcore/transaction_cluster_testutil.h"

namespace hdcore {
namespace {

using Mode = TransactionGetMultiMode;

class TransactionGetMultiTest : public TransactionClusterTest {
 protected:
  // Another client's attempt that staged `value` over every key, its entry
  // left in `state`.
  std::shared_ptr<Transaction> StageOther(Client& other, const std::vector<std::string>& keys,
                                          const std::string& value, const std::string& state) {
    auto t = Begin(other);
    for (const auto& k : keys) {
      auto d = Get(*t, other, k);
      EXPECT_TRUE(d.ok());
      EXPECT_TRUE(Replace(*t, *d, value).ok());
    }
    if (state != "PENDING") MarkEntry(other, *t, state);
    return t;
  }
  size_t AtrReads(Transaction& t) {
    return Requests(memd::CmdSubDocMultiLookup, t.Attempt().AtrID).size();
  }
};

TEST_F(TransactionGetMultiTest, EmptyAndMissingDocumentsInEveryMode) {
  auto& c = NewClient();
  Store(c, "a", R"({"a":1})");
  Store(c, "c", R"({"c":1})");
  for (auto mode : {Mode::GetMultiDefault, Mode::GetMultiLatencyFirst, Mode::GetMultiNoSkewCheck,
                    Mode::GetMultiSkewCheckFirst, static_cast<Mode>(9)}) {
    auto t = Begin(c);
    auto none = GetMulti(*t, c, {}, mode);
    ASSERT_TRUE(none.ok()) << none.error().Message();
    EXPECT_TRUE(none->Values.empty());
    auto got = GetMulti(*t, c, {"a", "missing", "c"}, mode);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Values, (std::map<size_t, std::string>{{0, R"({"a":1})"}, {2, R"({"c":1})"}}));
    EXPECT_EQ(got->Flags.size(), 2u);
    EXPECT_EQ(got->Flags[0], kJSONCommonFlags);
  }
}

TEST_F(TransactionGetMultiTest, APendingOtherAttemptGivesCommittedBodiesAfterOneATRRead) {
  auto& c = NewClient();
  auto& other = NewClient();
  Store(c, "p1", R"({"v":0})");
  Store(c, "p2", R"({"v":0})");
  auto o = StageOther(other, {"p1"}, R"({"v":1})", "PENDING");
  const size_t before = AtrReads(*o);
  auto t = Begin(c);
  auto got = GetMulti(*t, c, {"p1", "p2"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Values[0], R"({"v":0})");
  EXPECT_EQ(got->Values[1], R"({"v":0})");
  EXPECT_EQ(AtrReads(*o) - before, 1u);
  // Without the skew check no entry is read at all.
  auto quick = GetMulti(*t, c, {"p1", "p2"}, Mode::GetMultiNoSkewCheck);
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(quick->Values[0], R"({"v":0})");
  EXPECT_EQ(AtrReads(*o) - before, 1u);
}

TEST_F(TransactionGetMultiTest, ACommittedOtherAttemptsStagingAppliesByType) {
  auto& c = NewClient();
  auto& other = NewClient();
  for (const char* k : {"r1", "r2", "gone"}) Store(c, k, R"({"v":0})");
  auto o = Begin(other);
  for (const char* k : {"r1", "r2"}) {
    auto d = Get(*o, other, k);
    ASSERT_TRUE(Replace(*o, *d, R"({"v":1})").ok());
  }
  auto g = Get(*o, other, "gone");
  ASSERT_TRUE(Remove(*o, *g).ok());
  ASSERT_TRUE(Insert(*o, other, "new", R"({"v":"new"})").ok());
  MarkEntry(other, *o, "COMMITTED");
  auto t = Begin(c);
  auto got = GetMulti(*t, c, {"r1", "r2", "gone", "new"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Values, (std::map<size_t, std::string>{
                             {0, R"({"v":1})"}, {1, R"({"v":1})"}, {3, R"({"v":"new"})"}}));
}

TEST_F(TransactionGetMultiTest, OwnWritesReadAsGetReadsThemAndTombstonesAreAbsent) {
  auto& c = NewClient();
  auto& other = NewClient();
  Store(c, "mine", R"({"v":0})");
  Store(c, "dropped", R"({"v":0})");
  // A tombstone left by another attempt's staged insert, still pending.
  auto o = Begin(other);
  ASSERT_TRUE(Insert(*o, other, "foreign-ins", R"({"v":9})").ok());
  auto t = Begin(c);
  ASSERT_TRUE(Insert(*t, c, "own-ins", R"({"v":"ins"})").ok());
  auto m = Get(*t, c, "mine");
  ASSERT_TRUE(Replace(*t, *m, R"({"v":"rep"})").ok());
  auto d = Get(*t, c, "dropped");
  ASSERT_TRUE(Remove(*t, *d).ok());
  auto got = GetMulti(*t, c, {"own-ins", "mine", "dropped", "foreign-ins"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Values,
            (std::map<size_t, std::string>{{0, R"({"v":"ins"})"}, {1, R"({"v":"rep"})"}}));
  // One document goes through the single read's decision.
  auto one = GetMulti(*t, c, {"foreign-ins"});
  ASSERT_FALSE(one.ok());
  EXPECT_TRUE(base::Is(one.error(), ErrDocumentNotFound)) << one.error().Message();
  auto own = GetMulti(*t, c, {"own-ins"});
  ASSERT_TRUE(own.ok()) << own.error().Message();
  EXPECT_EQ(own->Values[0], R"({"v":"ins"})");
}

TEST_F(TransactionGetMultiTest, TwoOtherTransactionsMakeTheReadStartOver) {
  auto& c = NewClient();
  auto& x = NewClient();
  auto& y = NewClient();
  Store(c, "x1", R"({"v":0})");
  Store(c, "y1", R"({"v":0})");
  auto ox = StageOther(x, {"x1"}, R"({"v":1})", "PENDING");
  auto oy = StageOther(y, {"y1"}, R"({"v":1})", "PENDING");
  auto t = Begin(c);
  // The read starts over until one of them is gone: roll one back by hand.
  std::thread undo([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(Rollback(*oy));
  });
  auto got = GetMulti(*t, c, {"x1", "y1"}, Mode::GetMultiSkewCheckFirst);
  undo.join();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Values[0], R"({"v":0})");
  EXPECT_EQ(got->Values[1], R"({"v":0})");
  EXPECT_GE(Requests(memd::CmdSubDocMultiLookup, "x1").size(), 2u);  // fetched again
}

}  // namespace
}  // namespace hdcore
