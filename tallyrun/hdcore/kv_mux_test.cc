#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/channel.h"
#include "hdcore/capture_logger_testutil.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/ketama.h"
#include "hdcore/kv_mux.h"
#include "hdcore/kv_mux_state.h"
#include "hdcore/kv_mux_testutil.h"
#include "hdcore/memd_dialer.h"
#include "hdcore/vbucket_map.h"
#include "testing/fake_cluster.h"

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

using namespace std::chrono_literals;

// A multiplexer with its configuration manager and dialer, over a fake
// cluster of three nodes.
class KvMuxClusterTest : public ::testing::Test {
 protected:
  // `before_mux` runs once the configuration manager exists, before the
  // multiplexer registers with it.
  void Start(const std::string& extra = "", const std::function<void()>& before_mux = {}) {
    hd_testing::FakeCluster::Options o;
    o.config_json = R"({"kv": {"bucket": "default", "nodes": [{"host": "127.0.0.1"},
        {"host": "127.0.0.2"}, {"host": "127.0.0.3"}], "numVBuckets": 16,
        "users": {"user": "pa55word"})" +
                    extra + "}}";
    ASSERT_TRUE(fc_.Start(o)) << fc_.error();
    ConfigManagementComponent::Options mo;
    mo.NetworkType = "default";
    mgr_ = std::make_unique<ConfigManagementComponent>(mo);
    MemdClientDialerComponent::Props dp;
    dp.ClientID = "mux-test";
    dp.KvConnectTimeout = 5s;
    dp.ServerWaitTimeout = 1ms;
    dp.Bootstrap.Bucket = "default";
    dp.Bootstrap.ErrMapManager = std::make_shared<ErrMapComponent>("default");
    dp.CfgManager = mgr_.get();
    dialer_ = std::make_unique<MemdClientDialerComponent>(dp);
    if (before_mux) before_mux();
    KvMux::Props props;
    props.CfgMgr = mgr_.get();
    props.ErrMapMgr = dp.Bootstrap.ErrMapManager;
    props.Dialer = dialer_.get();
    mux_ = std::make_unique<KvMux>(
        props,
        KvMux::InitialState(
            "default",
            {nullptr, {"PLAIN"}, std::make_shared<testsupport::StaticKvAuth>("user", "pa55word")}));
  }
  void TearDown() override {
    if (mux_) {
      EXPECT_FALSE(mux_->Close());
    }
    mux_.reset();
    dialer_.reset();
    mgr_.reset();
  }

  std::string Addr(int node) const { return "127.0.0.1:" + std::to_string(fc_.kv_ports()[node]); }
  RouteConfig Seed() const {
    RouteConfig seed;
    seed.revID = -1;
    seed.kvServerList.NonSSLEndpoints = {{"halden://" + Addr(0), true}};
    return seed;
  }

  using Outcome = testsupport::KvOutcome;
  std::shared_ptr<MemdQRequest> Make(memd::CmdCode cmd, const std::string& key,
                                     const std::string& value,
                                     std::shared_ptr<base::Channel<Outcome>> done) {
    return testsupport::MakeKvRequest(cmd, key, value, std::move(done));
  }
  Outcome Do(memd::CmdCode cmd, const std::string& key, const std::string& value = "") {
    return testsupport::DoKvRequest(*mux_, cmd, key, value);
  }

  hd_testing::FakeCluster fc_;
  std::unique_ptr<ConfigManagementComponent> mgr_;
  std::unique_ptr<MemdClientDialerComponent> dialer_;
  std::unique_ptr<KvMux> mux_;
};

TEST_F(KvMuxClusterTest, RequestBeforeAnyConfigIsSentOnceOneArrives) {
  Start();
  auto done = std::make_shared<base::Channel<Outcome>>(1);
  ASSERT_TRUE(mux_->DispatchDirect(Make(memd::CmdSet, "early", "v0", done)).ok());
  EXPECT_FALSE(done->TryRecv().has_value());

  mux_->OnNewRouteConfig(Seed());
  // The seed connection's bootstrap brings the real configuration.
  auto early = done->RecvFor(10s);
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->err) << early->err.Message();
  EXPECT_EQ(mux_->NumPipelines(), 3u);
  EXPECT_EQ(mux_->ConfigRev().value(), 1);

  // Every node gets its keys.
  for (int i = 0; i < 12; ++i) {
    const std::string key = "key-" + std::to_string(i);
    ASSERT_FALSE(Do(memd::CmdSet, key, "v" + std::to_string(i)).err) << key;
    Outcome got = Do(memd::CmdGet, key);
    ASSERT_FALSE(got.err) << key << ": " << got.err.Message();
    EXPECT_EQ(got.value, "v" + std::to_string(i));
  }
  // Each key went straight to its owner, and the early request went once.
  auto log = nlohmann::json::parse(fc_.Get("/_fake/kv/log"));
  std::set<int> nodes;
  int early_sends = 0;
  for (const auto& entry : log) {
    if (entry["opcode"] != memd::CmdSet) continue;
    nodes.insert(entry["node"].get<int>());
    if (entry["key"] == "early") early_sends++;
  }
  EXPECT_EQ(nodes, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(early_sends, 1);
}

