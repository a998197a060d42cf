#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "hdsdk/bucket.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "testing/fake_cluster.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

json ThreeNodes(json extra = json::object()) {
  json kv = {{"bucket", "default"},
             {"nodes", json::array({{{"host", "127.0.0.1"}, {"serverGroup", "g1"}},
                                    {{"host", "127.0.0.1"}, {"serverGroup", "g2"}},
                                    {{"host", "127.0.0.1"}, {"serverGroup", "g3"}}})},
             {"numVBuckets", 16},
             {"numReplicas", 2},
             {"users", {{"user", "pa55word"}}},
             {"collections", json::object()}};
  kv.update(extra);
  return kv;
}

// A bucket with two replicas on a three-node fake.
class ReplicaClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(ThreeNodes(), "g2"); }
  void TearDown() override {
    if (cluster_) {
      EXPECT_FALSE(cluster_->Close());
    }
  }
  void Start(const json& kv, const std::string& group) {
    hd_testing::FakeCluster::Options o;
    o.config_json = json{{"kv", kv}}.dump();
    ASSERT_TRUE(fc_.Start(o)) << fc_.error();
    ClusterOptions opts;
    opts.Username = "user";
    opts.Password = "pa55word";
    opts.SecurityConfig.AllowedSaslMechanisms = {"PLAIN"};
    opts.AppTelemetryConfig.Disabled = true;
    opts.PreferredServerGroup = group;
    opts.TimeoutsConfig.KVTimeout = 3s;
    auto c = Connect("halden://127.0.0.1:" + std::to_string(fc_.kv_ports()[0]), opts);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cluster_ = std::move(*c);
    bucket_ = cluster_->Bucket("default");
    coll_ = bucket_->DefaultCollection();
  }
  void Configure(const json& kv) { ASSERT_EQ(fc_.Control("/_fake/kv/config", kv.dump()), 200); }
  std::vector<json> Sent(int opcode) {
    std::vector<json> out;
    for (const auto& r : json::parse(fc_.Get("/_fake/kv/log"))) {
      if (r["opcode"] == opcode) out.push_back(r);
    }
    return out;
  }

  hd_testing::FakeCluster fc_;
  std::unique_ptr<Cluster> cluster_;
  std::unique_ptr<Bucket> bucket_;
  std::unique_ptr<Collection> coll_;
};

TEST_F(ReplicaClusterTest, ReadsEveryCopy) {
  ASSERT_TRUE(coll_->Upsert("r", json{{"v", 1}}).ok());
  auto all = coll_->GetAllReplicas("r");
  ASSERT_TRUE(all.ok()) << all.error().Message();
  int replicas = 0;
  int active = 0;
  while (auto r = all->Next()) {
    json v;
    ASSERT_FALSE(r->Content(&v));
    EXPECT_EQ(v["v"], 1);
    (r->IsReplica() ? replicas : active)++;
  }
  EXPECT_EQ(active, 1);
  EXPECT_EQ(replicas, 2);
  EXPECT_FALSE(all->Close());
  EXPECT_EQ(Sent(0x83).size(), 2u);

  auto any = coll_->GetAnyReplica("r");
  ASSERT_TRUE(any.ok()) << any.error().Message();
  json v;
  ASSERT_FALSE(any->Content(&v));
  EXPECT_EQ(v["v"], 1);
}

// Every copy answers "not found": the stream ends as soon as they all have,
// and the any-replica read fails without waiting for its deadline.
TEST_F(ReplicaClusterTest, FailedCopiesEndTheStream) {
  GetAllReplicaOptions o;
  o.Timeout = 20s;
  const auto start = Clock::now();
  auto all = coll_->GetAllReplicas("missing", &o);
  ASSERT_TRUE(all.ok());
  EXPECT_FALSE(all->Next().has_value());
  auto any = coll_->GetAnyReplica("missing", &o);
  EXPECT_LT(Clock::now() - start, 10s) << "ended by the answers, not the deadline";
  ASSERT_FALSE(any.ok());
  EXPECT_TRUE(base::Is(any.error(), ErrDocumentUnretrievable)) << any.error().Message();
  const auto* kv = base::As<KeyValueError>(any.error());
  ASSERT_NE(kv, nullptr);
  EXPECT_EQ(kv->BucketName, "default");
  EXPECT_EQ(kv->ScopeName, "_default");
  EXPECT_EQ(kv->CollectionName, "_default");
  EXPECT_EQ(kv->DocumentID, "");
}

TEST_F(ReplicaClusterTest, PreferredServerGroup) {
  ASSERT_TRUE(coll_->Upsert("g", json{{"v", 1}}).ok());
  GetAllReplicaOptions group;
  group.ReadPreference = ReadPreferenceSelectedServerGroup;
  auto all = coll_->GetAllReplicas("g", &group);
  ASSERT_TRUE(all.ok());
  int n = 0;
  while (all->Next()) ++n;
  EXPECT_EQ(n, 1) << "one copy of every vbucket sits in g2";

  cluster_->Close();
  cluster_.reset();
  fc_.Stop();
  Start(ThreeNodes(), "nowhere");
  auto none = coll_->GetAnyReplica("g", &group);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), ErrDocumentUnretrievable));
}

