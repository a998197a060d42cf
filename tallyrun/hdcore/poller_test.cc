#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/channel.h"
#include "hdcore/capture_logger_testutil.h"
#include "hdcore/errors.h"
#include "hdcore/http_test_support.h"
#include "hdcore/kv_mux.h"
#include "hdcore/kv_mux_testutil.h"
#include "hdcore/kvcp_config_fetcher.h"
#include "hdcore/memd/wire.h"
#include "hdcore/memd_dialer.h"
#include "hdcore/memd_request.h"
#include "hdcore/poller_controller.h"
#include "testing/fake_cluster.h"

namespace hdcore {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A vbucket bucket document "b" over two nodes, 10.0.0.1 answering.
std::string BucketJSON(int64_t rev) {
  json ext = json::array();
  for (int i = 1; i <= 2; ++i) {
    ext.push_back({{"hostname", "10.0.0." + std::to_string(i)},
                   {"services", {{"kv", 11210}, {"mgmt", 8091}}},
                   {"thisNode", i == 1}});
  }
  return json{{"rev", rev},
              {"name", "b"},
              {"uuid", "u"},
              {"nodeLocator", "vbucket"},
              {"vBucketServerMap", {{"vBucketMap", {{0}, {1}}}}},
              {"nodes", {json::object(), json::object()}},
              {"nodesExt", ext}}
      .dump();
}

// Waits (bounded) until `cond` holds.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

ConfigManagementComponent::Options MgrOptions() {
  ConfigManagementComponent::Options o;
  o.NetworkType = "default";
  return o;
}

class FakePipe : public ConfigPipeline {
 public:
  FakePipe(std::string addr, std::vector<memd::HelloFeature> features = {})
      : addr_(std::move(addr)), features_(std::move(features)) {}
  std::string Address() const override { return addr_; }
  bool SupportsFeature(memd::HelloFeature f) const override {
    return std::find(features_.begin(), features_.end(), f) != features_.end();
  }
  // Keeps the request; the test answers or leaves it.
  base::Error SendRequest(const std::shared_ptr<MemdQRequest>& req) override {
    std::lock_guard<std::mutex> lock(mu);
    sent.push_back(req);
    return base::Error();
  }
  std::vector<ClientError> ClientErrors() const override {
    std::lock_guard<std::mutex> lock(mu);
    return client_errors;
  }

  mutable std::mutex mu;  // guards sent, client_errors
  std::vector<std::shared_ptr<MemdQRequest>> sent;
  std::vector<ClientError> client_errors;

