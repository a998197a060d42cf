#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "hdcore/agent.h"
#include "hdcore/kv_mux_state.h"
#include "hdsdk/bucket.h"
#include "hdsdk/cluster.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/diagnostics.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/internal_cluster.h"
#include "hdsdk/kv_cluster_testutil.h"
#include "hdsdk/logging_meter.h"
#include "hdsdk/wait_until_ready.h"
#include "testing/fake_cluster.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Starts a one-node fake whose REST interface takes "user"/"pa55word" and
// whose KV service takes `kv_password`, and connects to it as that user.
base::Result<std::unique_ptr<Cluster>> StartAndConnect(hd_testing::FakeCluster& fc,
                                                       const std::string& kv_password,
                                                       const std::string& kv_extra = "") {
  hd_testing::FakeCluster::Options o;
  o.config_json = R"({"users": {"user": {"password": "pa55word"}},
      "kv": {"bucket": "default", "nodes": [{"host": "127.0.0.1"}],
      "numVBuckets": 16, "users": {"user": ")" +
                  kv_password + R"("}, "collections": {},)" + kv_extra + R"(
      "gcccp": true, "announceServices": true}})";
  if (!fc.Start(o)) return base::New(fc.error());
  ClusterOptions opts;
  opts.Username = "user";
  opts.Password = "pa55word";
  opts.SecurityConfig.AllowedSaslMechanisms = {"PLAIN"};
  opts.AppTelemetryConfig.Disabled = true;
  return Connect("halden://127.0.0.1:" + std::to_string(fc.kv_ports()[0]), opts);
}

// A cluster connected to a one-node fake over real sockets, with its bucket
// open and ready; the node announces every service the fake has.
class DiagnosticsClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = StartAndConnect(fc_, "pa55word");
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cluster_ = std::move(*c);
    bucket_ = cluster_->Bucket("default");
    ASSERT_FALSE(bucket_->WaitUntilReady(10s, nullptr));
  }
  void TearDown() override {
    bucket_.reset();
    if (cluster_) {
      EXPECT_FALSE(cluster_->Close());
    }
  }

  // The services a ping reported, by name, each endpoint answered ok.
  static std::set<std::string> OkServices(const PingResult& res) {
    std::set<std::string> names;
    for (const auto& [type, reports] : res.Services) {
      for (const EndpointPingReport& r : reports) {
        EXPECT_EQ(r.State, PingState::Ok) << ServiceTypeName(type) << " " << r.Error;
        EXPECT_FALSE(r.Remote.empty());
      }
      if (!reports.empty()) names.insert(ServiceTypeName(type));
    }
    return names;
  }

  hd_testing::FakeCluster fc_;
  std::unique_ptr<Cluster> cluster_;
  std::unique_ptr<Bucket> bucket_;
};

TEST_F(DiagnosticsClusterTest, PingReportsEveryServiceOfTheCluster) {
  auto res = bucket_->Ping(nullptr);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  const std::set<std::string> all = {"analytics", "kv", "mgmt", "query", "search", "views"};
  EXPECT_EQ(OkServices(*res), all);
  EXPECT_EQ(res->ID.size(), 36u);
  EXPECT_EQ(res->sdk, "hdsdk/v2.10.0 hdcore/v10.9.0");
  for (const EndpointPingReport& r : res->Services.at(ServiceType::MemdService)) {
    EXPECT_EQ(r.Namespace, "<md>default</md>");
  }

  auto js = res->MarshalJSON();
  ASSERT_TRUE(js.ok());
  const json j = json::parse(*js);
  EXPECT_EQ(j["version"], 2);
  EXPECT_EQ(j["id"], res->ID);
  for (const std::string& name : all) {
    ASSERT_TRUE(j["services"].contains(name)) << *js;
    EXPECT_EQ(j["services"][name][0]["state"], "ok");
    EXPECT_TRUE(j["services"][name][0].contains("latency_us"));
  }

  // The cluster-level ping reaches the HTTP services; a report id is kept.
  PingOptions o;
  o.ReportID = "my-report";
  o.ServiceTypes = {ServiceType::DQLService};
  auto query_only = cluster_->Ping(&o);
  ASSERT_TRUE(query_only.ok()) << query_only.error().Message();
  EXPECT_EQ(query_only->ID, "my-report");
  EXPECT_EQ(OkServices(*query_only), (std::set<std::string>{"query"}));
}

