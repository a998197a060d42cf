#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/channel.h"
#include "hdcore/agent.h"
#include "hdcore/agent_group.h"
#include "hdcore/capture_logger_testutil.h"
#include "hdcore/cluster_agent.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/vbucket_map.h"
#include "testing/fake_cluster.h"

namespace hdcore {
namespace {

using namespace std::chrono_literals;

class StaticAuth : public AuthProvider {
 public:
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override {
    return std::vector<UserPassPair>{{"user", "pa55word"}};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }
};

struct Outcome {
  base::Error err;
  std::string value;
};

Outcome Do(Agent& agent, memd::CmdCode cmd, const std::string& key, const std::string& value = "") {
  auto done = std::make_shared<base::Channel<Outcome>>(1);
  base::Result<std::shared_ptr<PendingOp>> op = base::New("unexpected command");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  if (cmd == memd::CmdSet) {
    SetOptions opts;
    opts.Key = memd::Bytes(key);
    opts.Value = memd::Bytes(value);
    opts.Deadline = deadline;
    op = agent.Set(opts, [done](const StoreResult*, const base::Error& err) {
      done->Send(Outcome{err, ""});
    });
  } else if (cmd == memd::CmdGet) {
    GetOptions opts;
    opts.Key = memd::Bytes(key);
    opts.Deadline = deadline;
    op = agent.Get(opts, [done](const GetResult* res, const base::Error& err) {
      done->Send(Outcome{err, res ? std::string(res->Value.view()) : ""});
    });
  } else if (cmd == memd::CmdSubDocMultiMutation) {
    MutateInOptions opts;
    opts.Key = memd::Bytes(key);
    opts.Flags = kSubdocDocFlagMkDoc;
    opts.Ops = {{memd::CmdSubDocDictSet, 0, "p", memd::Bytes(value)}};
    opts.Deadline = deadline;
    op = agent.MutateIn(opts, [done](const MutateInResult*, const base::Error& err) {
      done->Send(Outcome{err, ""});
    });
  } else if (cmd == memd::CmdSubDocMultiLookup) {
    LookupInOptions opts;
    opts.Key = memd::Bytes(key);
    opts.Ops = {{memd::CmdSubDocGet, 0, "p", {}}};
    opts.Deadline = deadline;
    op = agent.LookupIn(opts, [done](const LookupInResult* res, const base::Error& err) {
      done->Send(Outcome{err, res ? std::string(res->Ops[0].Value.view()) : ""});
    });
  }
  if (!op.ok()) return {op.error(), ""};
  auto got = done->RecvFor(20s);
  return got ? *got : Outcome{base::New("no answer"), ""};
}

class AgentClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(""); }
  void Start(const std::string& extra) {
    hd_testing::FakeCluster::Options o;
    // The fake's HTTP services listen on 127.0.0.1 only.
    o.config_json = R"({"kv": {"bucket": "default", "nodes": [{"host": "127.0.0.1"},
        {"host": "127.0.0.2", "services": {"hdas": 0, "fts": 0, "capi": 0}},
        {"host": "127.0.0.3", "services": {"hdas": 0, "fts": 0, "capi": 0}}], "numVBuckets": 16,
        "announceServices": true, "users": {"user": "pa55word"}, "collections": {"app.users": 8})" +
                    extra + "}}";
    ASSERT_TRUE(fc_.Start(o)) << fc_.error();
  }
  std::string Addr(int node) const { return "127.0.0.1:" + std::to_string(fc_.kv_ports()[node]); }
  AgentGroupConfig Config(const std::string& bucket) {
    AgentGroupConfig cfg;
    cfg.AgentConfig.BucketName = bucket;
    cfg.AgentConfig.SeedConfig.MemdAddrs = {"127.0.0.1:" + std::to_string(fc_.kv_ports()[0])};
    cfg.AgentConfig.SeedConfig.HTTPAddrs = {"127.0.0.1:" + std::to_string(fc_.rest_port())};
    cfg.AgentConfig.SecurityConfig.Auth = std::make_shared<StaticAuth>();
    cfg.AgentConfig.SecurityConfig.AuthMechanisms = {"SCRAM-SHA256"};
    cfg.AgentConfig.KVConfig.ServerWaitBackoff = 1ms;
    cfg.AgentConfig.IoConfig.UseCollections = true;
    return cfg;
  }
  std::vector<int> NodesOf(const std::string& key, int opcode) {
    std::vector<int> nodes;
    for (const auto& entry : nlohmann::json::parse(fc_.Get("/_fake/kv/log"))) {
      if (entry["opcode"] == opcode && entry["key"] == key) {
        nodes.push_back(entry["node"].get<int>());
      }
    }
    return nodes;
  }

  hd_testing::FakeCluster fc_;
};