 private:
  std::string addr_;
  std::vector<memd::HelloFeature> features_;
};

class FakePipes : public ConfigPipelineSnapshot {
 public:
  std::vector<std::shared_ptr<FakePipe>> pipes;
  size_t NumPipelines() const override { return pipes.size(); }
  void Iterate(size_t offset, const std::function<bool(ConfigPipeline&)>& fn) const override {
    for (size_t i = 1; i <= pipes.size(); ++i) {
      if (fn(*pipes[(offset + i) % pipes.size()])) return;
    }
  }
};

// Answers each fetch from a script of outcomes, recording the addresses;
// after the script it stops the poller.
class ScriptedFetcher : public KvcpConfigFetcher {
 public:
  base::Result<std::string> GetClusterConfig(ConfigPipeline& pipeline, int64_t, int64_t,
                                             const base::Context&) override {
    std::lock_guard<std::mutex> lock(mu);
    visited.push_back(pipeline.Address());
    if (script.empty()) {
      if (poller) poller->Stop();
      return Twin(ErrRequestCanceled);  // what a stopped fetch reports
    }
    auto next = script.front();
    script.erase(script.begin());
    return next;
  }
  std::mutex mu;  // guards visited, script
  std::vector<std::string> visited;
  std::vector<base::Result<std::string>> script;
  KvcpConfigController* poller = nullptr;
};

struct KvPollerRig {
  explicit KvPollerRig(int nodes, std::vector<memd::HelloFeature> features = {},
                       std::string bucket = "b")
      : mgr(MgrOptions()) {
    for (int i = 0; i < nodes; ++i) {
      pipes->pipes.push_back(
          std::make_shared<FakePipe>("10.0.0." + std::to_string(i + 1) + ":11210", features));
    }
    KvcpConfigController::Props p;
    p.PipelineSnapshot = [pipes =
                              pipes]() -> base::Result<std::shared_ptr<ConfigPipelineSnapshot>> {
      return std::shared_ptr<ConfigPipelineSnapshot>(pipes);
    };
    p.CfgMgr = &mgr;
    p.PollPeriod = 1ms;
    p.Fetcher = &fetcher;
    p.IsFallbackError = [bucket](const base::Error& e) {
      return isPollingFallbackError(e, bucket);
    };
    p.RandomStart = [](size_t) { return size_t{1}; };
    poller = newKVCPConfigController(std::move(p));
    fetcher.poller = poller.get();
  }
  std::shared_ptr<FakePipes> pipes = std::make_shared<FakePipes>();
  ConfigManagementComponent mgr;
  ScriptedFetcher fetcher;
  std::shared_ptr<KvcpConfigController> poller;
};

TEST(KvcpPoller, EachPassStartsAfterTheLastVisitedNode) {
  CaptureLogger log;
  KvPollerRig rig(3);
  rig.fetcher.script = {BucketJSON(1), BucketJSON(2), BucketJSON(3)};
  EXPECT_FALSE(rig.poller->DoLoop());
  // Three successful passes, then the pass that stops the poller.
  EXPECT_EQ(rig.fetcher.visited, (std::vector<std::string>{"10.0.0.3:11210", "10.0.0.1:11210",
                                                           "10.0.0.2:11210", "10.0.0.3:11210"}));
  EXPECT_EQ(rig.mgr.CurrentRev().first, 3);
  EXPECT_TRUE(log.Has(LogDebug, "KVCPPOLL: Received new config"));
  EXPECT_TRUE(log.Has(LogInfo, "KVCP Looper stopped"));
}

TEST(KvcpPoller, EmptyAnswerEndsThePass) {
  CaptureLogger log;
  KvPollerRig rig(3);
  rig.fetcher.script = {std::string()};
  EXPECT_FALSE(rig.poller->DoLoop());
  EXPECT_EQ(rig.fetcher.visited.size(), 2u) << "one node per pass";
  EXPECT_TRUE(log.Has(LogDebug, "KVCPPOLL: Received empty config"));
}

TEST(KvcpPoller, NodesWithPushedNoticesAreNotPolled) {
  CaptureLogger log;
  KvPollerRig rig(2, {memd::FeatureClusterMapChangeNotificationBrief});
  std::thread stopper([&] {
    ASSERT_TRUE(Eventually([&] { return log.Contains("KVCP Looper starting."); }));
    rig.poller->Stop();
  });
  EXPECT_FALSE(rig.poller->DoLoop());
  stopper.join();
  EXPECT_TRUE(rig.fetcher.visited.empty());
  EXPECT_FALSE(log.Contains("KVCPPOLL: Failed"));
  EXPECT_FALSE(log.Contains("KVCPPOLL: Received"));
}

TEST(KvcpPoller, FallbackErrorsEndTheLoopOnlyForABucket) {
  {
    CaptureLogger log;
    KvPollerRig rig(2);
    rig.fetcher.script = {Twin(ErrBucketNotFound), Twin(ErrDocumentNotFound)};
    base::Error err = rig.poller->DoLoop();
    EXPECT_TRUE(base::Is(err, ErrDocumentNotFound)) << err.Message();
    EXPECT_EQ(rig.fetcher.visited.size(), 2u);
    EXPECT_TRUE(log.Has(LogInfo, "KVCPPOLL: KVCP not supported, returning error upstream."));
    EXPECT_TRUE(log.Has(LogInfo, "KVCP Looper errored"));
  }
  {
    KvPollerRig rig(2, {}, "");  // a cluster-level agent never falls back
    rig.fetcher.script = {Twin(ErrBucketNotFound), Twin(ErrBucketNotFound)};
    EXPECT_FALSE(rig.poller->DoLoop());
    EXPECT_EQ(rig.fetcher.visited.size(), 3u);
    EXPECT_TRUE(base::Is(rig.poller->Error(), ErrBucketNotFound));
  }
  {
    KvPollerRig rig(0);
    EXPECT_EQ(rig.poller->DoLoop(), ErrNoKVCPHostsAvailable);
  }
}

TEST(KvcpPoller, TimeoutIsReplacedByAConnectionsOwnError) {
  CaptureLogger log;
  KvPollerRig rig(1, {}, "");
  const base::Error auth = base::Wrap(ErrAuthenticationFailure, "bootstrap");
  rig.pipes->pipes[0]->client_errors = {{nullptr, "10.0.0.1:11210", base::Error()},
                                        {&rig, "10.0.0.1:11210", auth}};
  rig.fetcher.script = {Twin(ErrUnambiguousTimeout)};
  EXPECT_FALSE(rig.poller->DoLoop());
  EXPECT_EQ(rig.poller->Error().Message(), auth.Message());
  EXPECT_TRUE(log.Has(LogWarn, "KVCPPOLL: Failed to retrieve config from any node."));
  // A later success clears it.
  rig.poller->Reset();
  rig.fetcher.script = {BucketJSON(1)};
  EXPECT_FALSE(rig.poller->DoLoop());
  EXPECT_FALSE(rig.poller->Error());
}

TEST(KvcpPoller, CancelledFetchEndsThePass) {
  CaptureLogger log;
  KvPollerRig rig(3);
  rig.fetcher.script = {Twin(ErrConnectionShutDown)};
  EXPECT_FALSE(rig.poller->DoLoop());
  EXPECT_EQ(rig.fetcher.visited.size(), 2u);
  EXPECT_TRUE(log.Has(LogDebug, "KVCPPOLL: KVCP request was cancelled."));
}

TEST(PollingFallback, Errors) {
  struct Case {
    base::Error err;
    std::string bucket;
    bool want;
  } cases[] = {
      {Twin(ErrDocumentNotFound), "b", true},
      {base::Wrap(ErrUnsupportedOperation, "kv"), "b", true},
      {ErrNoKVCPHostsAvailable, "b", true},
      {Twin(ErrBucketNotFound), "b", true},
      {Twin(ErrBucketNotFound), "", false},
      {Twin(ErrTimeout), "b", false},
      {base::Error(), "b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPollingFallbackError(c.err, c.bucket), c.want) << c.err.Message();
  }
}

// Answers the request the fetcher sent from another task.
void Answer(FakePipe& pipe, const std::string& value) {
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(pipe.mu);
    return !pipe.sent.empty();
  }));
  std::shared_ptr<MemdQRequest> req;
  {
    std::lock_guard<std::mutex> lock(pipe.mu);
    req = pipe.sent.back();
  }
  memd::Packet packet;
  packet.Value = memd::Bytes(value);
  MemdQResponse resp;
  resp.Packet = &packet;
  req->tryCallback(&resp, base::Error());
}

