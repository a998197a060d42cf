#include <gtest/gtest.h>

#include "hdcore/errors.h"
#include "hdcore/ketama.h"
#include "hdcore/kv_mux_state.h"
#include "hdcore/vbucket_map.h"

namespace hdcore {
namespace {

// Pipelines without slots: routing only looks at addresses and groups.
std::shared_ptr<const KvMuxState> MakeState(RouteConfig cfg, std::vector<std::string> groups) {
  std::vector<std::shared_ptr<MemdPipeline>> pipes;
  std::vector<RouteEndpoint> eps;
  for (size_t i = 0; i < groups.size(); ++i) {
    MemdPipeline::Props p;
    p.Address = "127.0.0.1:" + std::to_string(11210 + i);
    p.ServerGroup = groups[i];
    pipes.push_back(MemdPipeline::New(p));
    eps.push_back(RouteEndpoint{"halden://" + p.Address, false, groups[i], "", ""});
  }
  return std::make_shared<KvMuxState>(std::move(pipes), MemdPipeline::NewDead(8), std::move(cfg),
                                      "b", std::move(eps), KvMuxState::Security{});
}

std::shared_ptr<MemdQRequest> Req(std::string key, int64_t replica = 0) {
  auto r = std::make_shared<MemdQRequest>();
  r->Packet.Key = memd::Bytes(key);
  r->ReplicaIdx = replica;
  return r;
}

RouteConfig VbucketCfg() {
  RouteConfig cfg;
  cfg.revID = 3;
  cfg.name = "b";
  cfg.bktType = BktTypeVbucket;
  // vbucket 0 has no replica server, vbucket 1 lives on 1 then 2.
  cfg.vbMap = std::make_shared<VbucketMap>(
      std::vector<std::vector<int>>{{0, -1}, {1, 2}, {2, 0}, {1, 0}}, 1);
  cfg.bucketCapabilities = {"collections", "durableWrite", "rangeScan"};
  return cfg;
}

TEST(KvMuxState, VbucketRouting) {
  auto state = MakeState(VbucketCfg(), {"g0", "g1", "g2"});
  auto by_key = Req("some-key");
  auto pipe = state->RouteRequest(*by_key);
  ASSERT_TRUE(pipe.ok());
  const uint16_t vb = state->VBMap()->VbucketByKey("some-key");
  EXPECT_EQ(by_key->Packet.Vbucket, vb);
  EXPECT_EQ(pipe.value(), state->GetPipeline(state->VBMap()->entries()[vb][0]));

  struct Case {
    uint16_t vb;
    int64_t replica;
    std::string group;
    const base::Error* err;  // null: routed
    int64_t server;          // -1: the dead pipeline
  } cases[] = {
      {1, 0, "", nullptr, 1},
      {1, 1, "", nullptr, 2},
      {0, 1, "", nullptr, -1},  // no server holds that copy yet
      {1, 2, "", &ErrInvalidServerIndex, 0},
      {9, 0, "", &ErrInvalidVBucket, 0},
      {1, 0, "g1", nullptr, 1},
      {1, 0, "g2", &ErrNoReplicaForVBucketInServerGroup, 0},
      {1, -1, "", nullptr, 0},           // an explicit server
      {1, -999999999, "", nullptr, -1},  // addressed dispatch, requeued
  };
  for (const auto& c : cases) {
    auto r = Req("");
    r->Packet.Vbucket = c.vb;
    r->ReplicaIdx = c.replica;
    r->ServerGroup = c.group;
    auto got = state->RouteRequest(*r);
    SCOPED_TRACE(testing::Message() << "vb " << c.vb << " replica " << c.replica);
    if (c.err) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Is(got.error(), *c.err)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got.value(), c.server < 0 ? state->DeadPipe() : state->GetPipeline(c.server));
  }
}

TEST(KvMuxState, BootstrapKetamaAndClusterLevelStates) {
  RouteConfig seed = VbucketCfg();
  seed.revID = -1;
  auto boot = MakeState(seed, {"", ""});
  EXPECT_EQ(boot->RouteRequest(*Req("k")).value(), boot->DeadPipe());
  EXPECT_EQ(boot->BucketCapabilityStatus(BucketCapability::DurableWrites),
            CapabilityStatus::Unknown);

  RouteConfig ketama;
  ketama.revID = 1;
  ketama.bktType = BktTypeKetama;
  std::vector<RouteEndpoint> eps = {{"halden://127.0.0.1:11210"}, {"halden://127.0.0.1:11211"}};
  ketama.ketamaMap = std::make_shared<KetamaContinuum>(eps);
  auto ring = MakeState(ketama, {"", ""});
  for (std::string key : {"a", "b", "c", "d", "e"}) {
    auto pipe = ring->RouteRequest(*Req(key));
    ASSERT_TRUE(pipe.ok());
    EXPECT_EQ(pipe.value(), ring->GetPipeline(ring->KetamaMap()->NodeByKey(key).value()));
  }
  EXPECT_TRUE(base::Is(ring->RouteRequest(*Req("a", 1)).error(), ErrInvalidServerIndex));
  EXPECT_TRUE(base::Is(ring->RouteRequest(*Req("")).error(), ErrInvalidArgument));

  RouteConfig cluster;
  cluster.revID = 1;
  cluster.bktType = BktTypeNone;
  auto gkvcp = MakeState(cluster, {""});
  auto err = gkvcp->RouteRequest(*Req("k")).error();
  EXPECT_EQ(err.Message(),
            "connected via gkvcp, kv operations are not supported, open a bucket first");
}

TEST(KvMuxState, CapabilitiesOnlyFromOurOwnBucket) {
  auto state = MakeState(VbucketCfg(), {""});
  EXPECT_TRUE(state->CollectionsSupported());
  EXPECT_EQ(state->BucketCapabilityStatus(BucketCapability::DurableWrites),
            CapabilityStatus::Supported);
  EXPECT_EQ(state->BucketCapabilityStatus(BucketCapability::ReplicaRead),
            CapabilityStatus::Unsupported);
  RouteConfig other = VbucketCfg();
  other.name = "other";
  EXPECT_TRUE(
      MakeState(other, {""})
          ->HasBucketCapabilityStatus(BucketCapability::RangeScan, CapabilityStatus::Unknown));
}

TEST(PipelineSnapshot, IterateAndVbucketLookup) {
  PipelineSnapshot snap(MakeState(VbucketCfg(), {"", "", ""}));
  std::vector<std::string> seen;
  snap.Iterate(0, [&](ConfigPipeline& p) {
    seen.push_back(p.Address());
    return false;
  });
  EXPECT_EQ(seen,
            (std::vector<std::string>{"127.0.0.1:11211", "127.0.0.1:11212", "127.0.0.1:11210"}));
  seen.clear();
  snap.Iterate(0, [&](ConfigPipeline& p) {
    seen.push_back(p.Address());
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1:11211"}));
  EXPECT_EQ(snap.PipelineAt(7), snap.State()->DeadPipe());
  EXPECT_EQ(snap.NodeByVbucket(1, 1).value(), 2);
  EXPECT_TRUE(base::Is(snap.NodeByVbucket(9, 0).error(), ErrInvalidVBucket));

  RouteConfig memcached;
  memcached.bktType = BktTypeKetama;
  PipelineSnapshot none(MakeState(memcached, {}));
  EXPECT_TRUE(base::Is(none.NodeByVbucket(0, 0).error(), ErrUnsupportedOperation));
  int calls = 0;
  none.Iterate(0, [&](ConfigPipeline&) { return ++calls > 0; });
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace hdcore