TEST_F(AgentClusterTest, GroupOpensABucketRoutesKeysAndCloses) {
  auto group = AgentGroup::New(Config("default"));
  ASSERT_TRUE(group.ok()) << group.error().Message();
  std::shared_ptr<Agent> agent = group.value()->GetAgent("default");
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->BucketName(), "default");
  EXPECT_EQ(agent->ClientID().size(), 16u);

  // Sent once, after the seed connection brought the configuration.
  ASSERT_FALSE(Do(*agent, memd::CmdSet, "early", "v0").err);
  EXPECT_EQ(agent->HasSeenConfig().value(), true);
  EXPECT_EQ(agent->MemdEps().size(), 3u);
  EXPECT_FALSE(agent->UsingGKVCP());
  EXPECT_FALSE(agent->IsSecure());
  EXPECT_EQ(agent->BucketCapabilityStatus(BucketCapability::DurableWrites),
            CapabilityStatus::Supported);

  std::set<int> nodes;
  for (int i = 0; i < 12; ++i) {
    const std::string key = "key-" + std::to_string(i);
    ASSERT_FALSE(Do(*agent, memd::CmdSet, key, "v" + std::to_string(i)).err) << key;
    Outcome got = Do(*agent, memd::CmdGet, key);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.value, "v" + std::to_string(i));
    auto sets = NodesOf(key, memd::CmdSet);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(NodesOf(key, memd::CmdGet), sets) << "the get reached the owner too";
    nodes.insert(sets[0]);
  }
  EXPECT_EQ(nodes, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(NodesOf("early", memd::CmdSet).size(), 1u);
  // Sub-document commands go the same way.
  ASSERT_FALSE(Do(*agent, memd::CmdSubDocMultiMutation, "sub", "[1]").err);
  Outcome sub = Do(*agent, memd::CmdSubDocMultiLookup, "sub");
  ASSERT_FALSE(sub.err) << sub.err.Message();
  EXPECT_EQ(sub.value, "[1]");
  EXPECT_EQ(NodesOf("sub", memd::CmdSubDocMultiLookup),
            NodesOf("sub", memd::CmdSubDocMultiMutation));
  EXPECT_TRUE(agent->HasCollectionsSupport());

  struct Cid {
    base::Error err;
    uint32_t id = 0;
  };
  auto cid = [&](const std::string& scope, const std::string& collection) {
    auto done = std::make_shared<base::Channel<Cid>>(1);
    auto op = agent->GetCollectionID(
        scope, collection, {}, [done](const GetCollectionIDResult* res, const base::Error& err) {
          done->Send(Cid{err, res ? res->CollectionID : 0});
        });
    if (!op.ok()) return Cid{op.error()};
    auto got = done->RecvFor(10s);
    return got ? *got : Cid{base::New("no answer")};
  };
  Cid users = cid("app", "users");
  ASSERT_FALSE(users.err) << users.err.Message();
  EXPECT_EQ(users.id, 8u);
  EXPECT_TRUE(base::Is(cid("app", "nope").err, ErrCollectionNotFound));

  // Statistics and manifests come from every node.
  auto stats = std::make_shared<base::Channel<size_t>>(1);
  ASSERT_TRUE(
      agent
          ->Stats({}, [stats](const StatsResult* res,
                              const base::Error&) { stats->Send(res ? res->Servers.size() : 0); })
          .ok());
  EXPECT_EQ(stats->RecvFor(20s).value_or(0), 3u);
  auto manifests = std::make_shared<base::Channel<size_t>>(1);
  ASSERT_TRUE(agent
                  ->GetAllCollectionManifests(
                      {},
                      [manifests](const GetAllCollectionManifestsResult* res, const base::Error&) {
                        size_t ok = 0;
                        for (const auto& [addr, one] : res->Manifests) ok += one.Error ? 0 : 1;
                        manifests->Send(ok);
                      })
                  .ok());
  EXPECT_EQ(manifests->RecvFor(20s).value_or(0), 3u);

  EXPECT_FALSE(group.value()->Close());
  EXPECT_TRUE(base::Is(agent->Close(), ErrConnectionShutDown)) << "already closed";
  EXPECT_TRUE(agent->MemdEps().empty());
  EXPECT_TRUE(base::Is(agent->HasSeenConfig().error(), ErrConnectionShutDown));
}