TEST(KvcpFetcher, ExtrasOnlyWithAKnownRevisionTheServerUnderstands) {
  auto fetcher = newKVCPConfigFetcher(10s);
  struct Case {
    int64_t rev;
    bool known_version;
    size_t extras;
  } cases[] = {{0, true, 0}, {-1, true, 0}, {7, false, 0}, {7, true, 16}};
  for (const auto& c : cases) {
    FakePipe pipe("10.0.0.1:11210",
                  c.known_version
                      ? std::vector<memd::HelloFeature>{memd::FeatureClusterMapKnownVersion}
                      : std::vector<memd::HelloFeature>{});
    std::thread answer([&] { Answer(pipe, "{}"); });
    auto got = fetcher->GetClusterConfig(pipe, c.rev, 3, base::Context());
    answer.join();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "{}");
    const auto& p = pipe.sent[0]->Packet;
    EXPECT_EQ(p.Command, memd::CmdGetClusterConfig);
    EXPECT_EQ(p.Magic, memd::CmdMagicReq);
    ASSERT_EQ(p.Extras.size(), c.extras) << "rev " << c.rev;
    if (c.extras) {
      const auto* b = reinterpret_cast<const uint8_t*>(p.Extras.data());
      EXPECT_EQ(memd::LoadBE64(b), 3u);
      EXPECT_EQ(memd::LoadBE64(b + 8), 7u);
    }
  }
}