TEST_F(DiagnosticsClusterTest, ClusterPingReachesTheHttpServices) {
  auto res = cluster_->Ping(nullptr);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  // The cluster-level agent probes the HTTP services but neither the
  // bucket's connections nor its views.
  EXPECT_EQ(OkServices(*res), (std::set<std::string>{"analytics", "mgmt", "query", "search"}));
  PingOptions o;
  o.ServiceTypes = {ServiceType::HdasService, ServiceType::FtsService};
  auto two = bucket_->Ping(&o);
  ASSERT_TRUE(two.ok()) << two.error().Message();
  EXPECT_EQ(OkServices(*two), (std::set<std::string>{"analytics", "search"}));
}

TEST_F(DiagnosticsClusterTest, GetNodesMetadataReadsPoolsDefault) {
  const json nodes = {{"nodes",
                       {{{"clusterCompatibility", 458758},
                         {"clusterMembership", "active"},
                         {"pageApiBase", "/pages"},
                         {"hostname", "127.0.0.1:8091"},
                         {"interestingStats", {{"curr_items", 12}, {"mem_used", 1.5}}},
                         {"mcdMemoryAllocated", 1024},
                         {"mcdMemoryReserved", 2048.5},
                         {"memoryFree", 100},
                         {"memoryTotal", 200},
                         {"os", "x86_64-pc-linux-gnu"},
                         {"ports", {{"direct", 11210}, {"httpsMgmt", 18091}}},
                         {"status", "healthy"},
                         {"uptime", "3600"},
                         {"version", "7.6.2"},
                         {"thisNode", true}},
                        {{"hostname", "127.0.0.2:8091"}, {"uptime", "5"}}}}};
  auto script = [&](const json& responses) {
    ASSERT_EQ(
        fc_.Control(
            "/_fake/script",
            json{{"path", "/pools/default"}, {"method", "GET"}, {"responses", responses}}.dump()),
        200);
  };
  script({{{"status", 200}, {"body", nodes}}});
  auto res = cluster_->Internal().GetNodesMetadata(nullptr);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(res->size(), 2u);
  const NodeMetadata& n = (*res)[0];
  EXPECT_EQ(n.ClusterCompatibility, 458758);
  EXPECT_EQ(n.ClusterMembership, "active");
  EXPECT_EQ(n.PageAPIBase, "/pages");
  EXPECT_EQ(n.Hostname, "127.0.0.1:8091");
  EXPECT_EQ(n.InterestingStats.at("mem_used"), 1.5);
  EXPECT_EQ(n.MCDMemoryReserved, 2048.5);
  EXPECT_EQ(n.MemoryTotal, 200);
  EXPECT_EQ(n.OS, "x86_64-pc-linux-gnu");
  EXPECT_EQ(n.Ports.at("httpsMgmt"), 18091);
  EXPECT_EQ(n.Status, "healthy");
  EXPECT_EQ(n.Uptime, 3600);
  EXPECT_EQ(n.Version, "7.6.2");
  EXPECT_TRUE(n.ThisNode);
  EXPECT_FALSE((*res)[1].ThisNode);
  EXPECT_EQ((*res)[1].Uptime, 5);

  // An uptime that is a bare number does not decode.
  json bare = nodes;
  bare["nodes"][0]["uptime"] = 3600;
  script({{{"status", 200}, {"body", bare}}});
  auto undecoded = cluster_->Internal().GetNodesMetadata(nullptr);
  ASSERT_FALSE(undecoded.ok());
  EXPECT_NE(undecoded.error().Message().find("uptime"), std::string::npos)
      << undecoded.error().Message();

  // A failing status is an HTTPError with the body and the request's id.
  script({{{"status", 500}, {"body", "node is down"}}});
  auto failed = cluster_->Internal().GetNodesMetadata(nullptr);
  ASSERT_FALSE(failed.ok());
  const HTTPError* rec = base::As<HTTPError>(failed.error());
  ASSERT_NE(rec, nullptr) << failed.error().Message();
  EXPECT_EQ(rec->InnerError.Message(), "failed to get nodes metadata");
  EXPECT_EQ(rec->StatusCode, 500u);
  EXPECT_EQ(rec->ErrorText, "node is down");
  EXPECT_EQ(rec->UniqueID.size(), 36u);

  // The request as sent.
  const json log = json::parse(fc_.Get("/_fake/requests"));
  int seen = 0;
  for (const json& r : log) {
    if (r["path"] != "/pools/default") continue;
    ++seen;
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["user"], "user");
  }
  EXPECT_EQ(seen, 3);
}