TEST_F(AgentClusterTest, SharedOperationsDifferOnlyInCommand) {
  AgentGroupConfig cfg = Config("default");
  auto agent = Agent::New(cfg.AgentConfig);
  ASSERT_TRUE(agent.ok()) << agent.error().Message();
  Agent& a = *agent.value();
  ASSERT_FALSE(Do(a, memd::CmdSet, "adj", "b").err);
  auto wait = [](auto&& start) {
    auto done = std::make_shared<base::Channel<base::Error>>(1);
    auto op = start([done](const auto*, const base::Error& err) { done->Send(err); });
    if (!op.ok()) return op.error();
    auto got = done->RecvFor(20s);
    return got ? *got : base::New("no answer");
  };
  AdjoinOptions adj;
  adj.Key = memd::Bytes("adj");
  adj.Value = memd::Bytes("c");
  EXPECT_FALSE(wait([&](AdjoinCallback cb) { return a.Append(adj, std::move(cb)); }));
  adj.Value = memd::Bytes("a");
  EXPECT_FALSE(wait([&](AdjoinCallback cb) { return a.Prepend(adj, std::move(cb)); }));
  EXPECT_EQ(Do(a, memd::CmdGet, "adj").value, "abc");

  CounterOptions ctr;
  ctr.Key = memd::Bytes("ctr");
  ctr.Delta = 5;
  ctr.Initial = 10;
  EXPECT_FALSE(wait([&](CounterCallback cb) { return a.Increment(ctr, std::move(cb)); }));
  EXPECT_FALSE(wait([&](CounterCallback cb) { return a.Increment(ctr, std::move(cb)); }));
  EXPECT_FALSE(wait([&](CounterCallback cb) { return a.Decrement(ctr, std::move(cb)); }));
  EXPECT_EQ(Do(a, memd::CmdGet, "ctr").value, "10");

  std::vector<int> ops;
  for (const auto& entry : nlohmann::json::parse(fc_.Get("/_fake/kv/log"))) {
    if (entry["key"] == "adj" || entry["key"] == "ctr") ops.push_back(entry["opcode"].get<int>());
  }
  EXPECT_EQ(ops, (std::vector<int>{memd::CmdSet, memd::CmdAppend, memd::CmdPrepend, memd::CmdGet,
                                   memd::CmdIncrement, memd::CmdIncrement, memd::CmdDecrement,
                                   memd::CmdGet}));
  EXPECT_FALSE(a.Close());
}

TEST_F(AgentClusterTest, RequestBeforeAnyConfigWaitsOnTheAgent) {
  AgentGroupConfig cfg = Config("default");
  // No seed yet: nothing can bring a configuration.
  cfg.AgentConfig.SeedConfig.MemdAddrs.clear();
  cfg.AgentConfig.SeedConfig.HTTPAddrs.clear();
  auto agent = Agent::New(cfg.AgentConfig);
  ASSERT_TRUE(agent.ok()) << agent.error().Message();
  EXPECT_EQ(agent.value()->HasSeenConfig().value(), false);

  auto done = std::make_shared<base::Channel<base::Error>>(1);
  SetOptions opts;
  opts.Key = memd::Bytes("waiting");
  opts.Value = memd::Bytes("v");
  ASSERT_TRUE(
      agent.value()
          ->Set(opts, [done](const StoreResult*, const base::Error& err) { done->Send(err); })
          .ok());
  EXPECT_FALSE(done->TryRecv().has_value());

  RouteConfig seed;
  seed.revID = -1;
  seed.kvServerList.NonSSLEndpoints = {{"127.0.0.1:" + std::to_string(fc_.kv_ports()[0]), true}};
  agent.value()->kv_mux().OnNewRouteConfig(seed);
  auto got = done->RecvFor(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got) << got->Message();
  EXPECT_EQ(NodesOf("waiting", memd::CmdSet).size(), 1u);
  EXPECT_FALSE(agent.value()->Close());
}

