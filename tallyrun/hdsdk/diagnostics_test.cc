#include "hdsdk/diagnostics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hdcore/random_testutil.h"
#include "hdsdk/cluster.h"
#include "hdsdk/errors.h"
#include "hdsdk/wait_until_ready.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(DiagnosticsResult, JsonPlacesEntriesUnderTheirOwnType) {
  DiagnosticsResult empty;
  empty.ID = "r1";
  empty.sdk = "hdsdk/v2.10.0";
  empty.State = ClusterState::Online;
  empty.Services["kv"];
  EXPECT_EQ(*empty.MarshalJSON(),
            R"({"id":"r1","sdk":"hdsdk/v2.10.0","services":{},"state":"online","version":2})");

  DiagnosticsResult r;
  r.State = ClusterState::Degraded;
  EndPointDiagnostics e;
  e.Type = ServiceType::DQLService;  // kept under "kv", written under "query"
  e.ID = "c<1>";
  e.Remote = "10.0.0.1:11210";
  e.State = EndpointState::Connecting;
  e.LastActivity = std::chrono::system_clock::now() - 5s;
  r.Services["kv"].push_back(e);
  auto text = r.MarshalJSON();
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("id":"c\u003c1\u003e")"), std::string::npos) << *text;
  const json j = json::parse(*text);
  EXPECT_FALSE(j.contains("id"));
  EXPECT_FALSE(j["services"].contains("kv"));
  const json& entry = j["services"]["query"][0];
  EXPECT_EQ(entry["state"], "connecting");
  EXPECT_FALSE(entry.contains("local"));
  EXPECT_FALSE(entry.contains("details"));
  EXPECT_GE(entry["last_activity_us"].get<int64_t>(), 5'000'000'000) << "nanoseconds";
  EXPECT_EQ(j["state"], "degraded");
}

TEST(PingResult, JsonWritesLatencyAlwaysAndErrorsWhenSet) {
  PingResult none;
  EXPECT_EQ(*none.MarshalJSON(), R"({"version":2})");

  PingResult r;
  r.ID = "p";
  EndpointPingReport ok;
  ok.ID = "e1";
  ok.Remote = "127.0.0.1:8093";
  ok.State = PingState::Ok;
  ok.Latency = 1500us;
  EndpointPingReport failed = ok;
  failed.State = PingState::Error;
  failed.Error = "unavailable";
  failed.Latency = 0ns;
  r.Services[ServiceType::DQLService] = {ok, failed};
  r.Services[ServiceType::FtsService];
  const json j = json::parse(*r.MarshalJSON());
  const json& query = j["services"]["query"];
  EXPECT_EQ(query[0]["latency_us"], 1500000);
  EXPECT_FALSE(query[0].contains("error"));
  EXPECT_EQ(query[1]["error"], "unavailable");
  EXPECT_EQ(query[1]["state"], "error");
  EXPECT_EQ(query[1]["latency_us"], 0);
  EXPECT_EQ(j["services"]["search"], json::array());
}

TEST(Names, ReportNames) {
  EXPECT_EQ(ServiceTypeName(ServiceType::CapiService), "views");
  EXPECT_EQ(ServiceTypeName(ServiceType::HdasService), "analytics");
  EXPECT_EQ(ServiceTypeName(ServiceType::EventingService), "");
  EXPECT_EQ(ClusterStateName(ClusterState::Unset), "");
  EXPECT_EQ(EndpointStateName(EndpointState::Disconnecting), "disconnecting");
  EXPECT_EQ(PingStateName(PingState::Timeout), "timeout");
  EXPECT_EQ(PingStateName(PingState::None), "");
}

class RecordingSpan : public RequestSpan {
 public:
  void AddEvent(const std::string&, std::chrono::system_clock::time_point) override {}
  RequestSpanContext Context() const override { return RequestSpanContext(std::string("ctx")); }
  void End() override { ended = true; }
  void SetAttribute(const std::string&, const SpanAttributeValue&) override {}
  bool ended = false;
};

