#include "hdcore/http_mux.h"

#include <gtest/gtest.h>

#include "hdcore/errors.h"
#include "hdcore/http_test_support.h"
#include "hdcore/tracer_component.h"

namespace hdcore {
namespace {

using namespace testsupport;

RouteEndpoint Ep(std::string addr, bool seed) { return RouteEndpoint{addr, seed, "", "", ""}; }

TEST(HTTPMuxTest, SeedNodeWithoutTLSComesLast) {
  RouteConfig cfg;
  cfg.revID = 3;
  cfg.dqlEpList.SSLEndpoints = {Ep("https://a:18093", true), Ep("https://b:18093", false),
                                Ep("https://c:18093", false)};
  cfg.dqlEpList.NonSSLEndpoints = {Ep("http://a:8093", true), Ep("http://b:8093", false)};
  auto tls = CreateTLSConfig(nullptr, nullptr);
  HTTPMux seedless(tls, nullptr, {}, true);
  seedless.OnNewRouteConfig(cfg);
  std::vector<std::string> got;
  for (const auto& ep : seedless.DqlEps()) got.push_back(ep.Address);
  EXPECT_EQ(got, (std::vector<std::string>{"https://b:18093", "https://c:18093", "http://a:8093"}));

  HTTPMux plain(nullptr, nullptr, {}, true);
  plain.OnNewRouteConfig(cfg);
  EXPECT_EQ(plain.DqlEps().size(), 2u);
  EXPECT_EQ(plain.DqlEps()[0].Address, "http://a:8093");
  // A security change rebuilds the lists from the configuration.
  plain.UpdateTLS(tls, nullptr);
  EXPECT_EQ(plain.DqlEps().size(), 3u);
  EXPECT_EQ(*plain.ConfigRev(), 3);
}

TEST(HTTPMuxTest, ViewsAddressesCarryTheEscapedBucket) {
  RouteConfig cfg;
  cfg.name = "my bucket/$&+:=@~";
  cfg.capiEpList = Plain({"http://a:8092"});
  HTTPMux mux(nullptr, nullptr, {}, false);
  mux.OnNewRouteConfig(cfg);
  ASSERT_EQ(mux.CapiEps().size(), 1u);
  EXPECT_EQ(mux.CapiEps()[0].Address, "http://a:8092/my%20bucket%2F$&+:=@~");
  EXPECT_EQ(mux.Get()->capiEpList[0].Address, "http://a:8092") << "the snapshot is untouched";
}

TEST(HTTPMuxTest, ClosedMuxAnswersNothing) {
  HTTPMux mux(nullptr, nullptr, {}, false);
  mux.OnNewRouteConfig(QueryConfig({"http://a:8093"}));
  EXPECT_FALSE(mux.Close());
  EXPECT_TRUE(mux.DqlEps().empty());
  EXPECT_TRUE(base::Is(mux.ConfigRev().error(), ErrConnectionShutDown));
  mux.OnNewRouteConfig(QueryConfig({"http://a:8093"}));
  EXPECT_EQ(mux.Get(), nullptr);
}

TEST(HTTPMuxTest, UpdateComparesAndSwaps) {
  HTTPMux mux(nullptr, nullptr, {}, false);
  auto first = mux.Get();
  auto next = std::make_shared<const HTTPClientMux>();
  EXPECT_FALSE(mux.Update(next, std::make_shared<const HTTPClientMux>())) << "stale old";
  EXPECT_TRUE(mux.Update(first, next));
  EXPECT_EQ(mux.Get(), next);
  EXPECT_FALSE(mux.Update(next, nullptr));
  auto other = std::make_shared<const HTTPClientMux>();
  EXPECT_FALSE(mux.Update(nullptr, other)) << "already initialised";
  EXPECT_EQ(mux.Get(), other) << "but installed";
}

TEST(HTTPMuxTest, ConfigPollerHandsOutEachEndpointOncePerPass) {
  auto mux = std::make_shared<HTTPMux>(nullptr, nullptr, CircuitBreakerConfig{}, false);
  HTTPConfigController ctl(mux);
  EXPECT_FALSE(ctl.CanPoll());
  RouteConfig cfg;
  cfg.mgmtEpList = Plain({"http://a:8091", "http://b:8091", "http://c:8091"});
  mux->OnNewRouteConfig(cfg);
  EXPECT_TRUE(ctl.CanPoll());
  EXPECT_EQ(ctl.GetEndpoint(1), "http://a:8091");
  EXPECT_EQ(ctl.GetEndpoint(1), "http://b:8091");
  EXPECT_EQ(ctl.GetEndpoint(1), "http://c:8091");
  EXPECT_EQ(ctl.GetEndpoint(1), "");
  EXPECT_EQ(ctl.GetEndpoint(2), "http://a:8091");
}

TEST(HTTPMuxTest, InsightSuiteGate) {
  for (const char* prod : {"analytics", "Analytics", "ANALYTICS"}) {
    EXPECT_TRUE(CanSendAnalyticsRequest(prod)) << prod;
  }
  for (const char* prod : {"", "halden", "analytics2"}) EXPECT_FALSE(CanSendAnalyticsRequest(prod));
}

TEST(HTTPMuxTest, TLSForAnAddressNeverTurnsVerificationOff) {
  DynTLSConfig cfg;
  cfg.BaseConfig.RootCAs = "BASE";
  auto s = cfg.MakeForAddr("node1:18093");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->ServerName, "node1");
  EXPECT_EQ(s->RootCAs, "BASE");
  cfg.Provider = [] { return std::optional<std::string>("POOL"); };
  EXPECT_EQ(cfg.MakeForAddr("[::1]:18093")->RootCAs, "POOL");
  EXPECT_EQ(cfg.MakeForAddr("[::1]:18093")->ServerName, "::1");
  cfg.Provider = [] { return std::optional<std::string>(); };
  EXPECT_EQ(cfg.MakeForAddr("node1:1")->RootCAs, "BASE") << "no pool: the base roots stay";
  EXPECT_FALSE(cfg.MakeForAddr("node1").ok());
}

TEST(HttpRequestTest, RetryReasonsAreListedOnce) {
  HttpRequest req;
  req.RecordRetryAttempt(SocketNotAvailableRetryReason);
  req.RecordRetryAttempt(SocketNotAvailableRetryReason);
  req.RecordRetryAttempt(SocketCloseInFlightRetryReason);
  EXPECT_EQ(req.RetryAttempts(), 3u);
  ASSERT_EQ(req.RetryReasons().size(), 2u);
  EXPECT_EQ(req.RetryReasons()[1], SocketCloseInFlightRetryReason);
}

class RecordingMeter : public Meter {
 public:
  struct Recorder : ValueRecorder {
    std::vector<uint64_t>* values;
    void RecordValue(uint64_t v) override { values->push_back(v); }
  };
  base::Result<std::shared_ptr<hdcore::Counter>> Counter(const std::string&,
                                                         const MetricAttributes&) override {
    return base::New("no counters");
  }
  base::Result<std::shared_ptr<hdcore::ValueRecorder>> ValueRecorder(
      const std::string& name, const MetricAttributes& attrs) override {
    names.push_back(name);
    attributes.push_back(attrs);
    auto r = std::make_shared<Recorder>();
    r->values = &values;
    return std::shared_ptr<hdcore::ValueRecorder>(r);
  }
  std::vector<std::string> names;
  std::vector<MetricAttributes> attributes;
  std::vector<uint64_t> values;
};

TEST(TracerComponentTest, ConventionsSelectAttributeNames) {
  struct Case {
    std::vector<uint8_t> opt_in;
    std::vector<std::string> keys;
  } cases[] = {
      {{}, {"db.system", "net.peer.name", "net.peer.port", "net.transport"}},
      {{1}, {"db.system.name", "network.peer.address", "network.peer.port", "network.transport"}},
      {{2},
       {"db.system", "db.system.name", "net.peer.name", "net.peer.port", "net.transport",
        "network.peer.address", "network.peer.port", "network.transport"}},
      {{3}, {}},
  };
  for (const Case& c : cases) {
    auto tracer = std::make_shared<RecordingTracer>();
    auto meter = std::make_shared<RecordingMeter>();
    TracerComponent comp(tracer, c.opt_in, false, meter);
    SpanWrapper span = comp.StartHTTPDispatchSpan(RequestSpanContext(), "dispatch_to_server");
    comp.StopHTTPDispatchSpan(span, "127.0.0.1:8093", "", 0);
    std::vector<std::string> keys;
    for (const auto& [k, v] : tracer->Spans()[0]->attrs) {
      if (k.find("retries") == std::string::npos) keys.push_back(k);
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_TRUE(tracer->Spans()[0]->ended);
    comp.ResponseValueRecord("dql", "DQLQuery", std::chrono::steady_clock::now());
    EXPECT_EQ(meter->values.size(), c.opt_in == std::vector<uint8_t>{2}   ? 2u
                                    : c.opt_in == std::vector<uint8_t>{3} ? 0u
                                                                          : 1u);
  }
}

TEST(TracerComponentTest, PeerPortMustBeANumberForTheStableName) {
  auto tracer = std::make_shared<RecordingTracer>();
  TracerComponent comp(tracer, {2}, false, nullptr);
  SpanWrapper span = comp.StartHTTPDispatchSpan(RequestSpanContext(), "d");
  comp.StopHTTPDispatchSpan(span, "host:http", "", 0);
  auto attrs = tracer->Spans()[0]->attrs;
  EXPECT_EQ(std::get<std::string>(attrs["net.peer.port"]), "http");
  EXPECT_EQ(attrs.count("network.peer.port"), 0u);
  SpanWrapper bad = comp.StartHTTPDispatchSpan(RequestSpanContext(), "d");
  comp.StopHTTPDispatchSpan(bad, "no-port", "", 0);
  EXPECT_EQ(std::get<std::string>(tracer->Spans()[1]->attrs["net.peer.name"]), "");
}

TEST(TracerComponentTest, OperationSpansAndLatency) {
  auto tracer = std::make_shared<RecordingTracer>();
  auto meter = std::make_shared<RecordingMeter>();
  TracerComponent comp(tracer, {}, false, meter);
  comp.OnNewClusterLabels({"uuid-1", "cluster-1"});
  auto handler = comp.StartTelemeteryHandler("dql", "DQLQuery", 7);
  EXPECT_EQ(std::any_cast<int>(handler->RootContext()), 1) << "the operation span";
  handler->Finish();
  handler->Finish();
  auto spans = tracer->Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]->parent, 7);
  EXPECT_EQ(std::get<std::string>(spans[0]->attrs["db.halden.cluster_name"]), "cluster-1");
  ASSERT_EQ(meter->values.size(), 1u) << "finished once";
  EXPECT_EQ(meter->names[0], "db.halden.operations");
  EXPECT_EQ(meter->attributes[0], (MetricAttributes{{"db.halden.service", "dql"},
                                                    {"db.operation", "DQLQuery"},
                                                    {"db.halden.cluster_uuid", "uuid-1"},
                                                    {"db.halden.cluster_name", "cluster-1"}}));
  // A start in the future stands for an operation under a microsecond.
  comp.ResponseValueRecord("dql", "DQLQuery",
                           std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_EQ(meter->values.back(), 1000u);
}

TEST(TracerComponentTest, WithoutRootSpansDispatchSpansHangOffTheParent) {
  auto tracer = std::make_shared<RecordingTracer>();
  TracerComponent comp(tracer, {}, true, nullptr);
  auto handler = comp.StartTelemeteryHandler("http", "http", 5);
  EXPECT_EQ(std::any_cast<int>(handler->RootContext()), 5);
  SpanWrapper span = comp.StartHTTPDispatchSpan(handler->RootContext(), "dispatch_to_server");
  EXPECT_EQ(tracer->Spans().size(), 1u);
  EXPECT_EQ(tracer->Spans()[0]->parent, 5);
  EXPECT_FALSE(TracerComponent(nullptr, {}, false, nullptr).WantsConfig());
}

class KvRequest : public TracedKvRequest {
 public:
  std::mutex& TraceLock() override { return mu; }
  uint8_t CommandCode() const override { return 0x00; }
  std::string CommandName() const override { return "get"; }
  uint32_t TraceOpaque() const override { return 9; }
  const RequestSpanContext* TraceRootContext() const override { return root ? &*root : nullptr; }
  uint32_t RetryAttempts() const override { return 2; }
  std::mutex mu;
  std::optional<RequestSpanContext> root;
};

TEST(TracerComponentTest, KvCommandAndDispatchSpans) {
  auto tracer = std::make_shared<RecordingTracer>();
  TracerComponent comp(tracer, {2}, false, nullptr);
  KvRequest untraced;
  comp.StartCmdTrace(untraced);
  comp.StartNetTrace(untraced);
  EXPECT_TRUE(tracer->Spans().empty()) << "no root context, no spans";

  KvRequest req;
  req.root = RequestSpanContext(3);
  comp.StartCmdTrace(req);
  comp.StartCmdTrace(req);  // misuse: logged, ignored
  comp.StartNetTrace(req);
  auto spans = tracer->Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0]->name, "get");
  EXPECT_EQ(spans[0]->parent, 3);
  EXPECT_EQ(spans[1]->name, "dispatch_to_server");
  EXPECT_EQ(spans[1]->parent, spans[0]->id);
  {
    std::lock_guard<std::mutex> lock(req.mu);
    TracedKvResponse resp{77, "conn-1", std::chrono::microseconds(12)};
    comp.StopNetTraceLocked(req, &resp, "127.0.0.1:5000", "10.0.0.1:11210", "node1:11210");
    comp.StopCmdTraceLocked(req);
  }
  EXPECT_TRUE(spans[0]->ended);
  EXPECT_TRUE(spans[1]->ended);
  auto& a = spans[1]->attrs;
  EXPECT_EQ(std::get<std::string>(a["db.halden.operation_id"]), "77");
  EXPECT_EQ(std::get<std::string>(a["halden.local_id"]), "conn-1");
  EXPECT_EQ(std::get<std::string>(a["net.host.port"]), "5000");
  EXPECT_EQ(std::get<int64_t>(a["network.peer.port"]), 11210);
  EXPECT_EQ(std::get<std::string>(a["server.address"]), "node1");
  EXPECT_EQ(std::get<std::chrono::nanoseconds>(a["halden.server_duration"]),
            std::chrono::microseconds(12));
  EXPECT_EQ(std::get<uint32_t>(spans[0]->attrs["db.halden.retries"]), 2u);
  EXPECT_FALSE(req.cmdTraceSpan);

  KvRequest cancelled;
  cancelled.root = RequestSpanContext(4);
  comp.StartCmdTrace(cancelled);
  comp.StartNetTrace(cancelled);
  {
    std::lock_guard<std::mutex> lock(cancelled.mu);
    comp.CancelReqTraceLocked(cancelled, "a:1", "b:2", "c:3");
  }
  spans = tracer->Spans();
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_TRUE(spans[2]->ended && spans[3]->ended);
  EXPECT_EQ(spans[3]->attrs.count("db.halden.operation_id"), 0u);
}

}  // namespace
}  // namespace hdcore