TEST_F(AgentClusterTest, NotMyVbucketWithAConfigReroutes) {
  fc_.Stop();
  Start(R"(, "kvcp": false)");  // configurations come only with not-my-vbucket replies
  AgentGroupConfig cfg = Config("default");
  cfg.AgentConfig.IoConfig.UseCollections = false;
  auto agent = Agent::New(cfg.AgentConfig);
  ASSERT_TRUE(agent.ok()) << agent.error().Message();
  // A configuration that wrongly puts every vbucket on the first node.
  RouteConfig wrong;
  wrong.revID = 0;
  wrong.name = "default";
  wrong.bktType = BktTypeVbucket;
  for (int node = 0; node < 3; ++node) {
    wrong.kvServerList.NonSSLEndpoints.push_back({"halden://" + Addr(node), node == 0});
  }
  wrong.vbMap = std::make_shared<VbucketMap>(std::vector<std::vector<int>>(16, {0}), 0);
  agent.value()->kv_mux().OnNewRouteConfig(wrong);
  std::string key;
  for (int i = 0; key.empty(); ++i) {
    const std::string k = "nmv-" + std::to_string(i);
    if (wrong.vbMap->VbucketByKey(k) % 3 == 2) key = k;  // the fake puts vb on node vb % 3
  }
  Outcome set = Do(*agent.value(), memd::CmdSet, key, "v");
  ASSERT_FALSE(set.err) << set.err.Message();
  EXPECT_EQ(NodesOf(key, memd::CmdSet), (std::vector<int>{0, 2}));
  EXPECT_EQ(agent.value()->HasSeenConfig().value(), true);
  EXPECT_EQ(Do(*agent.value(), memd::CmdGet, key).value, "v");
  EXPECT_EQ(NodesOf(key, memd::CmdGet), (std::vector<int>{2})) << "the new map holds";
  EXPECT_FALSE(agent.value()->Close());
}

TEST_F(AgentClusterTest, LosingEveryNodeReseedsFromTheSRVRecord) {
  hd_testing::FakeCluster moved;
  hd_testing::FakeCluster::Options o;
  o.config_json = R"({"kv": {"bucket": "default", "nodes": [{"host": "127.0.0.1"}],
      "numVBuckets": 16, "users": {"user": "pa55word"}}})";
  ASSERT_TRUE(moved.Start(o)) << moved.error();

  AgentGroupConfig cfg = Config("default");
  cfg.AgentConfig.SeedConfig.HTTPAddrs.clear();
  cfg.AgentConfig.SeedConfig.SRVRecord = SRVRecord{"tcp", "halden", "cluster.test"};
  auto asked = std::make_shared<base::Channel<std::string>>(16);
  Agent::Hooks hooks;
  const uint16_t new_port = moved.kv_ports()[0];
  hooks.Resolve = [asked, new_port](
                      const std::string& service, const std::string& proto,
                      const std::string& name) -> base::Result<std::vector<connstr::SrvTarget>> {
    asked->TrySend(service + "." + proto + "." + name);
    return std::vector<connstr::SrvTarget>{{"127.0.0.1.", new_port}};
  };
  auto agent = Agent::New(cfg.AgentConfig, hooks);
  ASSERT_TRUE(agent.ok()) << agent.error().Message();
  ASSERT_FALSE(Do(*agent.value(), memd::CmdSet, "before", "v").err);

  fc_.Stop();  // every connection drops: the agent looks the record up again
  auto question = asked->RecvFor(20s);
  ASSERT_TRUE(question.has_value());
  EXPECT_EQ(*question, "halden.tcp.cluster.test");
  Outcome after;
  for (int i = 0; i < 50; ++i) {
    after = Do(*agent.value(), memd::CmdSet, "after", "v");
    if (!after.err) break;
  }
  ASSERT_FALSE(after.err) << after.err.Message();
  EXPECT_EQ(agent.value()->MemdEps().size(), 1u);
  bool seen = false;
  for (const auto& entry : nlohmann::json::parse(moved.Get("/_fake/kv/log"))) {
    if (entry["key"] == "after") seen = true;
  }
  EXPECT_TRUE(seen) << "the set went to the newly found node";
  EXPECT_FALSE(agent.value()->Close());
}