TEST_F(KvMuxClusterTest, NotMyVbucketWithAConfigReroutesAtOnce) {
  Start(R"(, "kvcp": false)");  // configurations come only with not-my-vbucket replies
  mux_->OnNewRouteConfig(Seed());
  // A configuration that wrongly puts every vbucket on the first node.
  RouteConfig wrong;
  wrong.revID = 0;
  wrong.name = "default";
  wrong.bktType = BktTypeVbucket;
  for (int node = 0; node < 3; ++node) {
    wrong.kvServerList.NonSSLEndpoints.push_back({"halden://" + Addr(node), node == 0});
  }
  wrong.vbMap = std::make_shared<VbucketMap>(std::vector<std::vector<int>>(16, {0}), 0);
  mux_->OnNewRouteConfig(wrong);
  ASSERT_EQ(mux_->ConfigRev().value(), 0);

  std::string key;
  for (int i = 0; key.empty(); ++i) {
    const std::string k = "nmv-" + std::to_string(i);
    if (wrong.vbMap->VbucketByKey(k) % 3 == 1) key = k;  // the fake puts vb on node vb % 3
  }
  auto done = std::make_shared<base::Channel<Outcome>>(1);
  auto req = Make(memd::CmdSet, key, "v", done);
  ASSERT_TRUE(mux_->DispatchDirect(req).ok());
  auto got = done->RecvFor(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->err) << got->err.Message();
  EXPECT_EQ(mux_->ConfigRev().value(), 1);
  EXPECT_EQ(req->RetryAttempts(), 0u);  // sent on at once, not retried

  std::vector<int> sent_to;
  for (const auto& entry : nlohmann::json::parse(fc_.Get("/_fake/kv/log"))) {
    if (entry["opcode"] == memd::CmdSet && entry["key"] == key) {
      sent_to.push_back(entry["node"].get<int>());
    }
  }
  EXPECT_EQ(sent_to, (std::vector<int>{0, 1}));
}

// Retries every reason after 1 ms.
class RetryAlways : public RetryStrategy {
 public:
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&,
                                                const RetryReason&) const override {
    return std::make_shared<WithDurationRetryAction>(1ms);
  }
};

