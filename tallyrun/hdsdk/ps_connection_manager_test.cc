#include "hdsdk/ps_connection_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/crypto/base64.h"
#include "hdsdk/analytics.h"
#include "hdsdk/bucket.h"
#include "hdsdk/cluster_close_testutil.h"
#include "hdsdk/collection.h"
#include "hdsdk/diagnostics.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/testdata/echo_server.h"
#include "hdsdk/threshold_tracer.h"
#include "hdsdk/wait_until_ready.h"
#include "testing/fake_gateway.h"
#include "testing/tls_material.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;

// A routing client over one gRPC channel: all up when it is ready.
class ChannelRoutingClient : public hdcorerpc::RoutingClient {
 public:
  explicit ChannelRoutingClient(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)) {}
  hdcorerpc::ConnState ConnectionState() const override {
    return channel_->GetState(true) == GRPC_CHANNEL_READY ? hdcorerpc::ConnState::kAllUp
                                                          : hdcorerpc::ConnState::kNoneUp;
  }
  base::Error Close() override { return base::Error(); }

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

// A routing client in a fixed state.
class FixedRoutingClient : public hdcorerpc::RoutingClient {
 public:
  explicit FixedRoutingClient(hdcorerpc::ConnState state) : state_(state) {}
  hdcorerpc::ConnState ConnectionState() const override { return state_; }
  base::Error Close() override { return base::Error(); }

 private:
  hdcorerpc::ConnState state_;
};

TEST(WaitUntilReadyPs, ReturnsOnceTheServerIsReady) {
  testing::EchoServer server;
  WaitUntilReadyProviderPs wait(NewBestEffortRetryStrategy(),
                                std::make_shared<ChannelRoutingClient>(server.Channel()));
  EXPECT_FALSE(wait.WaitUntilReady(std::chrono::steady_clock::now() + 10s, {}));
}

TEST(WaitUntilReadyPs, CancelEndsTheWaitAtOnce) {
  // Nothing listens on the channel's port once the server is gone.
  std::shared_ptr<grpc::Channel> channel;
  {
    testing::EchoServer gone;
    channel = grpc::CreateChannel(gone.address(), grpc::InsecureChannelCredentials());
  }
  WaitUntilReadyProviderPs wait(NewBestEffortRetryStrategy(),
                                std::make_shared<ChannelRoutingClient>(channel));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  WaitUntilReadyOptions opts;
  opts.Context = ctx;
  const auto start = std::chrono::steady_clock::now();
  base::Error err = wait.WaitUntilReady(start + 30s, opts);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(base::Is(err, ErrRequestCanceled)) << err.Message();
}

TEST(WaitUntilReadyPs, DesiredStatesAndRefusals) {
  auto all_up = std::make_shared<FixedRoutingClient>(hdcorerpc::ConnState::kAllUp);
  auto some_up = std::make_shared<FixedRoutingClient>(hdcorerpc::ConnState::kSomeUp);
  // A strategy asked at all would refuse: the wait must not ask it.
  auto never = NewBestEffortRetryStrategy([](uint32_t) { return 0ns; });
  EXPECT_FALSE(WaitUntilReadyProviderPs(never, all_up)
                   .WaitUntilReady(std::chrono::steady_clock::now() + 1s, {}));

  WaitUntilReadyOptions degraded;
  degraded.DesiredState = ClusterState::Degraded;
  EXPECT_FALSE(WaitUntilReadyProviderPs(never, some_up)
                   .WaitUntilReady(std::chrono::steady_clock::now() + 1s, degraded));

  // All up maps to online, never to degraded: the wait runs out.
  base::Error err = WaitUntilReadyProviderPs(NewBestEffortRetryStrategy(), all_up)
                        .WaitUntilReady(std::chrono::steady_clock::now() + 100ms, degraded);
  const auto* t = base::As<TimeoutError>(err);
  ASSERT_NE(t, nullptr) << err.Message();
  EXPECT_TRUE(t->InnerError == ErrUnambiguousTimeout);
  EXPECT_EQ(t->RetryReasons, std::vector<RetryReason>{NotReadyRetryReason});
  EXPECT_GT(t->RetryAttempts, 0u);

  WaitUntilReadyOptions offline;
  offline.DesiredState = ClusterState::Offline;
  err = WaitUntilReadyProviderPs(never, all_up)
            .WaitUntilReady(std::chrono::steady_clock::now() + 1s, offline);
  EXPECT_TRUE(base::Is(err, ErrInvalidArgument));
  EXPECT_EQ(err.Message(), "invalid arguments: cannot use offline as a desired state");
}