TEST_F(AgentClusterTest, GlobalAgentGivesWayToTheFirstBucket) {
  auto group = AgentGroup::New(Config(""));
  ASSERT_TRUE(group.ok()) << group.error().Message();
  AgentGroup& g = *group.value();
  EXPECT_FALSE(g.GetAgent(""));  // the empty name never answers

  base::Error empty = g.OpenBucket("");
  EXPECT_EQ(empty.Message(), "bucket name cannot be empty: invalid argument");
  EXPECT_TRUE(base::Is(empty, ErrInvalidArgument));

  ASSERT_FALSE(g.OpenBucket("default"));
  std::shared_ptr<Agent> bucket = g.GetAgent("default");
  ASSERT_TRUE(bucket);
  ASSERT_FALSE(g.OpenBucket("default"));
  EXPECT_EQ(g.GetAgent("default"), bucket) << "opening again creates nothing";
  ASSERT_FALSE(Do(*bucket, memd::CmdSet, "k", "v").err);
  EXPECT_FALSE(g.Close());  // also waits for the global agent's close
}

TEST_F(AgentClusterTest, ReadinessPingAndDiagnostics) {
  auto group = AgentGroup::New(Config(""));
  ASSERT_TRUE(group.ok()) << group.error().Message();
  AgentGroup& g = *group.value();
  ASSERT_FALSE(g.OpenBucket("default"));
  std::shared_ptr<Agent> agent = g.GetAgent("default");

  // No service types: the agent waits for KV alone.
  auto ready = std::make_shared<base::Channel<base::Error>>(1);
  auto op = agent->WaitUntilReady(
      std::chrono::steady_clock::now() + 10s, {},
      [ready](const WaitUntilReadyResult*, const base::Error& err) { ready->Send(err); });
  ASSERT_TRUE(op.ok()) << op.error().Message();
  auto got = ready->RecvFor(20s);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got) << got->Message();

  auto diag = g.Diagnostics({});
  ASSERT_TRUE(diag.ok()) << diag.error().Message();
  EXPECT_EQ(diag->State, ClusterState::Online);
  EXPECT_EQ(diag->MemdConns.size(), 3u);
  EXPECT_EQ(diag->ConfigRev, 1);

  // The cluster-level agent serves only HTTP services.
  PingOptions kv;
  kv.ServiceTypes = {ServiceType::DQLService, ServiceType::MemdService};
  auto refused = g.Ping(kv, [](const PingResult*, const base::Error&) { ADD_FAILURE(); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "memd service is not valid for use with clusterAgent: invalid argument");
  WaitUntilReadyOptions views;
  views.ServiceTypes = {ServiceType::CapiService};
  auto refused_wait =
      g.WaitUntilReady(std::chrono::steady_clock::now() + 1s, views,
                       [](const WaitUntilReadyResult*, const base::Error&) { ADD_FAILURE(); });
  ASSERT_FALSE(refused_wait.ok());
  EXPECT_EQ(refused_wait.error().Message(),
            "capi service is not valid for use with clusterAgent: invalid argument");

  auto pinged = std::make_shared<base::Channel<std::pair<base::Error, size_t>>>(1);
  PingOptions all;
  all.MgmtDeadline = all.DQLDeadline = all.FtsDeadline = all.HdasDeadline =
      std::chrono::steady_clock::now() + 10s;
  ASSERT_TRUE(g.Ping(all, [pinged](const PingResult* res, const base::Error& err) {
                 pinged->Send({err, res ? res->Services.count(ServiceType::MemdService) : 9});
               }).ok());
  auto ping = pinged->RecvFor(20s);
  ASSERT_TRUE(ping.has_value());
  EXPECT_FALSE(ping->first) << ping->first.Message();
  EXPECT_EQ(ping->second, 0u) << "no KV ping from the cluster-level agent";

  // A closed agent reports nothing; with none left the first failure comes back.
  ASSERT_FALSE(agent->Close());
  auto none = g.Diagnostics({});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), ErrConnectionShutDown)) << none.error().Message();
  EXPECT_TRUE(base::Is(g.Close(), ErrConnectionShutDown)) << "the agent was closed already";
}

