#include "hdcore/stats_component.h"

#include <gtest/gtest.h>

#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/kv_ops_cluster_testutil.h"

namespace hdcore {
namespace {

class StatsTest : public KvOpsClusterTest {
 protected:
  void SetUp() override {
    Start();
    Connect();
    // Routed once, so the multiplexer has the bucket's configuration.
    GetOptions o;
    o.Key = memd::Bytes("warm-up");
    ASSERT_TRUE(base::Is(Run<GetResult>([&](auto cb) { return crud_->Get(o, cb); }).err,
                         ErrDocumentNotFound));
    stats_ = newStatsComponent(dispatcher_.get(), tracer_.get(), retry_);
  }
  Outcome<StatsResult> Stats(const StatsOptions& o) {
    return Run<StatsResult>([&](auto cb) { return stats_->Stats(o, cb); });
  }
  std::shared_ptr<StatsComponent> stats_;
};

TEST_F(StatsTest, EveryServerOnce) {
  StatsOptions o;
  auto got = Stats(o);
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_EQ(got.res->Servers.size(), 3u);
  for (int node = 0; node < 3; ++node) {
    const auto& s = got.res->Servers.at(Addr(node));
    EXPECT_FALSE(s.Error) << s.Error.Message();
    EXPECT_EQ(s.Stats.at("node"), std::to_string(node));
    EXPECT_EQ(s.Stats.at("uptime"), "1");
    EXPECT_EQ(s.StatsKeys.size(), 2u);
  }
  EXPECT_EQ(Sent(memd::CmdStat).size(), 3u);
}

TEST_F(StatsTest, ANameSentTwiceIsJoined) {
  StatsOptions o;
  o.Key = "dup";
  o.Target = VBucketIDStatsTarget{5};  // the fake puts vbucket 5 on node 5 % 3
  auto got = Stats(o);
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_EQ(got.res->Servers.size(), 1u);
  const auto& s = got.res->Servers.at(Addr(2));
  EXPECT_EQ(s.Stats.at("x"), "ab");
  ASSERT_EQ(s.StatsKeys.size(), 2u);
  EXPECT_EQ(s.StatsChunks[0].view(), "a");
  EXPECT_EQ(s.StatsChunks[1].view(), "b");
}

TEST_F(StatsTest, TargetsThatCannotBePlacedAreRefused) {
  struct Case {
    std::any target;
    const base::Error* want;
  } cases[] = {
      {VBucketIDStatsTarget{16}, &ErrInvalidVBucket},  // the bucket has 16
      {42, &ErrInvalidArgument},
  };
  for (const auto& c : cases) {
    StatsOptions o;
    o.Target = c.target;
    auto got = Stats(o);
    ASSERT_TRUE(got.sync);
    EXPECT_TRUE(base::Is(got.err, *c.want)) << got.err.Message();
  }
  EXPECT_TRUE(Sent(memd::CmdStat).empty());
}

TEST_F(StatsTest, ServersFailOneByOne) {
  StatsOptions o;
  o.Key = "slow";  // streams one statistic and never ends
  o.Deadline = std::chrono::steady_clock::now() + 100ms;
  auto got = Stats(o);
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_EQ(got.res->Servers.size(), 3u);
  for (const auto& [address, s] : got.res->Servers) {
    auto* rec = base::As<TimeoutError>(s.Error);
    ASSERT_NE(rec, nullptr) << address << ": " << s.Error.Message();
    EXPECT_EQ(rec->OperationID, "Stats");
    EXPECT_TRUE(base::Is(rec->InnerError, ErrAmbiguousTimeout));
    EXPECT_EQ(s.Stats.at("partial"), "1");  // what came before stays
  }

  o.Key = "no-such-group";
  o.Deadline = {};
  got = Stats(o);
  ASSERT_FALSE(got.err);
  for (const auto& [address, s] : got.res->Servers) {
    EXPECT_TRUE(base::Is(s.Error, ErrDocumentNotFound)) << address << ": " << s.Error.Message();
  }
}

TEST_F(StatsTest, CancelEndsEveryStream) {
  StatsOptions o;
  o.Key = "slow";
  auto done = std::make_shared<base::Channel<StatsResult>>(2);
  auto op =
      stats_->Stats(o, [done](const StatsResult* res, const base::Error&) { done->Send(*res); });
  ASSERT_TRUE(op.ok());
  for (int i = 0; i < 1000 && Sent(memd::CmdStat).size() < 3; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  op.value()->Cancel();
  auto got = done->RecvFor(10s);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->Servers.size(), 3u);
  for (const auto& [address, s] : got->Servers) {
    EXPECT_TRUE(base::Is(s.Error, ErrRequestCanceled)) << address << ": " << s.Error.Message();
  }
  EXPECT_FALSE(done->RecvFor(20ms).has_value());
}

}  // namespace
}  // namespace hdcore