TEST_F(DiagnosticsClusterTest, DiagnosticsReportsTheOpenConnections) {
  auto res = cluster_->Diagnostics(nullptr);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->State, ClusterState::Online);
  EXPECT_EQ(res->sdk, "hdsdk/v2.10.0");
  const auto& kv = res->Services.at("kv");
  ASSERT_FALSE(kv.empty());
  for (const EndPointDiagnostics& e : kv) {
    EXPECT_EQ(e.State, EndpointState::Connected);
    EXPECT_EQ(e.Namespace, "<md>default</md>");
    EXPECT_EQ(e.Remote, "127.0.0.1:" + std::to_string(fc_.kv_ports()[0]));
    EXPECT_FALSE(e.Local.empty());
  }
  auto again = cluster_->Diagnostics(nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->ID, res->ID);

  auto js = res->MarshalJSON();
  ASSERT_TRUE(js.ok());
  const json j = json::parse(*js);
  EXPECT_EQ(j["state"], "online");
  EXPECT_EQ(j["services"]["kv"][0]["state"], "connected");
  EXPECT_EQ(j["services"]["kv"][0]["namespace"], "<md>default</md>");
}

// Three nodes, one of them down: the cluster's state counts every
// connection, as one agent counts its own.
class DiagnosticsThreeNodesTest : public KvClusterTest {
 protected:
  void SetUp() override { Start(Description(3, 16)); }

  static int Connected(const DiagnosticsResult& r) {
    int n = 0;
    for (const EndPointDiagnostics& e : r.Services.at("kv"))
      n += e.State == EndpointState::Connected;
    return n;
  }
};

TEST_F(DiagnosticsThreeNodesTest, TwoOfThreeConnectedIsDegraded) {
  ASSERT_FALSE(bucket_->WaitUntilReady(10s, nullptr));
  auto res = cluster_->Diagnostics(nullptr);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(Connected(*res), 3);
  EXPECT_EQ(res->State, ClusterState::Online);

  ASSERT_EQ(fc_.Control("/_fake/kv/node", R"({"node": 2, "running": false})"), 200);
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       Connected(*res) != 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    res = cluster_->Diagnostics(nullptr);
    ASSERT_TRUE(res.ok()) << res.error().Message();
  }
  ASSERT_EQ(Connected(*res), 2);
  EXPECT_EQ(res->Services.at("kv").size(), 3u);
  EXPECT_EQ(res->State, ClusterState::Degraded);
  auto js = res->MarshalJSON();
  ASSERT_TRUE(js.ok());
  EXPECT_EQ(json::parse(*js)["state"], "degraded");
  // And the cluster serves: the nodes left take writes.
  bool wrote = false;
  for (int i = 0; i < 16 && !wrote; ++i) {
    wrote = coll_->Upsert("k" + std::to_string(i), json{{"i", i}}).ok();
  }
  EXPECT_TRUE(wrote);
}

TEST_F(DiagnosticsClusterTest, WaitUntilReadyEndsAtOnceOnCancel) {
  EXPECT_FALSE(cluster_->WaitUntilReady(10s, nullptr)) << "the fake is ready";

  // A bucket the cluster does not have never becomes ready.
  auto missing = cluster_->Bucket("missing");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  WaitUntilReadyOptions o;
  o.Context = ctx;
  const auto start = std::chrono::steady_clock::now();
  base::Error err = missing->WaitUntilReady(30s, &o);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_LT(took, 5s) << err.Message();
  EXPECT_TRUE(base::Is(err, ErrRequestCanceled)) << err.Message();
}

