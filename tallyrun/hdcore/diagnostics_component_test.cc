#include "hdcore/diagnostics_component.h"

#include <gtest/gtest.h>
#include <algorithm>

#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/http_test_support.h"
#include "hdcore/kv_ops_cluster_testutil.h"

namespace hdcore {
namespace {

TEST(ClusterStateOf, Counts) {
  struct Case {
    size_t connected, total;
    ClusterState want;
  } cases[] = {
      {2, 4, ClusterState::Degraded}, {1, 4, ClusterState::Offline}, {4, 4, ClusterState::Online},
      {0, 0, ClusterState::Online},   {0, 4, ClusterState::Offline}, {1, 1, ClusterState::Online},
      {2, 3, ClusterState::Degraded}, {1, 2, ClusterState::Offline},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClusterStateOf(c.connected, c.total), c.want) << c.connected << "/" << c.total;
  }
}

class DiagnosticsTest : public KvOpsClusterTest {
 protected:
  // With HTTP endpoints from the configuration when `http`.
  void StartDiag(bool http, std::shared_ptr<const RetryStrategy> retry = nullptr) {
    Start();
    if (http) {
      auth_ = std::make_shared<testsupport::FixedAuth>("user", "pa55word");
      http_mux_ = std::make_shared<HTTPMux>(nullptr, auth_, CircuitBreakerConfig{}, false);
      mgr_->AddConfigWatcher(http_mux_.get());
      http_tracer_ = std::make_shared<TracerComponent>(
          nullptr, std::vector<ObservabilitySemanticConvention>{}, false, nullptr);
      http_ = HTTPComponent::New({}, http_mux_, http_tracer_, nullptr);
    }
    diag_ = newDiagnosticsComponent(dispatcher_.get(), http_mux_, http_, "default",
                                    retry ? retry : retry_, nullptr);
  }
  void TearDown() override {
    if (diag_) diag_->Close();
    if (http_) http_->Close();
    if (http_mux_) mgr_->RemoveConfigWatcher(http_mux_.get());
    KvOpsClusterTest::TearDown();
  }
  // What an agent has before its first configuration: a seed whose
  // bootstrap never succeeds.
  void SeedUnreachable() {
    RouteConfig seed;
    seed.revID = -1;
    seed.kvServerList.NonSSLEndpoints = {
        {"halden://127.0.0.1:" + std::to_string(testsupport::ClosedPort()), true}};
    mux_->OnNewRouteConfig(seed);
  }
  PingResult Ping(PingOptions opts) {
    base::Channel<PingResult> got(1);
    auto op = diag_->Ping(
        [&](const PingResult* res, const base::Error& err) {
          EXPECT_FALSE(err);
          got.Send(*res);
        },
        opts);
    EXPECT_TRUE(op.ok());
    auto res = got.RecvFor(10s);
    EXPECT_TRUE(res.has_value());
    return res.value_or(PingResult{});
  }
  // Bounded: until the connections reach `want`.
  // With `noneConnected`, also waits until no connection is connected:
  // offline is reported while one connection of several still is.
  DiagnosticInfo AwaitState(ClusterState want, bool noneConnected = false) {
    DiagnosticInfo info;
    for (int i = 0; i < 1000; ++i) {
      auto got = diag_->Diagnostics();
      if (got.ok()) {
        info = got.value();
        const bool settled =
            !noneConnected ||
            std::none_of(info.MemdConns.begin(), info.MemdConns.end(),
                         [](const MemdConnInfo& c) { return c.State == EndpointState::Connected; });
        if (info.State == want && !info.MemdConns.empty() && settled) return info;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "state " << static_cast<int>(info.State);
    return info;
  }
  void AwaitKvConfig() {
    ASSERT_FALSE(Run<GetResult>([&](auto cb) {
                   GetOptions o;
                   o.Key = memd::Bytes("warm-up");
                   return crud_->Get(o, cb);
                 }).res.has_value());  // not found, once routed
  }
  base::Error WaitUntilReady(std::chrono::steady_clock::time_point deadline, bool given,
                             ClusterState desired, std::vector<ServiceType> types,
                             std::shared_ptr<const RetryStrategy> retry = nullptr) {
    auto ch = std::make_shared<base::Channel<base::Error>>(2);
    auto op = diag_->WaitUntilReady(
        deadline, given,
        [ch](const WaitUntilReadyResult* res, const base::Error& err) {
          EXPECT_EQ(res == nullptr, static_cast<bool>(err));
          ch->Send(err);
        },
        desired, std::move(types), std::move(retry));
    if (!op.ok()) return op.error();
    auto got = ch->RecvFor(10s);
    if (!got) return base::New("no answer");
    EXPECT_FALSE(ch->RecvFor(20ms).has_value()) << "called back twice";
    return *got;
  }

  std::shared_ptr<testsupport::FixedAuth> auth_;
  std::shared_ptr<HTTPMux> http_mux_;
  std::shared_ptr<TracerComponent> http_tracer_;
  std::shared_ptr<HTTPComponent> http_;
  std::shared_ptr<DiagnosticsComponent> diag_;
};

TEST_F(DiagnosticsTest, ConnectionsOnlineThenOffline) {
  StartDiag(false);
  Connect();
  AwaitKvConfig();
  DiagnosticInfo info = AwaitState(ClusterState::Online);
  EXPECT_EQ(info.ConfigRev, 1);
  ASSERT_EQ(info.MemdConns.size(), 3u);
  for (const auto& c : info.MemdConns) {
    EXPECT_FALSE(c.LocalAddr.empty());
    EXPECT_FALSE(c.RemoteAddr.empty());
    EXPECT_NE(c.LastActivity, std::chrono::system_clock::time_point{});
    EXPECT_EQ(c.Scope, "<md>default</md>");
    EXPECT_EQ(c.ID.rfind("0x", 0), 0u) << c.ID;
    EXPECT_EQ(c.State, EndpointState::Connected);
  }
  fc_.Stop();
  info = AwaitState(ClusterState::Offline, true);
  for (const auto& c : info.MemdConns) EXPECT_NE(c.State, EndpointState::Connected);
}

TEST_F(DiagnosticsTest, KvPingBeforeAnyConfigTimesOut) {
  StartDiag(false);
  SeedUnreachable();
  PingOptions o;
  o.ServiceTypes = {ServiceType::MemdService};
  o.KVDeadline = std::chrono::steady_clock::now() + 50ms;
  PingResult res = Ping(o);
  ASSERT_EQ(res.Services.size(), 1u);
  const auto& kv = res.Services[ServiceType::MemdService];
  ASSERT_EQ(kv.size(), 1u);
  EXPECT_EQ(kv[0].State, PingState::Timeout);
  EXPECT_TRUE(base::Is(kv[0].Error, ErrUnambiguousTimeout)) << kv[0].Error.Message();
  EXPECT_EQ(kv[0].ID.size(), 36u);
  EXPECT_EQ(kv[0].Scope, "<md>default</md>");
}

TEST_F(DiagnosticsTest, KvPingProbesEveryPipeline) {
  StartDiag(false);
  Connect();
  AwaitKvConfig();
  Fault(R"({"opcode": 10, "action": "noreply"})");  // one node never answers
  PingOptions o;
  o.ServiceTypes = {ServiceType::MemdService};
  o.KVDeadline = std::chrono::steady_clock::now() + 300ms;
  o.User = "bob";
  PingResult res = Ping(o);
  EXPECT_EQ(res.ConfigRev, 1);
  const auto& kv = res.Services[ServiceType::MemdService];
  ASSERT_EQ(kv.size(), 3u);
  int ok = 0, timed_out = 0;
  for (const auto& e : kv) {
    EXPECT_EQ(e.Endpoint.rfind("127.0.0.", 0), 0u) << e.Endpoint;
    EXPECT_EQ(e.ID.rfind("0x", 0), 0u) << e.ID;
    if (e.State == PingState::Ok) ++ok;
    if (e.State == PingState::Timeout) {
      ++timed_out;
      auto* rec = base::As<TimeoutError>(e.Error);
      ASSERT_NE(rec, nullptr) << e.Error.Message();
      EXPECT_EQ(rec->OperationID, "PingKV");
    }
  }
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(timed_out, 1);
  for (const auto& e : Sent(memd::CmdNoop)) {
    if (e["frames"] != "") {
      EXPECT_EQ(e["frames"], "43626f62");  // bootstrap NOOPs carry none
    }
  }
}

class DiagnosticsHttpTest : public DiagnosticsTest {
 protected:
  void SetUp() override {
    nodes_ = 1;  // the fake's HTTP services listen on 127.0.0.1 only
  }
  void Script(const std::string& path, uint16_t port, int status, const std::string& body,
              int count = 1) {
    std::string responses;
    for (int i = 0; i < count; ++i) {
      responses += (i ? "," : "") + std::string(R"({"status": )") + std::to_string(status) +
                   R"(, "body": ")" + body + "\"}";
    }
    ASSERT_EQ(fc_.Control("/_fake/script",
                          R"({"path": ")" + path + R"(", "method": "GET", "port": )" +
                              std::to_string(port) + R"(, "responses": [)" + responses + "]}"),
              200);
  }
};

TEST_F(DiagnosticsHttpTest, PingAllServices) {
  StartDiag(true);
  Connect();
  AwaitKvConfig();
  Script("/whoami", fc_.rest_port(), 200, "{}");
  Script("/admin/ping", fc_.query_port(), 503, "unavailable");
  PingResult res = Ping(PingOptions{});
  EXPECT_EQ(res.Services.count(ServiceType::CapiService), 0u);
  EXPECT_EQ(res.Services.count(ServiceType::FtsService), 0u);
  EXPECT_EQ(res.Services.count(ServiceType::HdasService), 0u);
  ASSERT_EQ(res.Services[ServiceType::MemdService].size(), 1u);
  EXPECT_EQ(res.Services[ServiceType::MemdService][0].State, PingState::Ok);
  ASSERT_EQ(res.Services[ServiceType::MgmtService].size(), 1u);
  EXPECT_EQ(res.Services[ServiceType::MgmtService][0].State, PingState::Ok)
      << res.Services[ServiceType::MgmtService][0].Error.Message();
  ASSERT_EQ(res.Services[ServiceType::DQLService].size(), 1u);
  const auto& dql = res.Services[ServiceType::DQLService][0];
  EXPECT_EQ(dql.State, PingState::Error);
  EXPECT_EQ(dql.Error.Message(), "unavailable");
  EXPECT_EQ(dql.ID.size(), 36u);

  PingOptions search;
  search.ServiceTypes = {ServiceType::FtsService};
  res = Ping(search);
  ASSERT_EQ(res.Services[ServiceType::FtsService].size(), 1u);
  EXPECT_TRUE(base::Is(res.Services[ServiceType::FtsService][0].Error, ErrServiceNotAvailable));
  EXPECT_EQ(res.Services[ServiceType::FtsService][0].State, PingState::None);
}

TEST_F(DiagnosticsHttpTest, WaitUntilReadyForHttpServices) {
  StartDiag(true);
  Connect();
  AwaitKvConfig();
  Script("/admin/ping", fc_.query_port(), 200, "{}");
  EXPECT_FALSE(WaitUntilReady(std::chrono::steady_clock::now() + 5s, true, ClusterState::Online,
                              {ServiceType::DQLService, ServiceType::MemdService}));
  // No search node: named explicitly it never becomes ready...
  base::Error err = WaitUntilReady(std::chrono::steady_clock::now() + 100ms, true,
                                   ClusterState::Online, {ServiceType::FtsService});
  auto* rec = base::As<TimeoutError>(err);
  ASSERT_NE(rec, nullptr) << err.Message();
  EXPECT_EQ(rec->OperationID, "WaitUntilReady");
  ASSERT_EQ(rec->RetryReasons.size(), 1u);
  EXPECT_EQ(rec->RetryReasons[0].Description(), "NOT_READY");
  EXPECT_GT(rec->RetryAttempts, 1u);
  // ...but among the defaults it counts as ready.
  EXPECT_FALSE(WaitUntilReady(std::chrono::steady_clock::now() + 5s, false, ClusterState::Online,
                              {ServiceType::FtsService, ServiceType::HdasService}));
}

TEST_F(DiagnosticsTest, WaitUntilReadyForKv) {
  StartDiag(false);
  auto err = WaitUntilReady(std::chrono::steady_clock::now() + 5s, true, ClusterState::Offline,
                            {ServiceType::MemdService});
  EXPECT_TRUE(base::Is(err, ErrInvalidArgument));
  EXPECT_NE(err.Message().find("cannot use offline as a desired state"), std::string::npos);

  SeedUnreachable();
  err = WaitUntilReady(std::chrono::steady_clock::now() - 1ms, true, ClusterState::Online,
                       {ServiceType::MemdService});
  EXPECT_NE(base::As<TimeoutError>(err), nullptr) << err.Message();

  Connect();
  for (ClusterState desired : {ClusterState::Degraded, ClusterState::Online, ClusterState::Unset}) {
    EXPECT_FALSE(WaitUntilReady(std::chrono::steady_clock::now() + 5s, true, desired,
                                {ServiceType::MemdService}))
        << static_cast<int>(desired);
  }
}

TEST_F(DiagnosticsTest, BootstrapErrorBeforeAnyConfig) {
  StartDiag(false);
  SeedUnreachable();
  diag_->onBootstrapFail(Twin(ErrBucketNotFound));
  // Fail fast: the first check fails with the error.
  base::Error err = WaitUntilReady(std::chrono::steady_clock::now() + 5s, true,
                                   ClusterState::Online, {ServiceType::MemdService});
  EXPECT_TRUE(base::Is(err, ErrBucketNotFound)) << err.Message();
  // A retrying strategy keeps trying until the deadline (long enough for a
  // first check on a slow, sanitized build).
  err = WaitUntilReady(std::chrono::steady_clock::now() + 300ms, true, ClusterState::Online,
                       {ServiceType::MemdService}, std::make_shared<testsupport::FixedRetry>(5ms));
  auto* rec = base::As<TimeoutError>(err);
  ASSERT_NE(rec, nullptr) << err.Message();
  ASSERT_EQ(rec->RetryReasons.size(), 1u);
  EXPECT_EQ(rec->RetryReasons[0].Description(), "BUCKET_NOT_FOUND");
}

TEST_F(DiagnosticsTest, CancelBeforeAndAfterReadiness) {
  StartDiag(false);
  SeedUnreachable();
  auto calls = std::make_shared<base::Channel<base::Error>>(4);
  auto cb = [calls](const WaitUntilReadyResult*, const base::Error& err) { calls->Send(err); };
  auto op = diag_->WaitUntilReady({}, true, cb, ClusterState::Online, {ServiceType::MemdService},
                                  nullptr);
  ASSERT_TRUE(op.ok());
  EXPECT_FALSE(calls->RecvFor(30ms).has_value());  // no configuration yet
  op.value()->Cancel();
  auto got = calls->RecvFor(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(base::Is(*got, ErrRequestCanceled));

  Connect();  // a working seed replaces the unreachable one
  op = diag_->WaitUntilReady(std::chrono::steady_clock::now() + 5s, true, cb, ClusterState::Online,
                             {ServiceType::MemdService}, nullptr);
  ASSERT_TRUE(op.ok());
  got = calls->RecvFor(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got) << got->Message();
  op.value()->Cancel();
  EXPECT_FALSE(calls->RecvFor(30ms).has_value());
}

TEST_F(DiagnosticsTest, CloseEndsWaitsAndPings) {
  StartDiag(false);
  SeedUnreachable();
  auto waits = std::make_shared<base::Channel<base::Error>>(1);
  ASSERT_TRUE(
      diag_
          ->WaitUntilReady(
              {}, true,
              [waits](const WaitUntilReadyResult*, const base::Error& err) { waits->Send(err); },
              ClusterState::Online, {ServiceType::MemdService}, nullptr)
          .ok());
  auto pings = std::make_shared<base::Channel<PingResult>>(1);
  PingOptions o;
  o.ServiceTypes = {ServiceType::MemdService};
  ASSERT_TRUE(
      diag_->Ping([pings](const PingResult* res, const base::Error&) { pings->Send(*res); }, o)
          .ok());
  diag_->Close();
  auto w = waits->RecvFor(10s);
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(base::Is(*w, ErrConnectionShutDown)) << w->Message();
  auto p = pings->RecvFor(10s);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->Services[ServiceType::MemdService].size(), 1u);
  EXPECT_TRUE(base::Is(p->Services[ServiceType::MemdService][0].Error, base::kCanceled));
}

}  // namespace
}  // namespace hdcore