TEST(KvcpFetcher, TimeoutAndCancelEndTheRequest) {
  FakePipe pipe("10.0.0.1:11210");
  auto timed = newKVCPConfigFetcher(20ms)->GetClusterConfig(pipe, 0, 0, base::Context());
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(base::Is(timed.error(), ErrUnambiguousTimeout)) << timed.error().Message();
  EXPECT_TRUE(pipe.sent[0]->isCompleted());

  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&, cancel = cancel] {
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(pipe.mu);
      return pipe.sent.size() == 2;
    }));
    cancel();
  });
  auto cancelled = newKVCPConfigFetcher(1h)->GetClusterConfig(pipe, 0, 0, ctx);
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled.error(), ErrRequestCanceled));
}

// Revisions in the order the configuration manager announced them.
class RevWatcher : public RouteConfigWatcher {
 public:
  void OnNewRouteConfig(const RouteConfig& cfg) override {
    std::lock_guard<std::mutex> lock(mu_);
    revs_.push_back(cfg.revID);
  }
  std::vector<int64_t> Revs() {
    std::lock_guard<std::mutex> lock(mu_);
    return revs_;
  }

 private:
  std::mutex mu_;  // guards revs_
  std::vector<int64_t> revs_;
};

// An agent's configuration path over a three-node fake cluster: manager,
// KV multiplexer with dialer, HTTP multiplexer and component, fetcher.
class PollerClusterTest : public ::testing::Test {
 protected:
  std::string KvDescription(bool kvcp, int rev) const {
    return R"({"bucket": "default", "nodes": [{"host": "127.0.0.1"}, {"host": "127.0.0.2"},
        {"host": "127.0.0.3"}], "numVBuckets": 16, "users": {"Administrator": "password"},
        "kvcp": )" +
           std::string(kvcp ? "true" : "false") + R"(, "rev": )" + std::to_string(rev) + "}";
  }
  void Start(bool kvcp = true, bool notices = false) {
    hd_testing::FakeCluster::Options o;
    o.config_json = R"({"users": {"Administrator": {"password": "password"}}, "nodes": [],
        "kv": )" + KvDescription(kvcp, 1) +
                    "}";
    ASSERT_TRUE(fc_.Start(o)) << fc_.error();
    mgr_ = std::make_unique<ConfigManagementComponent>(MgrOptions());
    mgr_->AddConfigWatcher(&revs_);
    fetcher_ = newKVCPConfigFetcher(5s);
    mgr_->SetConfigFetcher(fetcher_.get());
    MemdClientDialerComponent::Props dp;
    dp.ClientID = "poller-test";
    dp.KvConnectTimeout = 5s;
    dp.ServerWaitTimeout = 1ms;
    dp.Bootstrap.Bucket = "default";
    dp.Bootstrap.ErrMapManager = std::make_shared<ErrMapComponent>("default");
    dp.Bootstrap.HelloProps.ClusterMapNotificationsEnabled = notices;
    dp.CfgManager = mgr_.get();
    dialer_ = std::make_unique<MemdClientDialerComponent>(dp);
    KvMux::Props props;
    props.CfgMgr = mgr_.get();
    props.ErrMapMgr = dp.Bootstrap.ErrMapManager;
    props.Dialer = dialer_.get();
    auto auth = std::make_shared<testsupport::StaticKvAuth>("Administrator", "password");
    kv_ =
        std::make_unique<KvMux>(props, KvMux::InitialState("default", {nullptr, {"PLAIN"}, auth}));
    http_mux_ = std::make_shared<HTTPMux>(nullptr, auth, CircuitBreakerConfig{}, false);
    mgr_->AddConfigWatcher(http_mux_.get());
    auto tracer =
        std::make_shared<TracerComponent>(nullptr, std::vector<uint8_t>{}, false, nullptr);
    http_ = HTTPComponent::New({}, http_mux_, tracer, nullptr);
  }
  // Log lines go to a logger that lives until every component has stopped.
  CaptureLogger& CaptureLogs() { return capture_.emplace(); }

  void TearDown() override {
    if (run_.joinable()) {
      pollers_->Stop();
      run_.join();
    }
    pollers_.reset();
    if (kv_) {
      EXPECT_FALSE(kv_->Close());
    }
    if (http_) http_->Close();
    if (mgr_) {
      mgr_->RemoveConfigWatcher(&revs_);
      if (http_mux_) mgr_->RemoveConfigWatcher(http_mux_.get());
    }
    kv_.reset();
    dialer_.reset();
    mgr_.reset();
  }

  std::string Addr(int node) const {
    return "127.0.0." + std::to_string(node + 1) + ":" + std::to_string(fc_.kv_ports()[node]);
  }
  // The seed route configuration an agent starts with: node 0's KV address
  // and the REST port as management endpoint.
  RouteConfig SeedConfig() const {
    RouteConfig seed;
    seed.revID = -1;
    seed.kvServerList.NonSSLEndpoints = {{"halden://" + Addr(0), true}};
    seed.mgmtEpList.NonSSLEndpoints = {{fc_.rest_url(), true}};
    return seed;
  }
  void Seed() {
    http_mux_->OnNewRouteConfig(SeedConfig());
    kv_->OnNewRouteConfig(SeedConfig());
  }
  // Only the HTTP side: its one management endpoint stays the only one.
  void SeedHTTP() { http_mux_->OnNewRouteConfig(SeedConfig()); }
  BaseHTTPConfigController::Props HTTPProps() {
    BaseHTTPConfigController::Props p;
    p.CfgMgr = mgr_.get();
    p.RetryDelay = 1h;  // a test that needs a second pass says so
    p.RedialPeriod = 1h;
    p.MaxWait = 5s;
    p.HTTP = http_;
    p.BucketName = "default";
    return p;
  }
  void RunPollers(std::chrono::nanoseconds kv_period,
                  std::chrono::nanoseconds http_retry_delay = std::chrono::hours(1)) {
    auto fallback = [](const base::Error& e) { return isPollingFallbackError(e, "default"); };
    KvcpConfigController::Props kp;
    kp.PipelineSnapshot = [this]() -> base::Result<std::shared_ptr<ConfigPipelineSnapshot>> {
      auto snap = kv_->GetPipelineSnapshot();
      if (!snap.ok()) return snap.error();
      return std::shared_ptr<ConfigPipelineSnapshot>(*snap);
    };
    kp.CfgMgr = mgr_.get();
    kp.PollPeriod = kv_period;
    kp.Fetcher = fetcher_.get();
    kp.IsFallbackError = fallback;
    auto http_props = HTTPProps();
    http_props.RetryDelay = http_retry_delay;
    pollers_ =
        newPollerController(newKVCPConfigController(kp),
                            newHTTPConfigController(http_props, http_mux_), mgr_.get(), fallback);
    run_ = std::thread([this] { pollers_->Run(); });
  }
  size_t Count(const json& log, int opcode) {
    size_t n = 0;
    for (const auto& e : log) n += e["opcode"] == opcode;
    return n;
  }
  testsupport::KvOutcome Do(memd::CmdCode cmd, const std::string& key,
                            const std::string& value = "") {
    return testsupport::DoKvRequest(*kv_, cmd, key, value);
  }

  // Declared first: it outlives the components that log, which TearDown stops.
  std::optional<CaptureLogger> capture_;
  hd_testing::FakeCluster fc_;
  RevWatcher revs_;
  std::unique_ptr<ConfigManagementComponent> mgr_;
  std::unique_ptr<KvcpPipelineConfigFetcher> fetcher_;
  std::unique_ptr<MemdClientDialerComponent> dialer_;
  std::unique_ptr<KvMux> kv_;
  std::shared_ptr<HTTPMux> http_mux_;
  std::shared_ptr<HTTPComponent> http_;
  std::shared_ptr<PollerController> pollers_;
  std::thread run_;
};