TEST_F(DiagnosticsClusterTest, AFailedOpenAndAnUnopenedBucketAnswerAtOnce) {
  // A bucket the cluster never opened: its wait-until-ready getter says so.
  auto never = cluster_->connectionManager().getWaitUntilReadyProvider("never-opened");
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error().Message(), "provider not yet connected");

  // A failed open is answered without contacting the cluster.
  const base::Error open_failed = base::New("open failed");
  Bucket failed("gone", nullptr, open_failed, CollectionSettings{});
  EXPECT_EQ(failed.WaitUntilReady(1s, nullptr), open_failed);
}

// Any tracer that counts references gets one from Connect and gives it
// back at Close; the meter is gone from the manager after Close.
class CountingTracer : public RequestTracer, public RefCountedTracer {
 public:
  std::shared_ptr<hdsdk::RequestSpan> RequestSpan(const RequestSpanContext&,
                                                  const std::string&) override {
    return std::make_shared<NoopSpan>();
  }
  int32_t AddRef() override { return ++refs; }
  int32_t DecRef() override { return --refs; }
  std::atomic<int32_t> refs{0};

 private:
  class NoopSpan : public hdsdk::RequestSpan {
   public:
    void AddEvent(const std::string&, std::chrono::system_clock::time_point) override {}
    RequestSpanContext Context() const override { return RequestSpanContext(); }
    void End() override {}
    void SetAttribute(const std::string&, const SpanAttributeValue&) override {}
  };
};

TEST(ClusterCloseTest, ATracerWithReferencesIsCountedAndTheMeterCleared) {
  hd_testing::FakeCluster fc;
  hd_testing::FakeCluster::Options o;
  o.config_json = R"({"kv": {"bucket": "default", "nodes": [{"host": "127.0.0.1"}],
      "numVBuckets": 16, "users": {"user": "pa55word"}}})";
  ASSERT_TRUE(fc.Start(o)) << fc.error();
  auto tracer = std::make_shared<CountingTracer>();
  ClusterOptions opts;
  opts.Username = "user";
  opts.Password = "pa55word";
  opts.SecurityConfig.AllowedSaslMechanisms = {"PLAIN"};
  opts.AppTelemetryConfig.Disabled = true;
  opts.Tracer = tracer;
  auto c = Connect("halden://127.0.0.1:" + std::to_string(fc.kv_ports()[0]), opts);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(tracer->refs, 1);
  EXPECT_NE((*c)->connectionManager().getMeter(), nullptr);
  EXPECT_FALSE((*c)->Close());
  EXPECT_EQ(tracer->refs, 0);
  EXPECT_EQ((*c)->connectionManager().getMeter(), nullptr);
  EXPECT_TRUE(base::Is((*c)->Close(), ErrClusterClosed));
  EXPECT_EQ(tracer->refs, 0);
}

// Without a group there is nothing to wait for: close answers at once, even
// with an operation marked as running.
TEST(ClusterCloseTest, CloseWithoutAGroupDoesNotWait) {
  TimeoutsConfig t;
  StdConnectionMgr mgr(nullptr, t,
                       std::make_shared<TracerWrapper>(std::make_shared<CountingTracer>()),
                       std::make_shared<MeterWrapper>(std::make_shared<LoggingMeter>(nullptr)), "");
  mgr.MarkOpBeginning();
  auto closed = std::async(std::launch::async, [&mgr] { return mgr.close(); });
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(closed.get().Message(), "cluster not yet connected");
  mgr.MarkOpCompleted();
  EXPECT_TRUE(base::Is(mgr.close(), ErrClusterClosed));
}

TEST(BucketHandlesTest, CollectionOfTheBucketIsInTheDefaultScope) {
  Bucket b("travel", nullptr, base::Error(), CollectionSettings{});
  auto c = b.Collection("hotels");
  EXPECT_EQ(c->keyspace().bucketName, "travel");
  EXPECT_EQ(c->keyspace().scopeName, "_default");
  EXPECT_EQ(c->keyspace().collectionName, "hotels");
  auto d = b.DefaultCollection();
  EXPECT_EQ(d->keyspace().scopeName, "_default");
  EXPECT_EQ(d->keyspace().collectionName, "_default");
}