TEST_F(AgentClusterTest, ConcurrentOpensOfOneBucketBindOneAgent) {
  auto group = AgentGroup::New(Config(""));
  ASSERT_TRUE(group.ok()) << group.error().Message();
  AgentGroup& g = *group.value();
  std::vector<std::thread> openers;
  std::vector<base::Error> errs(4);
  for (int i = 0; i < 4; ++i) {
    openers.emplace_back([&, i] { errs[i] = g.OpenBucket("default"); });
  }
  for (auto& t : openers) t.join();
  for (const auto& err : errs) EXPECT_FALSE(err) << err.Message();
  std::shared_ptr<Agent> agent = g.GetAgent("default");
  ASSERT_TRUE(agent);
  ASSERT_FALSE(Do(*agent, memd::CmdSet, "k", "v").err);
  EXPECT_FALSE(g.Close());
  // Whatever lost the race was closed: only the bound agent is still held here.
  EXPECT_EQ(agent.use_count(), 2);
}

TEST_F(AgentClusterTest, SecurityChangesAndRefusals) {
  auto group = AgentGroup::New(Config("default"));
  ASSERT_TRUE(group.ok()) << group.error().Message();
  AgentGroup& g = *group.value();
  std::shared_ptr<Agent> agent = g.GetAgent("default");

  auto fresh = std::make_shared<StaticAuth>();
  ReconfigureSecurityOptions opts;
  opts.UseTLS = true;
  opts.Auth = fresh;
  base::Error err = g.ReconfigureSecurity(opts);
  EXPECT_EQ(err.Message(), "must provide TLSRootCAProvider when UseTLS is true: invalid argument");
  EXPECT_TRUE(base::Is(err, ErrInvalidArgument));
  EXPECT_EQ(g.Config().AgentConfig.SecurityConfig.Auth, fresh) << "kept for later buckets";
  EXPECT_FALSE(g.Config().AgentConfig.SecurityConfig.UseTLS);
  EXPECT_TRUE(base::Is(agent->ReconfigureSecurity(opts), ErrInvalidArgument));

  // The agent's lock is free again: a reconnect still goes through.
  agent->ForceReconnect();
  EXPECT_FALSE(agent->Reauthenticate({}));
  ReconfigureSecurityOptions plain;
  plain.Auth = fresh;
  EXPECT_FALSE(g.ReconfigureSecurity(plain));
  ASSERT_FALSE(Do(*agent, memd::CmdSet, "after", "v").err);

  // The analytics service is reached through the cluster-level agent.
  ASSERT_EQ(fc_.Control("/_fake/services/analytics/script",
                        R"({"responses": [{"rows": [{"n": 1}, {"n": 2}]}]})"),
            200);
  AnalyticsQueryOptions aq;
  aq.Payload = R"({"statement": "SELECT n", "client_context_id": "ctx-1"})";
  aq.Deadline = std::chrono::steady_clock::now() + 10s;
  std::promise<std::vector<std::string>> rows;
  auto started = g.AnalyticsQuery(aq, [&](std::shared_ptr<AnalyticsRowReader> r, base::Error e) {
    std::vector<std::string> got;
    if (e) got.push_back(e.Message());
    while (r) {
      std::optional<std::string> row = r->NextRow();
      if (!row) break;
      got.push_back(*row);
    }
    rows.set_value(std::move(got));
  });
  ASSERT_TRUE(started.ok()) << started.error().Message();
  EXPECT_EQ(rows.get_future().get(), (std::vector<std::string>{R"({"n": 1})", R"({"n": 2})"}));
  auto refused = g.AnalyticsQuery(AnalyticsQueryOptions{}, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("expected a JSON payload"), std::string::npos);
  EXPECT_FALSE(g.Close());
}

TEST_F(AgentClusterTest, NoBucketAndOnlyHTTPSeedsRunsNoPoller) {
  CaptureLogger log;
  AgentGroupConfig cfg = Config("");
  cfg.AgentConfig.SeedConfig.MemdAddrs.clear();
  auto agent = Agent::New(cfg.AgentConfig);
  ASSERT_TRUE(agent.ok()) << agent.error().Message();
  EXPECT_TRUE(log.Has(LogDebug,
                      "No bucket name specified and only http addresses specified, "
                      "not running config poller"));
  EXPECT_FALSE(agent.value()->UsingGKVCP());
  EXPECT_EQ(agent.value()->MgmtEps(),
            (std::vector<std::string>{"http://127.0.0.1:" + std::to_string(fc_.rest_port())}));
  EXPECT_TRUE(agent.value()->MemdEps().empty());
  EXPECT_FALSE(agent.value()->Close());
  for (const auto& [level, line] : log.Lines()) {
    EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
  }
}