class RecordingTracer : public RequestTracer {
 public:
  std::shared_ptr<hdsdk::RequestSpan> RequestSpan(const RequestSpanContext&,
                                                  const std::string& name) override {
    names.push_back(name);
    last = std::make_shared<RecordingSpan>();
    return last;
  }
  std::vector<std::string> names;
  std::shared_ptr<RecordingSpan> last;
};

TEST(DiagnosticsProviderCore, PingDeadlinesSpanAndErrors) {
  hdcore::PingOptions seen;
  base::Error fail;
  CoreDiagnostics core;
  core.Diagnostics = [](const hdcore::DiagnosticsOptions&) {
    return base::Result<hdcore::DiagnosticInfo>(hdcore::DiagnosticInfo{});
  };
  core.Ping = [&](hdcore::PingOptions o,
                  hdcore::PingCallback cb) -> base::Result<std::shared_ptr<hdcore::PendingOp>> {
    seen = std::move(o);
    if (fail) {
      cb(nullptr, fail);
    } else {
      hdcore::PingResult res;
      hdcore::EndpointPingResult e;
      e.Endpoint = "127.0.0.1:8091";
      e.State = PingState::Ok;
      e.Latency = 2ms;
      res.Services[ServiceType::MgmtService].push_back(e);
      cb(&res, base::Error());
    }
    return std::shared_ptr<hdcore::PendingOp>(std::make_shared<hdcore::NoopPendingOp>());
  };
  TimeoutsConfig t;
  t.KVTimeout = 1s;
  t.ViewTimeout = 2s;
  t.QueryTimeout = 3s;
  t.AnalyticsTimeout = 4s;
  t.SearchTimeout = 5s;
  t.ManagementTimeout = 6s;
  auto tracer = std::make_shared<RecordingTracer>();
  DiagnosticsProviderCore p(core, std::make_shared<TracerWrapper>(tracer), t);

  auto before = std::chrono::steady_clock::now();
  auto res = p.Ping(PingOptions{});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(tracer->names, std::vector<std::string>{"ping"});
  EXPECT_TRUE(tracer->last->ended);
  EXPECT_EQ(std::any_cast<std::string>(seen.TraceContext), "ctx");
  const struct {
    std::chrono::steady_clock::time_point got;
    std::chrono::seconds want;
  } defaults[] = {{seen.KVDeadline, 1s},   {seen.CapiDeadline, 2s}, {seen.DQLDeadline, 3s},
                  {seen.HdasDeadline, 4s}, {seen.FtsDeadline, 5s},  {seen.MgmtDeadline, 6s}};
  for (const auto& d : defaults) {
    EXPECT_GE(d.got, before + d.want);
    EXPECT_LE(d.got, std::chrono::steady_clock::now() + d.want);
  }
  const auto& mgmt = res->Services.at(ServiceType::MgmtService);
  ASSERT_EQ(mgmt.size(), 1u);
  EXPECT_EQ(mgmt[0].Remote, "127.0.0.1:8091");
  EXPECT_EQ(mgmt[0].Latency, 2ms);
  EXPECT_EQ(res->ID.size(), 36u);

  PingOptions two;
  two.Timeout = 2s;
  two.ReportID = "mine";
  before = std::chrono::steady_clock::now();
  res = p.Ping(two);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->ID, "mine");
  for (auto d : {seen.KVDeadline, seen.CapiDeadline, seen.DQLDeadline, seen.HdasDeadline,
                 seen.FtsDeadline, seen.MgmtDeadline}) {
    EXPECT_GE(d, before + 2s);
    EXPECT_LE(d, std::chrono::steady_clock::now() + 2s);
  }

  fail = ErrTimeout;
  res = p.Ping(PingOptions{});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error() == ErrTimeout) << "returned unchanged";
  EXPECT_TRUE(tracer->last->ended);
}