// The bucket's capabilities come from its configuration, over a real
// connection; the fake leaves "tombstonedUserXAttrs" out.
TEST(BucketCapabilityTest, StatusFollowsTheBucketConfiguration) {
  hd_testing::FakeCluster fc;
  auto c = StartAndConnect(fc, "pa55word", R"( "removeCapabilities": ["tombstonedUserXAttrs"],)");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto bucket = (*c)->Bucket("default");
  ASSERT_FALSE(bucket->WaitUntilReady(10s, nullptr));
  const InternalBucket internal = bucket->Internal();
  struct Case {
    int cap;
    hdcore::CapabilityStatus want;
  };
  const Case cases[] = {
      {1, hdcore::CapabilityStatus::Supported},    // durableWrite
      {2, hdcore::CapabilityStatus::Unsupported},  // tombstonedUserXAttrs, removed
      {3, hdcore::CapabilityStatus::Supported},    // subdoc.ReplaceBodyWithXattr
      {0, hdcore::CapabilityStatus::Unsupported},  // not an SDK capability
      {4, hdcore::CapabilityStatus::Unsupported},
  };
  for (const Case& k : cases) {
    base::Error err = base::New("not reset");
    EXPECT_EQ(internal.CapabilityStatus(static_cast<Capability>(k.cap), &err), k.want) << k.cap;
    EXPECT_FALSE(err) << k.cap << " " << err.Message();
  }
  auto agent = internal.IORouter();
  ASSERT_TRUE(agent.ok()) << agent.error().Message();
  EXPECT_EQ((*agent)->BucketName(), "default");

  // A bucket the cluster never opened has no capability provider.
  auto caps = (*c)->connectionManager().getKvCapabilitiesProvider("never-opened");
  ASSERT_FALSE(caps.ok());
  EXPECT_EQ(caps.error().Message(), "bucket not yet connected");
  EXPECT_FALSE((*c)->Close());
  auto closed = (*c)->connectionManager().getKvCapabilitiesProvider("default");
  EXPECT_TRUE(base::Is(closed.error(), ErrClusterClosed)) << closed.error().Message();
}

TEST(BucketCapabilityTest, AFailedOpenIsUnknownWithItsError) {
  const base::Error open_failed = base::New("open failed");
  Bucket failed("gone", nullptr, open_failed, CollectionSettings{});
  base::Error err;
  EXPECT_EQ(failed.Internal().CapabilityStatus(Capability::DurableWrites, &err),
            hdcore::CapabilityStatus::Unknown);
  EXPECT_EQ(err, open_failed);
  // A capability the SDK does not know needs no provider at all.
  EXPECT_EQ(failed.Internal().CapabilityStatus(static_cast<Capability>(4), &err),
            hdcore::CapabilityStatus::Unsupported);
  EXPECT_FALSE(err);
  auto caps = failed.getKvCapabilitiesProvider();
  ASSERT_FALSE(caps.ok());
  EXPECT_EQ(caps.error(), open_failed);
}

// KV refuses the credentials that REST accepts: the bootstrap never ends, and
// a query that waits for the first configuration times out naming the cause.
TEST(BootstrapFailureTest, AQueryTimeoutCarriesTheLastBootstrapError) {
  hd_testing::FakeCluster fc;
  auto c = StartAndConnect(fc, "another");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  QueryOptions q;
  q.Timeout = 1500ms;
  q.Adhoc = true;
  base::Error err;
  auto res = (*c)->Query("SELECT 1", &q);
  if (!res.ok()) {
    err = res.error();
  } else {
    while ((*res)->Next()) {
    }
    err = (*res)->Err();
  }
  EXPECT_TRUE(base::Is(err, ErrTimeout)) << err.Message();
  EXPECT_TRUE(base::Is(err, ErrAuthenticationFailure)) << err.Message();
  EXPECT_NE(err.Message().find("last bootstrap error: authentication failure"), std::string::npos)
      << err.Message();
  // Each cause once: the refusal and its reply's fields.
  auto count = [&](const std::string& what) {
    const std::string text = err.Message();
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("authentication failure - possible reasons"), 1u) << err.Message();
  EXPECT_EQ(count("\"status_code\":32"), 1u) << err.Message();
  EXPECT_EQ(count("ambiguous timeout"), 1u) << err.Message();
  EXPECT_FALSE((*c)->Close());
}

}  // namespace
}  // namespace hdsdk