TEST_F(AgentClusterTest, SearchCapabilitiesFollowTheClusterLevelAgent) {
  fc_.Stop();
  Start(R"(, "clusterCapabilitiesVer": [1, 0],
      "clusterCapabilities": {"search": ["vectorSearch"], "n1ql": ["scopedSearchIndex"]})");
  // The seed node is down: no configuration can arrive yet.
  ASSERT_EQ(fc_.Control("/_fake/kv/node", R"({"node": 0, "running": false})"), 200);
  auto group = AgentGroup::New(Config("default"));
  ASSERT_TRUE(group.ok()) << group.error().Message();
  AgentGroupInternal internal = group.value()->Internal();
  EXPECT_EQ(internal.SearchCapabilityStatus(SearchCapability::VectorSearch),
            CapabilityStatus::Unknown);
  EXPECT_EQ(internal.SearchCapabilityStatus(SearchCapability::ScopedSearchIndex),
            CapabilityStatus::Unknown);

  ASSERT_EQ(fc_.Control("/_fake/kv/node", R"({"node": 0, "running": true})"), 200);
  for (int i = 0; i < 2000 && internal.SearchCapabilityStatus(SearchCapability::VectorSearch) ==
                                  CapabilityStatus::Unknown;
       ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(internal.SearchCapabilityStatus(SearchCapability::VectorSearch),
            CapabilityStatus::Supported);
  // Listed, but not under "search".
  EXPECT_EQ(internal.SearchCapabilityStatus(SearchCapability::ScopedSearchIndex),
            CapabilityStatus::Unsupported);
  EXPECT_TRUE(internal.ClusterLabels().ClusterUUID.empty()) << "kept only with a tracer";

  // A scoped request needs the capability the cluster lacks.
  SearchQueryOptions scoped;
  scoped.BucketName = "default";
  scoped.ScopeName = "s";
  scoped.IndexName = "i";
  scoped.Payload = "{}";
  auto refused = group.value()->SearchQuery(scoped, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), ErrFeatureNotAvailable));
  EXPECT_NE(refused.error().Message().find("scoped search indexes are not supported"),
            std::string::npos);
  EXPECT_FALSE(group.value()->Close());
}