TEST_F(PollerClusterTest, PushedNoticesTriggerAFetchInRevisionOrder) {
  Start(true, true);
  Seed();
  ASSERT_FALSE(Do(memd::CmdSet, "k", "v").err);  // the bootstrap brought revision 1
  ASSERT_EQ(revs_.Revs(), std::vector<int64_t>{1});
  // Every node's connection asked for notices, so a poller would skip them.
  ASSERT_TRUE(Eventually([&] {
    std::string sent;
    fc_.Control("/_fake/kv/push", R"({"rev": 5})", &sent);
    return json::parse(sent)["sent"].get<int>() >= 1 && revs_.Revs().back() == 5;
  }));
  for (int rev : {6, 7}) {
    ASSERT_EQ(fc_.Control("/_fake/kv/push", R"({"rev": )" + std::to_string(rev) + "}"), 200);
    ASSERT_TRUE(Eventually([&] { return revs_.Revs().back() == rev; }));
  }
  // A stale notice fetches nothing; a stale document is refused.
  const size_t fetches = Count(json::parse(fc_.Get("/_fake/kv/log")), memd::CmdGetClusterConfig);
  ASSERT_EQ(fc_.Control("/_fake/kv/push", R"({"rev": 6})"), 200);
  ASSERT_EQ(fc_.Control("/_fake/kv/push", R"({"rev": 7})"), 200);
  auto older = ParseConfig(BucketJSON(4), "127.0.0.1");
  ASSERT_TRUE(older.ok());
  EXPECT_FALSE(mgr_->onNewConfig(*older));
  EXPECT_EQ(Count(json::parse(fc_.Get("/_fake/kv/log")), memd::CmdGetClusterConfig), fetches);
  auto revs = revs_.Revs();
  EXPECT_TRUE(std::is_sorted(revs.begin(), revs.end()));
  EXPECT_EQ(revs.back(), 7);
  EXPECT_EQ(kv_->ConfigRev().value(), 7);
}

