#include "kvmeta/larch_db_stats.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace larch::kvmeta {
namespace {

class OtherStats : public UserStats {
 public:
  void Merge(const UserStats&) override {}
  std::unique_ptr<UserStats> Clone() override { return std::make_unique<OtherStats>(); }
  std::string Serialize() override { return ""; }
  Status Deserialize(Slice) override { return Status(); }
};

template <typename E, typename Fn>
std::string ErrorOf(Fn fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "no error";
}

TEST(LarchDbStatsTest, MergeRules) {
  LarchDbStats a;
  a.docCount = 3;
  a.purgeSeqno = 5;
  a.highSeqno = -1;
  a.droppedCollectionStats = {{8, -5}, {9, 0}, {10, 2}};
  LarchDbStats b;
  b.docCount = -4;
  b.purgeSeqno = uint64_t{1} << 63;
  b.highSeqno = 0;
  b.droppedCollectionStats = {{8, 5}, {11, 1}};
  a.Merge(b);
  EXPECT_EQ(a.docCount, -1);
  EXPECT_EQ(a.purgeSeqno, uint64_t{1} << 63);
  EXPECT_EQ(a.highSeqno, 0);
  EXPECT_EQ(a.droppedCollectionStats, (std::unordered_map<uint32_t, int64_t>{{10, 2}, {11, 1}}));

  LarchDbStats before = a;
  EXPECT_EQ(ErrorOf<std::invalid_argument>([&] { a.Merge(OtherStats()); }),
            "LarchDbStats::Merge: Bad cast of other");
  EXPECT_EQ(a.Serialize(), before.Serialize());
}

TEST(LarchDbStatsTest, SerializeAndUnmarshalRoundTrip) {
  LarchDbStats fresh;
  EXPECT_EQ(fresh.Serialize(),
            R"({"docCount":"0","droppedCollectionStats":[],"highSeqno":"0","purgeSeqno":"0"})");
  LarchDbStats s;
  s.docCount = -7;
  s.purgeSeqno = UINT64_MAX;
  s.highSeqno = 42;
  s.droppedCollectionStats = {{8, -3}};
  EXPECT_EQ(s.Serialize(), R"({"docCount":"-7","droppedCollectionStats":[[8,-3]],"highSeqno":"42",)"
                           R"("purgeSeqno":"18446744073709551615"})");
  LarchDbStats back;
  EXPECT_TRUE(back.Unmarshal(s.Serialize()).ok());
  EXPECT_EQ(back.docCount, -7);
  EXPECT_EQ(back.purgeSeqno, UINT64_MAX);
  EXPECT_EQ(back.highSeqno, 42);
  EXPECT_EQ(back.droppedCollectionStats, s.droppedCollectionStats);
  std::unique_ptr<UserStats> copy = s.Clone();
  EXPECT_EQ(copy->Serialize(), s.Serialize());
}

TEST(LarchDbStatsTest, UnmarshalReadingRules) {
  const std::string tail = R"(,"highSeqno":"1","purgeSeqno":"2"})";
  struct Case {
    std::string text;
    int64_t docCount;
    std::unordered_map<uint32_t, int64_t> dropped;
  };
  const Case cases[] = {
      {R"({"docCount":"12ab","droppedCollectionStats":[])" + tail, 12, {}},
      {R"({"docCount":" +3","droppedCollectionStats":[[8,5,1]])" + tail, 3, {{8, 5}}},
      {R"({"docCount":"1","droppedCollectionStats":[[8,5],[8,6],[true,2.9]],"x":0)" + tail,
       1,
       {{8, 5}, {1, 2}}},
      {R"({"docCount":"1","droppedCollectionStats":[[4294967297,0]])" + tail, 1, {{1, 0}}},
  };
  for (const Case& c : cases) {
    LarchDbStats s;
    ASSERT_TRUE(s.Unmarshal(c.text).ok()) << c.text;
    EXPECT_EQ(s.docCount, c.docCount) << c.text;
    EXPECT_EQ(s.droppedCollectionStats, c.dropped) << c.text;
  }
}

TEST(LarchDbStatsTest, UnmarshalFailuresKeepTheObject) {
  LarchDbStats s;
  s.docCount = 99;
  const std::string tail = R"(,"highSeqno":"1","purgeSeqno":"2"})";
  EXPECT_EQ(ErrorOf<std::logic_error>([&] {
              s.Unmarshal("");
            }).rfind("LarchDbStats::Unmarshal cannot decode json: ", 0),
            0u);
  const std::string construct = "LarchDbStats::Unmarshal cannot construct LarchDbStats from json:";
  const std::string shapes[] = {
      R"({"docCount":12,"droppedCollectionStats":[])" + tail,
      R"({"docCount":"1","droppedCollectionStats":[[8]])" + tail,
      R"({"docCount":"1","droppedCollectionStats":["x"])" + tail,
      R"({"docCount":"1","droppedCollectionStats":[["8",1]])" + tail,
      R"({"docCount":"1")" + tail,
      R"([1,2])",
  };
  for (const std::string& text : shapes) {
    EXPECT_EQ(
        ErrorOf<std::logic_error>([&] { s.Unmarshal(text); }).rfind(construct + text + " ", 0), 0u)
        << text;
  }
  EXPECT_EQ(ErrorOf<std::invalid_argument>(
                [&] { s.Unmarshal(R"({"docCount":"ab","droppedCollectionStats":[])" + tail); }),
            "stoull");
  EXPECT_EQ(
      ErrorOf<std::out_of_range>([&] {
        s.Unmarshal(R"({"docCount":"99999999999999999999","droppedCollectionStats":[])" + tail);
      }),
      "stoull");
  EXPECT_EQ(s.docCount, 99);
  EXPECT_EQ(s.Deserialize(Slice("{")).code(), Status::Corruption);
  EXPECT_EQ(s.docCount, 99);
}

}  // namespace
}  // namespace larch::kvmeta