TEST_F(AgentClusterTest, ClusterAgentRegisteredLateTakesTheAgentsConfiguration) {
  fc_.Stop();
  Start(
      R"(, "clusterCapabilitiesVer": [1, 0], "clusterCapabilities": {"search": ["vectorSearch"]})");
  auto agent = Agent::New(Config("default").AgentConfig);
  ASSERT_TRUE(agent.ok()) << agent.error().Message();
  auto applied = [&] {
    auto current = agent.value()->CfgManager().CurrentConfig();
    return current && current->revID >= 0;
  };
  for (int i = 0; i < 2000 && !applied(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(applied());

  auto made = ClusterAgent::New(ClusterAgentConfig{});
  ASSERT_TRUE(made.ok());
  made.value()->RegisterWith(*agent.value());
  // No newer configuration follows; the one already applied must count.
  EXPECT_EQ(made.value()->SearchCapabilityStatus(SearchCapability::VectorSearch),
            CapabilityStatus::Supported);
  made.value()->UnregisterWith(*agent.value());
  EXPECT_FALSE(made.value()->Close());
  EXPECT_FALSE(agent.value()->Close());
}

TEST_F(AgentClusterTest, OpenBucketAfterCloseLeavesNoAgentRunning) {
  auto group = AgentGroup::New(Config(""));
  ASSERT_TRUE(group.ok()) << group.error().Message();
  EXPECT_FALSE(group.value()->Close());
  base::Error err = group.value()->OpenBucket("default");
  EXPECT_TRUE(base::Is(err, ErrConnectionShutDown)) << err.Message();
  EXPECT_EQ(group.value()->GetAgent("default"), nullptr);
}

TEST_F(AgentClusterTest, HTTPClientIsTheOneTheComponentSendsWith) {
  auto agent = Agent::New(Config("default").AgentConfig);
  ASSERT_TRUE(agent.ok()) << agent.error().Message();
  HTTPClient& cli = agent.value()->HTTPClient();
  EXPECT_EQ(&cli, &agent.value()->http_component().Client());
  EXPECT_EQ(&cli, &agent.value()->HTTPClient()) << "never a new client";
  ClientRequest req;
  req.URL = fc_.rest_url() + "/pools";
  auto resp = cli.Do(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp.value().StatusCode, 401) << "a bare request carries no credentials";
  resp.value().Body.reset();
  EXPECT_FALSE(agent.value()->Close());
}

TEST_F(AgentClusterTest, AGroupLeftOpenClosesOnDestruction) {
  auto group = AgentGroup::New(Config(""));
  ASSERT_TRUE(group.ok()) << group.error().Message();
  ASSERT_FALSE(group.value()->OpenBucket("default"));
  std::shared_ptr<Agent> agent = group.value()->GetAgent("default");
  group.value().reset();
  EXPECT_TRUE(base::Is(agent->Close(), ErrConnectionShutDown)) << "closed with the group";
}

TEST_F(AgentClusterTest, ClusterManagerSeedMustBeLoopback) {
  AgentGroupConfig cfg = Config("default");
  cfg.AgentConfig.SecurityConfig.NoTLSSeedNode = true;
  cfg.AgentConfig.SeedConfig.HTTPAddrs = {"localhost:8091"};
  auto group = AgentGroup::New(cfg);
  ASSERT_FALSE(group.ok());
  EXPECT_EQ(group.error().Message(), "seed address must be loopback: invalid argument");
}

class TokenAuth : public StaticAuth, public AuthProviderJWT {
 public:
  bool ContainsJWT() override { return true; }
  std::vector<AuthMechanism> DefaultAuthMechanisms(bool) override { return {"OAUTHBEARER"}; }
  base::Result<std::string> JWT(const AuthCredsRequest&) override { return std::string("t"); }
};

TEST(Agent, BearerReauthenticationGoesToTheConnections) {
  AgentConfig cfg;
  cfg.SecurityConfig.Auth = std::make_shared<TokenAuth>();
  auto agent = Agent::New(cfg);
  ASSERT_TRUE(agent.ok()) << agent.error().Message();
  EXPECT_FALSE(agent.value()->Reauthenticate({}));
  EXPECT_FALSE(agent.value()->Close());
  base::Error err = agent.value()->Reauthenticate({});
  EXPECT_TRUE(base::Is(err, ErrConnectionShutDown)) << err.Message();
}

// Records what the cluster-level agent hands on.
class Recorder : public RouteConfigWatcher {
 public:
  void OnNewRouteConfig(const RouteConfig& cfg) override {
    seen.emplace_back(cfg.revEpoch, cfg.revID);
  }
  std::vector<std::pair<int64_t, int64_t>> seen;
};

TEST(ClusterAgent, AppliesOnlyNewerConfigurations) {
  auto made = ClusterAgent::New(ClusterAgentConfig{});
  ASSERT_TRUE(made.ok());
  ClusterAgent& ca = *made.value();
  Recorder rec, stranger;
  ca.AddConfigWatcher(&rec);
  ca.RemoveConfigWatcher(&stranger);  // never added: changes nothing
  auto cfg = [](int64_t epoch, int64_t rev) {
    RouteConfig c;
    c.revEpoch = epoch;
    c.revID = rev;
    return c;
  };
  for (auto [epoch, rev] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 0}, {0, 1}, {1, 12}, {1, 12}, {0, 13}, {2, 2}, {0, -1}, {0, 1}}) {
    ca.OnNewRouteConfig(cfg(epoch, rev));
  }
  EXPECT_EQ(rec.seen,
            (std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {1, 12}, {2, 2}, {0, -1}, {0, 1}}));
  EXPECT_TRUE(ca.Labels().ClusterUUID.empty());
  EXPECT_EQ(ca.SearchCapabilityStatus(SearchCapability::VectorSearch),
            CapabilityStatus::Unsupported);
  EXPECT_FALSE(ca.Close());

  // Closed: its components hear of no configuration any more.
  RouteConfig with = cfg(3, 1);
  with.clusterCapabilitiesVer = {1, 0};
  with.clusterCapabilities = {{"search", {"vectorSearch"}}};
  ca.OnNewRouteConfig(with);
  EXPECT_EQ(rec.seen.back(), (std::pair<int64_t, int64_t>{3, 1}));
  EXPECT_EQ(ca.SearchCapabilityStatus(SearchCapability::VectorSearch),
            CapabilityStatus::Unsupported);
}

}  // namespace
}  // namespace hdcore