TEST_F(PollerClusterTest, KilledNodeIsRedialledAndItsRequestsRecover) {
  Start();
  Seed();
  ASSERT_FALSE(Do(memd::CmdSet, "warm", "v").err);
  RunPollers(10ms);
  // Keys of every node, so that the killed one has some.
  std::vector<std::string> keys;
  for (int i = 0; i < 9; ++i) keys.push_back("key-" + std::to_string(i));
  for (const auto& k : keys) ASSERT_FALSE(Do(memd::CmdSet, k, "v-" + k).err) << k;

  ASSERT_EQ(fc_.Control("/_fake/kv/node", R"({"node": 1, "running": false})"), 200);
  auto snap = kv_->GetPipelineSnapshot();
  ASSERT_TRUE(snap.ok());
  auto node1 = (*snap)->PipelineAt(1);
  ASSERT_EQ(node1->Address(), Addr(1));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& slot : node1->Clients()) {
      if (slot->State() == EndpointState::Connected) return false;
    }
    return true;
  }));
  const size_t gets_before = Count(json::parse(fc_.Get("/_fake/kv/log")), memd::CmdGet);
  size_t elsewhere = 0;  // keys of the nodes still running
  for (const auto& k : keys) elsewhere += kv_->KeyToVbucket(k).value() % 3 != 1;
  ASSERT_GT(elsewhere, 0u);
  ASSERT_LT(elsewhere, keys.size());
  std::vector<std::thread> callers;
  std::vector<testsupport::KvOutcome> got(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    callers.emplace_back([&, i] { got[i] = Do(memd::CmdGet, keys[i]); });
  }
  // Every request was issued while node 1 was down: the others are answered.
  ASSERT_TRUE(Eventually([&] {
    return Count(json::parse(fc_.Get("/_fake/kv/log")), memd::CmdGet) >= gets_before + elsewhere;
  }));
  ASSERT_EQ(fc_.Control("/_fake/kv/node", R"({"node": 1, "running": true})"), 200);
  for (auto& t : callers) t.join();
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_FALSE(got[i].err) << keys[i] << ": " << got[i].err.Message();
    EXPECT_EQ(got[i].value, "v-" + keys[i]);
  }
  // The restarted node is polled again too.
  ASSERT_TRUE(Eventually([&] {
    json log = json::parse(fc_.Get("/_fake/kv/log"));
    for (size_t i = log.size(); i-- > 0;) {
      if (log[i]["opcode"] == memd::CmdGetClusterConfig && log[i]["node"] == 1) return true;
    }
    return false;
  }));
  EXPECT_FALSE(pollers_->PollerError()) << pollers_->PollerError().Message();
}