// An authenticator with a fixed answer.
class ListAuthenticator : public Authenticator {
 public:
  explicit ListAuthenticator(std::vector<UserPassPair> pairs) : pairs_(std::move(pairs)) {}
  base::Result<std::optional<ClientCertificate>> Certificate(const AuthCertRequest&) override {
    return std::optional<ClientCertificate>();
  }
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override {
    return pairs_;
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }

 private:
  std::vector<UserPassPair> pairs_;
};

class PsConnectionMgrTest : public ::testing::Test {
 protected:
  std::unique_ptr<PsConnectionMgr> Manager(
      hdcorerpc::Dialer dialer,
      std::shared_ptr<RequestTracer> tracer = ThresholdLoggingTracer::New(nullptr),
      std::shared_ptr<Meter> meter = nullptr) {
    TimeoutsConfig timeouts;
    timeouts.QueryTimeout = 7s;
    return std::make_unique<PsConnectionMgr>(
        std::move(dialer), timeouts, std::make_shared<TracerWrapper>(std::move(tracer)),
        meter ? std::make_shared<MeterWrapper>(std::move(meter)) : nullptr,
        NewBestEffortRetryStrategy());
  }
  static hdconnstr::ConnSpec Spec(const std::string& text) {
    auto spec = hdconnstr::Parse(text);
    EXPECT_TRUE(spec.ok());
    return *spec;
  }
};

TEST_F(PsConnectionMgrTest, EmptyCredentialsListIsRefused) {
  auto mgr = Manager(nullptr);
  ListAuthenticator none(std::vector<UserPassPair>{});
  base::Error err = mgr->configure(Spec("halden2://gw.example"), none, SecurityConfig{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "authenticator returned no credentials for the gateway");
  EXPECT_TRUE(mgr->config().Username.empty());
}

TEST_F(PsConnectionMgrTest, DialsTheGatewayWithTheFirstPair) {
  std::string dialled;
  hdcorerpc::DialOptions seen;
  auto mgr = Manager(
      [&](const base::Context&, const std::string& target, const hdcorerpc::DialOptions& opts)
          -> base::Result<std::shared_ptr<hdcorerpc::RoutingClient>> {
        dialled = target;
        seen = opts;
        return std::shared_ptr<hdcorerpc::RoutingClient>(
            std::make_shared<FixedRoutingClient>(hdcorerpc::ConnState::kAllUp));
      });
  ListAuthenticator two({{"alice", "secret"}, {"bob", "other"}});
  SecurityConfig sec;
  sec.TLSSkipVerify = true;
  ASSERT_FALSE(mgr->configure(Spec("halden2://gw.example"), two, sec));
  ASSERT_FALSE(mgr->connect());
  EXPECT_EQ(dialled, "gw.example:18098");
  EXPECT_EQ(seen.Username, "alice");
  EXPECT_EQ(seen.Password, "secret");
  EXPECT_TRUE(seen.InsecureSkipVerify);
  EXPECT_EQ(seen.PoolSize, 0u);

  EXPECT_FALSE(mgr->openBucket("any"));
  EXPECT_TRUE(base::Is(mgr->getDiagnosticsProvider("").error(), ErrFeatureNotAvailable));
  auto wait = mgr->getWaitUntilReadyProvider("");
  ASSERT_TRUE(wait.ok());
  EXPECT_FALSE((*wait)->WaitUntilReady(std::chrono::steady_clock::now() + 1s, {}));
  EXPECT_EQ(mgr->opManagerProvider("search").NewManager(nullptr, "search", {})->Timeout(), 7s);

  EXPECT_FALSE(mgr->close());
  EXPECT_TRUE(base::Is(mgr->close(), ErrClusterClosed));
  EXPECT_TRUE(base::Is(mgr->getWaitUntilReadyProvider("").error(), ErrClusterClosed));
  EXPECT_TRUE(base::Is(mgr->getDiagnosticsProvider("").error(), ErrFeatureNotAvailable))
      << "unsupported services answer the same once closed";
  EXPECT_TRUE(base::Is(mgr->getAnalyticsProvider().error(), ErrFeatureNotAvailable));
  EXPECT_TRUE(base::Is(mgr->getViewProvider("b").error(), ErrFeatureNotAvailable));
  EXPECT_TRUE(base::Is(mgr->getInternalProvider().error(), ErrFeatureNotAvailable));
}

TEST_F(PsConnectionMgrTest, ResolverAndDialErrorsComeBackUnchanged) {
  base::Error refused = base::New("dial refused");
  auto mgr =
      Manager([&](const base::Context&, const std::string&, const hdcorerpc::DialOptions&)
                  -> base::Result<std::shared_ptr<hdcorerpc::RoutingClient>> { return refused; });
  ListAuthenticator one(std::vector<UserPassPair>{{"alice", "secret"}});
  EXPECT_TRUE(mgr->configure(Spec("halden2://a,b"), one, SecurityConfig{})) << "two hosts";
  ASSERT_FALSE(mgr->configure(Spec("halden2://127.0.0.1:9000"), one, SecurityConfig{}));
  EXPECT_EQ(mgr->host(), "127.0.0.1:9000");
  EXPECT_TRUE(mgr->connect() == refused);
}

// The transport's call instrumentation.
class CallTelemetry : public hdcorerpc::TracerProvider, public hdcorerpc::MeterProvider {
 public:
  std::unique_ptr<hdcorerpc::CallSpan> StartClientSpan(const std::string&) override {
    return nullptr;
  }
  void RecordCallDuration(const std::string&, int, std::chrono::nanoseconds) override {}
};

// A tracer and a meter that also instrument the transport's calls.
class AwareTracer : public RequestTracer, public OtelAwareRequestTracer {
 public:
  explicit AwareTracer(std::shared_ptr<CallTelemetry> calls) : calls_(std::move(calls)) {}
  std::shared_ptr<hdsdk::RequestSpan> RequestSpan(const RequestSpanContext&,
                                                  const std::string&) override {
    return nullptr;
  }
  std::shared_ptr<hdcorerpc::TracerProvider> Provider() override { return calls_; }

 private:
  std::shared_ptr<CallTelemetry> calls_;
};

class AwareMeter : public NoopMeter, public OtelAwareMeter {
 public:
  explicit AwareMeter(std::shared_ptr<CallTelemetry> calls) : calls_(std::move(calls)) {}
  std::shared_ptr<hdcorerpc::MeterProvider> Provider() override { return calls_; }

 private:
  std::shared_ptr<CallTelemetry> calls_;
};

TEST_F(PsConnectionMgrTest, TelemetryAwareTracersAndMetersInstrumentTheCalls) {
  ListAuthenticator one(std::vector<UserPassPair>{{"alice", "secret"}});
  auto plain = Manager(nullptr);
  ASSERT_FALSE(plain->configure(Spec("halden2://gw.example"), one, SecurityConfig{}));
  EXPECT_EQ(plain->config().Tracer, nullptr);
  EXPECT_EQ(plain->config().Meter, nullptr);

  auto calls = std::make_shared<CallTelemetry>();
  auto aware =
      Manager(nullptr, std::make_shared<AwareTracer>(calls), std::make_shared<AwareMeter>(calls));
  ASSERT_FALSE(aware->configure(Spec("halden2://gw.example"), one, SecurityConfig{}));
  EXPECT_EQ(aware->config().Tracer, calls);
  EXPECT_EQ(aware->config().Meter, calls);
}

// Connect over "halden2" against the in-process gateway.
class ConnectGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(material_.ok()) << material_.error();
    gateway_ = std::make_unique<hd_testing::FakeGateway>(&material_);
    ASSERT_TRUE(gateway_->ok());
  }

  ClusterOptions Options(const std::string& ca_file) {
    ClusterOptions opts;
    opts.Username = "user";
    opts.Password = "pass";
    auto roots = std::make_shared<hdcore::CertPool>();
    EXPECT_TRUE(roots->AppendCertsFromPEM(material_.Read(ca_file)));
    opts.SecurityConfig.TLSRootCAs = roots;
    return opts;
  }

  hd_testing::TLSMaterial material_;
  std::unique_ptr<hd_testing::FakeGateway> gateway_;
};