TEST_F(ReplicaClusterTest, LookupsOnEveryCopy) {
  ASSERT_TRUE(coll_->Upsert("s", json{{"a", {{"b", 7}}}}).ok());
  auto all = coll_->LookupInAllReplicas("s", {GetSpec("a.b"), ExistsSpec("z")});
  ASSERT_TRUE(all.ok()) << all.error().Message();
  int n = 0;
  while (auto r = all->Next()) {
    json v;
    ASSERT_FALSE(r->ContentAt(0, &v));
    EXPECT_EQ(v, 7);
    EXPECT_FALSE(r->Exists(1));
    ++n;
  }
  EXPECT_EQ(n, 3);
  int replica_reads = 0;
  for (const auto& r : Sent(0xd0)) {
    const std::string extras = r["extras"];
    if (extras == "20") ++replica_reads;
  }
  EXPECT_EQ(replica_reads, 2) << "only the replica lookups carry 0x20";

  auto any = coll_->LookupInAnyReplica("s", {GetSpec("a")});
  ASSERT_TRUE(any.ok()) << any.error().Message();
  auto missing = coll_->LookupInAnyReplica("nope", {GetSpec("a")});
  EXPECT_TRUE(base::Is(missing.error(), ErrDocumentUnretrievable));
}

// A copy whose node is down leaves its lookup undispatched until the stream
// is closed; the any-replica read still returns once, with a live answer.
TEST_F(ReplicaClusterTest, UndispatchedLookupsReportOnce) {
  ASSERT_TRUE(coll_->Upsert("u", json{{"a", 1}}).ok());
  ASSERT_EQ(fc_.Control("/_fake/kv/node", R"({"node": 2, "running": false})"), 200);
  LookupInAnyReplicaOptions o;
  o.Timeout = 1500ms;
  for (int i = 0; i < 5; ++i) {
    auto any = coll_->LookupInAnyReplica("u", {GetSpec("a")}, &o);
    ASSERT_TRUE(any.ok()) << any.error().Message();
  }
  LookupInAllReplicaOptions all_o;
  all_o.Timeout = 1500ms;
  auto all = coll_->LookupInAllReplicas("u", {GetSpec("a")}, &all_o);
  ASSERT_TRUE(all.ok());
  int n = 0;
  while (all->Next()) ++n;
  EXPECT_EQ(n, 2) << "the copy on the dead node never answers";
}

TEST_F(ReplicaClusterTest, ReplicaReadCapabilityRefused) {
  Configure(ThreeNodes({{"removeCapabilities", {"subdoc.ReplicaRead"}}}));
  const auto deadline =
      Clock::now() + 20s;  // a sanitizer build under load takes seconds to see the new config
  base::Error err;
  while (Clock::now() < deadline) {
    // Pushed again each pass: the fetch a notice starts passes over every
    // pipeline with a slot not yet connected (none can show it negotiated
    // the known-version fetch), so a notice that lands while the bucket's
    // connections are still coming up fetches nothing, and connections that
    // take notices are not polled.
    ASSERT_EQ(fc_.Control("/_fake/kv/push", R"({"rev": 50})"), 200);
    auto r = coll_->LookupInAllReplicas("s", {GetSpec("a")});
    err = r.ok() ? base::Error() : r.error();
    if (base::Is(err, ErrFeatureNotAvailable)) break;
    if (r.ok()) {
      while (r->Next()) {
      }
    }
  }
  EXPECT_TRUE(base::Is(err, ErrFeatureNotAvailable)) << err.Message();
}

// Replica 2 lags far behind: counts that need it time out, the others pass.
TEST_F(ReplicaClusterTest, ObserveWithOneReplicaLagging) {
  Configure(ThreeNodes({{"replicaLag", {{"2", 1000}}}}));
  struct Case {
    uint32_t persist_to;
    uint32_t replicate_to;
    bool durable;
  };
  const Case cases[] = {
      {0, 1, true}, {2, 0, true}, {2, 1, true}, {0, 2, false}, {3, 0, false},
  };
  for (const Case& c : cases) {
    UpsertOptions o;
    o.PersistTo = c.persist_to;
    o.ReplicateTo = c.replicate_to;
    o.Timeout = 600ms;
    auto r = coll_->Upsert("lag", json{{"v", 1}}, &o);
    if (c.durable) {
      EXPECT_TRUE(r.ok()) << c.persist_to << "/" << c.replicate_to << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok()) << c.persist_to << "/" << c.replicate_to;
      EXPECT_TRUE(base::Is(r.error(), ErrAmbiguousTimeout)) << r.error().Message();
    }
  }
  UpsertOptions impossible;
  impossible.ReplicateTo = 3;
  EXPECT_TRUE(
      base::Is(coll_->Upsert("lag", json{{"v", 1}}, &impossible).error(), ErrDurabilityImpossible));
  impossible.ReplicateTo = 0;
  impossible.PersistTo = 4;
  EXPECT_TRUE(
      base::Is(coll_->Upsert("lag", json{{"v", 1}}, &impossible).error(), ErrDurabilityImpossible));
}

// With both replicas behind, the active copy alone never satisfies
// ReplicateTo, though it counts for PersistTo.
TEST_F(ReplicaClusterTest, ReplicateToCountsReplicasOnly) {
  Configure(ThreeNodes({{"replicaLag", {{"1", 1000}, {"2", 1000}}}}));
  UpsertOptions replicate;
  replicate.ReplicateTo = 1;
  replicate.Timeout = 500ms;
  auto r = coll_->Upsert("only", json{{"v", 1}}, &replicate);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrAmbiguousTimeout)) << r.error().Message();
  UpsertOptions persist;
  persist.PersistTo = 1;
  EXPECT_TRUE(coll_->Upsert("only", json{{"v", 1}}, &persist).ok());
}

}  // namespace
}  // namespace hdsdk