TEST_F(PollerClusterTest, HTTPStreamTakesOverWhenKVPollingIsRefusedAndHandsBack) {
  CaptureLogger& log = CaptureLogs();
  Start(/*kvcp=*/false);
  Seed();
  // Only the first node serves HTTP here; a pass over the others is short.
  RunPollers(10ms, 20ms);
  // The KV poller finds KV fetches refused; the HTTP stream brings revision 1
  // and hands back to the KV poller, which is refused again.
  ASSERT_TRUE(Eventually([&] { return !revs_.Revs().empty(); }));
  EXPECT_EQ(revs_.Revs()[0], 1);
  ASSERT_TRUE(
      Eventually([&] { return log.Has(LogInfo, "Found halden bucket and HTTP poller in use"); }));
  EXPECT_TRUE(log.Has(LogInfo, "KVCPPOLL: KVCP not supported, returning error upstream."));
  ASSERT_FALSE(Do(memd::CmdSet, "over-http", "v").err);

  // The server starts answering KV fetches and streams revision 2.
  log.Clear();
  ASSERT_EQ(fc_.Control("/_fake/kv/config", KvDescription(true, 2)), 200);
  ASSERT_TRUE(Eventually([&] { return revs_.Revs().back() == 2; }));
  ASSERT_TRUE(Eventually([&] { return log.Has(LogDebug, "KVCPPOLL: Got Block:"); }));
  EXPECT_FALSE(pollers_->PollerError());
  auto requests = json::parse(fc_.Requests());
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["path"], "/pools/default/bs/default");
}

TEST_F(PollerClusterTest, ForceHTTPPollerOnlyBeforeABucketConfigAndWithEndpoints) {
  CaptureLogger& log = CaptureLogs();
  Start();
  {
    auto idle = newPollerController(nullptr, newHTTPConfigController(HTTPProps(), http_mux_),
                                    mgr_.get(), nullptr);
    idle->ForceHTTPPoller();  // nothing known yet: no management endpoint
    EXPECT_TRUE(
        log.Has(LogDebug, "Attempting to force http poller but there are no http endpoints"));
    Seed();
    ASSERT_TRUE(Eventually([&] { return !revs_.Revs().empty(); }));
    RouteConfig bucket;
    bucket.revID = 3;
    bucket.bktType = BktTypeVbucket;
    idle->OnNewRouteConfig(bucket);
    idle->ForceHTTPPoller();
    EXPECT_TRUE(log.Has(LogInfo, "Config already seen, not forcing HTTP"));
    idle->Stop();  // never ran: returns at once
  }
  {
    PollerController lone(nullptr, nullptr, mgr_.get(), nullptr);
    lone.ForceHTTPPoller();
    EXPECT_TRUE(
        log.Has(LogError, "Attempting to force http poller but no http poller is configured"));
    lone.Run();
    EXPECT_TRUE(log.Has(LogInfo, "No kvcp or http pollers registered"));
    lone.Stop();
  }

  // Running: the KV poller only sees revision 1 again, so nothing counts as
  // seen and the HTTP poller takes over until a newer revision arrives.
  RunPollers(10ms);
  ASSERT_TRUE(Eventually([&] { return log.Contains("KVCPPOLL: Got Block:"); }));
  pollers_->ForceHTTPPoller();
  ASSERT_TRUE(log.Has(LogInfo, "Stopping KVCP poller for HTTP polling takeover"));
  ASSERT_TRUE(Eventually([&] { return log.Contains("HTTP Looper starting."); }));
  ASSERT_EQ(fc_.Control("/_fake/kv/config", KvDescription(true, 2)), 200);
  ASSERT_TRUE(Eventually([&] { return revs_.Revs().back() == 2; }));
  ASSERT_TRUE(Eventually([&] { return log.Has(LogInfo, "Found halden bucket and HTTP poller"); }));
}