TEST_F(ConnectGatewayTest, ReadyOnceTheGatewayIsUpAndOnlyItsServicesOffered) {
  auto cluster = Connect("halden2://" + gateway_->address(), Options("ca.pem"));
  ASSERT_TRUE(cluster.ok()) << cluster.error().Message();
  EXPECT_FALSE((*cluster)->WaitUntilReady(30s, nullptr));
  auto* mgr = dynamic_cast<PsConnectionMgr*>(&(*cluster)->connectionManager());
  ASSERT_NE(mgr, nullptr);
  EXPECT_EQ(mgr->host(), gateway_->address());
  EXPECT_EQ(mgr->config().Username, "user");

  // A bucket needs no set-up; what the gateway does not carry is refused.
  auto bucket = (*cluster)->Bucket("b");
  EXPECT_FALSE(bucket->WaitUntilReady(5s, nullptr));
  auto analytics = (*cluster)->AnalyticsQuery("SELECT 1", nullptr);
  ASSERT_FALSE(analytics.ok());
  EXPECT_TRUE(base::Is(analytics.error(), ErrFeatureNotAvailable)) << analytics.error().Message();
  // Readiness is the connections' state: nothing was called.
  EXPECT_TRUE(gateway_->Calls().empty());
  // A document read goes to the gateway's key-value service with the
  // credentials.
  (void)bucket->DefaultCollection()->Get("k");
  const auto calls = gateway_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/halden.kv.v1.KvService/Get");
  const auto auth = calls[0].metadata.find("authorization");
  ASSERT_NE(auth, calls[0].metadata.end());
  EXPECT_EQ(auth->second, "Basic " + base::Base64Encode("user:pass"));

  EXPECT_FALSE((*cluster)->Close());
  EXPECT_TRUE(base::Is((*cluster)->Close(), ErrClusterClosed));
  EXPECT_TRUE(base::Is((*cluster)->WaitUntilReady(1s, nullptr), ErrClusterClosed));
}