TEST_F(KvMuxClusterTest, PostErrorDecisions) {
  Start();
  mux_->OnNewRouteConfig(Seed());
  ASSERT_FALSE(Do(memd::CmdSet, "doc", "v1").err);  // waits for the real configuration
  auto fault = [&](const std::string& body) {
    ASSERT_EQ(fc_.Control("/_fake/kv/faults", R"({"faults": [)" + body + "]}"), 200);
  };
  struct Case {
    std::string name;
    std::string faults;
    bool retry_always;
    const base::Error* want;    // null: success
    const RetryReason* reason;  // recorded once, or null for none
  } cases[] = {
      // Config-only: a fetch, then sent again without counting a retry.
      {"config only", R"({"opcode": 0, "action": "status", "status": 13})", false, nullptr,
       nullptr},
      // Lost with the connection: an idempotent get goes out again on a new one.
      {"connection lost", R"({"opcode": 0, "action": "close"})", true, nullptr,
       &SocketNotAvailableRetryReason},
      {"locked, strategy agrees", R"({"opcode": 0, "action": "status", "status": 9})", true,
       nullptr, &KVLockedRetryReason},
      {"locked, fail fast", R"({"opcode": 0, "action": "status", "status": 9})", false,
       &ErrDocumentLocked, nullptr},
      {"temporary failure", R"({"opcode": 0, "action": "status", "status": 134})", true, nullptr,
       &KVTemporaryFailureRetryReason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault(c.faults);
    auto done = std::make_shared<base::Channel<Outcome>>(1);
    auto req = Make(memd::CmdGet, "doc", "", done);
    if (c.retry_always) req->RetryStrategy = std::make_shared<RetryAlways>();
    ASSERT_TRUE(mux_->DispatchDirect(req).ok());
    auto got = done->RecvFor(10s);
    ASSERT_TRUE(got.has_value());
    if (c.want) {
      EXPECT_TRUE(base::Is(got->err, *c.want)) << got->err.Message();
      EXPECT_NE(base::As<KeyValueError>(got->err), nullptr);
    } else {
      EXPECT_FALSE(got->err) << got->err.Message();
      EXPECT_EQ(got->value, "v1");
    }
    if (c.reason) {
      ASSERT_EQ(req->RetryReasons().size(), 1u);
      EXPECT_EQ(req->RetryReasons()[0].Description(), c.reason->Description());
    } else {
      EXPECT_EQ(req->RetryAttempts(), 0u);
    }
  }
}

// Hands out one bearer token, or fails.
class TokenProvider : public AuthProviderJWT {
 public:
  explicit TokenProvider(std::string token) : token_(std::move(token)) {}
  bool ContainsJWT() override { return true; }
  std::vector<AuthMechanism> DefaultAuthMechanisms(bool) override { return {"OAUTHBEARER"}; }
  base::Result<std::string> JWT(const AuthCredsRequest& req) override {
    if (req.Service != 1) return base::New("not a KV request");
    if (token_.empty()) return base::New("no token today");
    return token_;
  }

 private:
  std::string token_;
};

// The live connection of every slot, in state order.
std::vector<std::shared_ptr<MemdClient>> LiveClients(const KvMux& mux) {
  std::vector<std::shared_ptr<MemdClient>> out;
  auto snap = mux.GetPipelineSnapshot();
  if (!snap.ok()) return out;
  for (const auto& pipe : snap.value()->State()->Pipelines()) {
    for (const auto& slot : pipe->Clients()) out.push_back(slot->Client());
  }
  return out;
}

bool EventuallyTrue(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  return cond();
}

TEST_F(KvMuxClusterTest, BearerReauthenticationKeepsAcceptedConnectionsAndClosesTheRest) {
  Start(R"(, "tokens": ["good-token"])");
  mux_->OnNewRouteConfig(Seed());
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(Do(memd::CmdSet, "k" + std::to_string(i), "v").err);
  auto before = LiveClients(*mux_);
  ASSERT_EQ(before.size(), 3u);
  for (const auto& c : before) ASSERT_NE(c, nullptr);
  auto oauth_sent = [&] {
    size_t n = 0;
    for (const auto& e : nlohmann::json::parse(fc_.Get("/_fake/kv/log"))) {
      n += e["opcode"] == memd::CmdSASLAuth && e["key"] == "OAUTHBEARER";
    }
    return n;
  };
  auto all_replaced = [&] {
    auto now = LiveClients(*mux_);
    for (size_t i = 0; i < now.size(); ++i) {
      if (now[i] == before[i]) return false;
    }
    return true;
  };

  struct Case {
    std::string name;
    std::string token;
    std::string faults;  // for CMD_SASLAUTH
    bool with_expiry;
    bool closed;
  } cases[] = {
      {"accepted", "good-token", "", false, false},
      {"no token from the provider", "", "", false, false},
      {"refused", "bad-token", "", false, true},
      {"unanswered until the expiry", "good-token",
       R"({"opcode": 33, "action": "noreply", "count": 3})", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogger log;
    before = LiveClients(*mux_);
    if (!c.faults.empty()) {
      ASSERT_EQ(fc_.Control("/_fake/kv/faults", R"({"faults": [)" + c.faults + "]}"), 200);
    }
    const size_t sent = oauth_sent();
    const auto expiry = c.with_expiry ? std::chrono::steady_clock::now() + 50ms
                                      : std::chrono::steady_clock::time_point{};
    ASSERT_FALSE(mux_->ReauthenticateAuthBearer(std::make_shared<TokenProvider>(c.token), expiry));
    if (c.token.empty()) {
      ASSERT_TRUE(EventuallyTrue([&] {
        return log.Has(LogWarn, "Failed to fetch JWT for memdclient for reauthentication");
      }));
    } else {
      ASSERT_TRUE(EventuallyTrue([&] { return oauth_sent() == sent + 3; }));
    }
    if (c.closed) {
      ASSERT_TRUE(EventuallyTrue(all_replaced));
      EXPECT_TRUE(log.Contains("Closing memdclient on reauth failure"));
    }
    // Requests keep working; answered in order on each connection, they also
    // come after the answers to the tokens.
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(Do(memd::CmdGet, "k" + std::to_string(i)).err);
    if (!c.closed) {
      EXPECT_EQ(LiveClients(*mux_), before);
      EXPECT_FALSE(log.Contains("Closing memdclient"));
    }
  }
}

TEST_F(KvMuxClusterTest, UpdateTLSKeepsConnectionsAndMechanisms) {
  Start();
  mux_->OnNewRouteConfig(Seed());
  ASSERT_FALSE(Do(memd::CmdSet, "k", "v").err);
  // Every node's connection up first, so that a late dial cannot pass for a
  // replaced connection.
  ASSERT_TRUE(EventuallyTrue([&] {
    auto clients = LiveClients(*mux_);
    return clients.size() == 3u &&
           std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c != nullptr; });
  }));
  auto before = LiveClients(*mux_);
  auto auth = std::make_shared<testsupport::StaticKvAuth>("user", "pa55word");
  mux_->UpdateTLS(nullptr, auth);
  auto snap = mux_->GetPipelineSnapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap.value()->State()->Sec().Auth, auth);
  EXPECT_EQ(snap.value()->State()->Sec().Mechanisms, std::vector<AuthMechanism>{"PLAIN"});
  EXPECT_EQ(LiveClients(*mux_), before);
  EXPECT_FALSE(Do(memd::CmdGet, "k").err);

  EXPECT_FALSE(mux_->Close());
  mux_->UpdateTLS(nullptr, auth);  // after Close: nothing happens
  EXPECT_TRUE(base::Is(mux_->ReauthenticateAuthBearer(std::make_shared<TokenProvider>("t"), {}),
                       ErrConnectionShutDown));
  mux_.reset();
}