TEST_F(PollerClusterTest, HTTPStreamPathsAndRefusals) {
  Start();
  SeedHTTP();
  auto paths = [&] {
    std::vector<std::string> out;
    for (const auto& r : json::parse(fc_.Requests())) {
      if (r["path"].get<std::string>().rfind("/pools/default/b", 0) == 0) out.push_back(r["path"]);
    }
    return out;
  };
  struct Case {
    int first_status;
    int second_status;  // 0: not asked
    std::vector<std::string> want;
    const base::Error* err;
  } cases[] = {
      {401, 0, {"/pools/default/bs/default"}, &ErrAuthenticationFailure},
      {404,
       404,
       {"/pools/default/bs/default", "/pools/default/bucketsStreaming/default"},
       &ErrAuthenticationFailure},
      {503, 0, {"/pools/default/bs/default"}, &ErrClientInternal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_status);
    ASSERT_EQ(fc_.Control("/_fake/reset", "{}"), 200);
    json script = {{"path", "/pools/default/bs/default"},
                   {"responses", {{{"status", c.first_status}}}}};
    ASSERT_EQ(fc_.Control("/_fake/script", script.dump()), 200);
    if (c.second_status) {
      script["path"] = "/pools/default/bucketsStreaming/default";
      script["responses"] = {{{"status", c.second_status}}};
      ASSERT_EQ(fc_.Control("/_fake/script", script.dump()), 200);
    }
    auto poller = newHTTPConfigController(HTTPProps(), http_mux_);
    std::thread run([&] { poller->DoLoop(); });
    // After the refusal the pass has no endpoint left and waits.
    EXPECT_TRUE(Eventually([&] { return paths().size() == c.want.size() && poller->Error(); }));
    poller->Stop();  // ends the retry wait
    run.join();
    EXPECT_EQ(paths(), c.want);
    EXPECT_TRUE(base::Is(poller->Error(), *c.err)) << poller->Error().Message();
  }
}

TEST_F(PollerClusterTest, StreamIsReopenedAfterTheRedialPeriod) {
  CaptureLogger& log = CaptureLogs();
  Start();
  SeedHTTP();
  auto props = HTTPProps();
  props.RedialPeriod = 50ms;
  auto poller = newHTTPConfigController(props, http_mux_);
  std::thread run([&] { poller->DoLoop(); });
  // One endpoint: after a document it is used again at once, without the
  // hour-long retry wait.
  EXPECT_TRUE(Eventually([&] { return json::parse(fc_.Requests()).size() >= 3; }));
  poller->Stop();
  run.join();
  EXPECT_TRUE(log.Has(LogDebug, "Automatically resetting our HTTP connection"));
  EXPECT_FALSE(log.Contains("Config block decode failure"));
  EXPECT_FALSE(log.Contains("Looper waiting..."));
  EXPECT_EQ(revs_.Revs().front(), 1);
}

TEST_F(PollerClusterTest, SeedPollerStreamsTheSeedAndStopsDuringItsWait) {
  CaptureLogger& log = CaptureLogs();
  Start();
  SeedHTTP();  // the HTTP component only sends to endpoints it knows
  auto seed = newSeedConfigController(fc_.rest_url(), HTTPProps());
  std::thread run([&] { seed->Run(); });
  ASSERT_TRUE(Eventually([&] { return !revs_.Revs().empty(); }));
  seed->Stop();  // ends the open stream
  run.join();
  EXPECT_TRUE(log.Has(LogInfo, "Seed poller stopping."));
  EXPECT_FALSE(seed->PollerError()) << seed->PollerError().Message();
  seed->ForceHTTPPoller();  // does nothing

  // A seed that cannot be reached: one failed attempt, then the retry wait,
  // which Stop cuts short.
  log.Clear();
  const std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::ClosedPort());
  auto unreachable = newSeedConfigController(dead, HTTPProps());
  std::thread wait([&] { unreachable->Run(); });
  ASSERT_TRUE(Eventually([&] { return log.Has(LogDebug, "Looper waiting..."); }));
  unreachable->Stop();
  wait.join();
  EXPECT_TRUE(unreachable->PollerError());
  EXPECT_EQ(revs_.Revs().size(), 1u);
}

}  // namespace
}  // namespace hdcore