// Close waits for the calls admitted before it began, not for those that
// keep arriving: 32 threads calling through the gateway all through it
// cannot hold it.
TEST_F(ConnectGatewayTest, CloseReturnsWhileOtherThreadsKeepCalling) {
  auto cluster = Connect("halden2://" + gateway_->address(), Options("ca.pem"));
  ASSERT_TRUE(cluster.ok()) << cluster.error().Message();
  ASSERT_FALSE((*cluster)->WaitUntilReady(30s, nullptr));
  ExpectCloseReturnsBesideReaders(**cluster, *(*cluster)->Bucket("b")->DefaultCollection(), "k");
}

// An application span that wraps an OpenTelemetry one.
class OtelSpanOfTheApp : public RequestSpan, public OtelAwareRequestSpan {
 public:
  class Inner : public hdcorerpc::CallSpan {
   public:
    std::string TraceId() const override { return "4bf92f3577b34da6a3ce929d0e0e4736"; }
    std::string SpanId() const override { return "00f067aa0ba902b7"; }
    bool Sampled() const override { return true; }
    void End(int) override {}
  };
  void AddEvent(const std::string&, std::chrono::system_clock::time_point) override {}
  RequestSpanContext Context() const override { return RequestSpanContext(); }
  void End() override {}
  void SetAttribute(const std::string&, const SpanAttributeValue&) override {}
  std::shared_ptr<hdcorerpc::CallSpan> Wrapped() override { return inner_; }

 private:
  std::shared_ptr<Inner> inner_ = std::make_shared<Inner>();
};

class OtelTracerOfTheApp : public RequestTracer {
 public:
  std::shared_ptr<hdsdk::RequestSpan> RequestSpan(const RequestSpanContext&,
                                                  const std::string&) override {
    return std::make_shared<OtelSpanOfTheApp>();
  }
};

TEST_F(ConnectGatewayTest, AnOperationUnderAnOtelSpanSendsItsTraceContextWithoutACallTracer) {
  ClusterOptions opts = Options("ca.pem");
  opts.Tracer = std::make_shared<OtelTracerOfTheApp>();
  auto cluster = Connect("halden2://" + gateway_->address(), opts);
  ASSERT_TRUE(cluster.ok()) << cluster.error().Message();
  auto* mgr = dynamic_cast<PsConnectionMgr*>(&(*cluster)->connectionManager());
  ASSERT_NE(mgr, nullptr);
  EXPECT_EQ(mgr->config().Tracer, nullptr) << "the tracer gives no call tracer";
  (void)(*cluster)->Bucket("b")->DefaultCollection()->Get("k");
  const auto calls = gateway_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto it = calls[0].metadata.find("traceparent");
  ASSERT_NE(it, calls[0].metadata.end());
  EXPECT_EQ(it->second, "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  EXPECT_EQ(hdcorerpc::CurrentCallSpan(), nullptr) << "the scope ends with the attempt";
  EXPECT_FALSE((*cluster)->Close());
}

TEST_F(ConnectGatewayTest, AGatewayThatFailsVerificationNeverGetsReady) {
  auto cluster = Connect("halden2://" + gateway_->address(), Options("other-ca.pem"));
  ASSERT_TRUE(cluster.ok()) << cluster.error().Message();
  base::Error err = (*cluster)->WaitUntilReady(300ms, nullptr);
  const auto* t = base::As<TimeoutError>(err);
  ASSERT_NE(t, nullptr) << err.Message();
  EXPECT_EQ(t->RetryReasons, std::vector<RetryReason>{NotReadyRetryReason});
  EXPECT_TRUE(gateway_->Calls().empty());
}

TEST_F(ConnectGatewayTest, ConnectStringAndAuthenticatorErrorsEndConnect) {
  auto two_hosts = Connect("halden2://a,b", Options("ca.pem"));
  ASSERT_FALSE(two_hosts.ok());
  EXPECT_EQ(two_hosts.error().Message(), "halden2 scheme can only be used with a single host");
  ClusterOptions none = Options("ca.pem");
  none.Authenticator = std::make_shared<ListAuthenticator>(std::vector<UserPassPair>{});
  auto refused = Connect("halden2://" + gateway_->address(), none);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "authenticator returned no credentials for the gateway");
}

}  // namespace
}  // namespace hdsdk