// Holds up the first real configuration on its way to the watchers after it.
class StallingWatcher : public RouteConfigWatcher {
 public:
  void OnNewRouteConfig(const RouteConfig& cfg) override {
    if (cfg.revID <= 0 || stalled_.exchange(true)) return;
    entered_.Send(true);
    std::this_thread::sleep_for(300ms);
  }
  bool WaitEntered() { return entered_.RecvFor(10s).has_value(); }

 private:
  std::atomic<bool> stalled_{false};
  base::Channel<bool> entered_{1};
};

TEST_F(KvMuxClusterTest, SecurityChangeWhileABootstrapDeliversItsConfigDoesNotDeadlock) {
  StallingWatcher stall;
  Start("", [&] { mgr_->AddConfigWatcher(&stall); });
  // The seed connection's bootstrap hands its configuration to the watchers
  // and is stalled there, before reaching the multiplexer.
  mux_->OnNewRouteConfig(Seed());
  ASSERT_TRUE(stall.WaitEntered());
  auto changed = std::async(std::launch::async, [&] {
    mux_->ReconfigureSecurity(
        {nullptr, {"PLAIN"}, std::make_shared<testsupport::StaticKvAuth>("user", "pa55word")}, true,
        true);
  });
  if (changed.wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "security change deadlocked with a bootstrapping connection\n");
    std::abort();
  }
  ASSERT_FALSE(Do(memd::CmdSet, "k", "v").err);
  EXPECT_EQ(Do(memd::CmdGet, "k").value, "v");
  EXPECT_EQ(mux_->NumPipelines(), 3u);
  mgr_->RemoveConfigWatcher(&stall);
}

TEST(KvMux, WaitForConfigSnapshotTimesOutThenAnswersAfterTheFirstConfig) {
  KvMux mux(KvMux::Props{}, KvMux::InitialState("b", {}));
  RouteConfig seed;
  seed.revID = -1;
  mux.OnNewRouteConfig(seed);

  base::Channel<base::Result<ConfigSnapshot>> first(1), second(1), cancelled(1);
  ASSERT_TRUE(mux.WaitForConfigSnapshot(std::chrono::steady_clock::now() + 20ms,
                                        [&](base::Result<ConfigSnapshot> r) { first.Send(r); })
                  .ok());
  auto timed_out = first.RecvFor(10s);
  ASSERT_TRUE(timed_out.has_value());
  ASSERT_FALSE(timed_out->ok());
  auto* rec = base::As<TimeoutError>(timed_out->error());
  ASSERT_NE(rec, nullptr) << timed_out->error().Message();
  EXPECT_EQ(rec->OperationID, "WaitForConfigSnapshot");
  EXPECT_TRUE(base::Is(rec->InnerError, ErrUnambiguousTimeout));

  auto op =
      mux.WaitForConfigSnapshot({}, [&](base::Result<ConfigSnapshot> r) { cancelled.Send(r); });
  ASSERT_TRUE(op.ok());
  op.value()->Cancel();
  op.value()->Cancel();  // a second cancel changes nothing
  auto c = cancelled.RecvFor(10s);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(base::Is(c->error(), ErrRequestCanceled));

  ASSERT_TRUE(
      mux.WaitForConfigSnapshot({}, [&](base::Result<ConfigSnapshot> r) { second.Send(r); }).ok());
  EXPECT_FALSE(second.TryRecv().has_value());
  RouteConfig real;
  real.revID = 7;
  real.bktType = BktTypeVbucket;
  mux.OnNewRouteConfig(real);
  auto answered = second.RecvFor(10s);
  ASSERT_TRUE(answered.has_value());
  ASSERT_TRUE(answered->ok());
  EXPECT_EQ(answered->value().RevID(), 7);

  EXPECT_FALSE(mux.Close());
  EXPECT_TRUE(base::Is(mux.Close(), ErrConnectionShutDown));
  EXPECT_TRUE(base::Is(mux.ConfigRev().error(), ErrConnectionShutDown));
}

}  // namespace
}  // namespace hdcore