TEST(DiagnosticsProviderCore, FailingRandomSourceIsAnErrorForAGeneratedReportID) {
  CoreDiagnostics core;
  core.Diagnostics = [](const hdcore::DiagnosticsOptions&) {
    return base::Result<hdcore::DiagnosticInfo>(hdcore::DiagnosticInfo{});
  };
  core.Ping = [](hdcore::PingOptions,
                 hdcore::PingCallback cb) -> base::Result<std::shared_ptr<hdcore::PendingOp>> {
    cb(nullptr, base::Error());
    return std::shared_ptr<hdcore::PendingOp>(std::make_shared<hdcore::NoopPendingOp>());
  };
  DiagnosticsProviderCore p(
      core, std::make_shared<TracerWrapper>(std::make_shared<RecordingTracer>()), TimeoutsConfig{});
  hdcore::FailingRandomSource failing;
  EXPECT_FALSE(p.Diagnostics({}).ok());
  EXPECT_FALSE(p.Ping({}).ok());
  DiagnosticsOptions given;
  given.ReportID = "mine";
  auto res = p.Diagnostics(given);
  ASSERT_TRUE(res.ok()) << "a given id needs no random bytes";
  EXPECT_EQ(res->ID, "mine");
  EXPECT_TRUE(res->Services.at("kv").empty());
}

TEST(WaitUntilReadyProviderCore, AsksForOnlineWhenUnsetAndCancelsOnContextEnd) {
  hdcore::WaitUntilReadyOptions seen;
  auto cancelled = std::make_shared<bool>(false);
  // Answers at once unless told to hang; a hanging wait answers when
  // cancelled.
  bool hang = false;
  class CancelOp : public hdcore::PendingOp {
   public:
    explicit CancelOp(std::function<void()> fn) : fn_(std::move(fn)) {}
    void Cancel() override { fn_(); }

   private:
    std::function<void()> fn_;
  };
  CoreWaitUntilReady core =
      [&](std::chrono::steady_clock::time_point, hdcore::WaitUntilReadyOptions o,
          hdcore::WaitUntilReadyCallback cb) -> base::Result<std::shared_ptr<hdcore::PendingOp>> {
    seen = std::move(o);
    if (!hang) {
      cb(nullptr, base::Error());
      return std::shared_ptr<hdcore::PendingOp>(std::make_shared<hdcore::NoopPendingOp>());
    }
    return std::shared_ptr<hdcore::PendingOp>(std::make_shared<CancelOp>([cancelled, cb] {
      *cancelled = true;
      cb(nullptr, ErrRequestCanceled);
    }));
  };
  auto wrapper = std::make_shared<CoreRetryStrategyWrapper>(NewBestEffortRetryStrategy());
  WaitUntilReadyProviderCore p(wrapper, core);
  EXPECT_FALSE(p.WaitUntilReady(std::chrono::steady_clock::now() + 1s, {}));
  EXPECT_EQ(seen.DesiredState, ClusterState::Online);
  EXPECT_EQ(seen.RetryStrategy, wrapper);

  hang = true;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  WaitUntilReadyOptions o;
  o.Context = ctx;
  o.DesiredState = ClusterState::Degraded;
  o.ServiceTypes = {ServiceType::DQLService};
  o.RetryStrategy = NewBestEffortRetryStrategy();
  base::Error err = p.WaitUntilReady(std::chrono::steady_clock::now() + 30s, o);
  EXPECT_TRUE(*cancelled);
  EXPECT_TRUE(base::Is(err, ErrRequestCanceled)) << err.Message();
  EXPECT_EQ(seen.DesiredState, ClusterState::Degraded);
  EXPECT_EQ(seen.ServiceTypes, std::vector<ServiceType>{ServiceType::DQLService});
  EXPECT_NE(seen.RetryStrategy, wrapper) << "the options' own strategy";
}

}  // namespace
}  // namespace hdsdk
