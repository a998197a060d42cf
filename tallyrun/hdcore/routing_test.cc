#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/error.h"
#include "hdcore/capture_logger_testutil.h"
#include "hdcore/cluster_config.h"
#include "hdcore/config_snapshot.h"
#include "hdcore/errors.h"
#include "hdcore/ketama.h"
#include "hdcore/route_config.h"
#include "hdcore/vbucket_map.h"

namespace hdcore {
namespace {

CfgBucket MustParse(const std::string& doc, const std::string& host = "10.0.0.9") {
  auto parsed = ParseConfig(doc, host);
  EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
  return parsed.ok() ? *parsed : CfgBucket{};
}

std::vector<std::string> Addresses(const std::vector<RouteEndpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& ep : eps) out.push_back(ep.Address);
  return out;
}

using Strings = std::vector<std::string>;

// Two vbuckets over two nodes with one replica.
const char* kBucketDoc = R"({
  "rev": 7, "revEpoch": 2, "name": "travel", "uuid": "u1", "nodeLocator": "vbucket",
  "bucketCapabilities": ["collections", "xattr"],
  "vBucketServerMap": {"numReplicas": 1, "serverList": ["$HOST:11210", "10.0.0.2:11210"],
                       "vBucketMap": [[0, 1], [1, 0]]},
  "nodes": [{"hostname": "$HOST:8091"}, {"hostname": "10.0.0.2:8091"}],
  "nodesExt": [
    {"services": {"kv": 11210, "kvSSL": 11207, "mgmt": 8091, "mgmtSSL": 18091}, "thisNode": true,
     "serverGroup": "A", "nodeUUID": "n1"},
    {"hostname": "10.0.0.2", "services": {"kv": 11210, "mgmt": 8091, "dql": 8093},
     "serverGroup": "B"}
  ],
  "clusterCapabilitiesVer": [1, 0],
  "clusterCapabilities": {"n1ql": ["enhancedPreparedStatements"]},
  "clusterUUID": "c1", "clusterName": "prod-east", "prod": "server"
})";

TEST(ParseConfig, ReplacesHostBeforeDecoding) {
  CfgBucket b = MustParse(kBucketDoc, "10.0.0.1");
  EXPECT_EQ(b.VBucketServerMap.ServerList, (Strings{"10.0.0.1:11210", "10.0.0.2:11210"}));
  EXPECT_EQ(b.Nodes[0].Hostname, "10.0.0.1:8091");
  EXPECT_EQ(b.SourceHostname, "10.0.0.1");
  EXPECT_EQ(b.Rev, 7);
  EXPECT_EQ(b.RevEpoch, 2);
  ASSERT_TRUE(b.NodesExt.has_value());
  EXPECT_EQ(b.NodesExt->size(), 2u);

  // The source host of an IPv6 connection goes in with brackets.
  CfgBucket v6 = MustParse(kBucketDoc, "[::1]");
  EXPECT_EQ(v6.Nodes[0].Hostname, "[::1]:8091");
  CfgBucket raw_v6 = MustParse(kBucketDoc, "::1");
  EXPECT_EQ(raw_v6.Nodes[0].Hostname, "[::1]:8091");
}

TEST(ParseConfig, KeysMatchWithoutRegardToCase) {
  CfgBucket b = MustParse(R"({"REV": 5, "NodeLocator": "ketama", "rev": 6})");
  EXPECT_EQ(b.Rev, 6);  // the exact key wins
  EXPECT_EQ(b.NodeLocator, "ketama");
  EXPECT_FALSE(b.NodesExt.has_value());
  EXPECT_FALSE(MustParse(R"({"nodesExt": null})").NodesExt.has_value());
  ASSERT_TRUE(MustParse(R"({"nodesExt": []})").NodesExt.has_value());
}

TEST(ParseConfig, RefusesMalformedDocuments) {
  const char* bad[] = {
      "not json",
      R"({"rev": "7"})",
      R"({"rev": 1.5})",
      R"({"nodes": [{"uptime": 12}]})",  // uptime travels inside a string
      R"({"nodes": [{"uptime": "abc"}]})",
      R"({"nodesExt": [{"services": {"kv": 70000}}]})",
      R"({"vBucketServerMap": {"vBucketMap": [["0"]]}})",
      R"([1, 2])",
  };
  for (const char* doc : bad) {
    auto r = ParseConfig(doc, "h");
    EXPECT_FALSE(r.ok()) << doc;
  }
  CfgBucket ok = MustParse(R"({"nodes": [{"uptime": "1234", "ports": {"direct": 11210}}]})");
  EXPECT_EQ(ok.Nodes[0].Uptime, 1234);
  EXPECT_EQ(ok.Nodes[0].Ports["direct"], 11210);
}

TEST(HostHelpers, SplitAndBracket) {
  EXPECT_EQ(*HostFromHostPort("10.0.0.1:11210"), "10.0.0.1");
  EXPECT_EQ(*HostFromHostPort("[::1]:11210"), "[::1]");
  EXPECT_FALSE(HostFromHostPort("10.0.0.1").ok());
  EXPECT_FALSE(HostFromHostPort("::1:80").ok());
  EXPECT_EQ(HostnameFromURI("http://10.0.0.1:8091/pools"), "10.0.0.1");
  EXPECT_EQ(HostnameFromURI("https://[fe80::1]:18091"), "[fe80::1]");
  EXPECT_EQ(HostnameFromURI("http://10.0.0.1/pools"), "http://10.0.0.1/pools");
  EXPECT_EQ(HostnameFromURI("no url"), "no url");
  EXPECT_EQ(GetHostname("", "src"), "src");
  EXPECT_EQ(GetHostname("fe80::2", "src"), "[fe80::2]");
  EXPECT_EQ(GetHostname("h2", "src"), "h2");
}

TEST(BuildRouteConfig, EndpointsFromNodesExt) {
  CfgBucket b = MustParse(kBucketDoc, "10.0.0.1");
  auto cfg = BuildRouteConfig(b, false, "default", true, nullptr);
  EXPECT_TRUE(cfg->IsValid());
  EXPECT_EQ(cfg->bktType, BktTypeVbucket);
  EXPECT_EQ(cfg->revID, 7);
  EXPECT_EQ(cfg->revEpoch, 2);
  // The first node has no hostname: the source host stands in.
  EXPECT_EQ(Addresses(cfg->kvServerList.NonSSLEndpoints),
            (Strings{"halden://10.0.0.1:11210", "halden://10.0.0.2:11210"}));
  EXPECT_EQ(Addresses(cfg->kvServerList.SSLEndpoints), (Strings{"haldens://10.0.0.1:11207"}));
  EXPECT_EQ(Addresses(cfg->mgmtEpList.SSLEndpoints), (Strings{"https://10.0.0.1:18091"}));
  EXPECT_EQ(Addresses(cfg->dqlEpList.NonSSLEndpoints), (Strings{"http://10.0.0.2:8093"}));
  EXPECT_TRUE(cfg->dqlEpList.SSLEndpoints.empty());
  EXPECT_TRUE(cfg->ftsEpList.NonSSLEndpoints.empty());
  const RouteEndpoint& first = cfg->kvServerList.NonSSLEndpoints[0];
  EXPECT_EQ(first.ServerGroup, "A");
  EXPECT_EQ(first.NodeUUID, "n1");
  EXPECT_EQ(first.CanonicalAddress, "halden://10.0.0.1:11210");
  EXPECT_FALSE(first.IsSeedNode);
  ASSERT_TRUE(cfg->vbMap);
  EXPECT_EQ(cfg->vbMap->NumVbuckets(), 2);
  EXPECT_EQ(cfg->vbMap->NumReplicas(), 1);
  EXPECT_FALSE(cfg->ketamaMap);
  EXPECT_TRUE(cfg->ContainsBucketCapability("xattr"));
  EXPECT_FALSE(cfg->ContainsBucketCapability("XATTR"));
  EXPECT_TRUE(cfg->ContainsClusterCapability(1, "n1ql", "enhancedPreparedStatements"));
  EXPECT_FALSE(cfg->ContainsClusterCapability(2, "n1ql", "enhancedPreparedStatements"));
  EXPECT_FALSE(cfg->ContainsClusterCapability(1, "fts", "enhancedPreparedStatements"));
  EXPECT_EQ(cfg->clusterName, "prod-east");
  EXPECT_EQ(cfg->prod, "server");
}

TEST(BuildRouteConfig, Ipv6NodeHostnamesGetBrackets) {
  CfgBucket b = MustParse(R"({"nodesExt": [{"hostname": "fe80::5",
      "services": {"kv": 11210, "mgmt": 8091}}]})");
  auto cfg = BuildRouteConfig(b, false, "default", true, nullptr);
  EXPECT_EQ(Addresses(cfg->kvServerList.NonSSLEndpoints), (Strings{"halden://[fe80::5]:11210"}));
  EXPECT_EQ(Addresses(cfg->mgmtEpList.NonSSLEndpoints), (Strings{"http://[fe80::5]:8091"}));
  EXPECT_EQ(cfg->bktType, BktTypeNone);
  EXPECT_TRUE(cfg->IsValid());
  EXPECT_TRUE(cfg->IsGKVCPConfig());
}

TEST(BuildRouteConfig, KvNodesBeyondNodesList) {
  const std::string ext = R"("nodesExt": [
      {"hostname": "a", "services": {"kv": 1, "mgmt": 2}},
      {"hostname": "b", "services": {"kv": 1, "mgmt": 2, "kvSSL": 3}}])";
  {
    CaptureLogger log;
    CfgBucket bucket = MustParse(R"({"uuid": "u", "nodeLocator": "vbucket", "nodes": [{}],
        "vBucketServerMap": {"vBucketMap": [[0]]}, )" +
                                 ext + "}");
    auto cfg = BuildRouteConfig(bucket, false, "default", true, nullptr);
    EXPECT_EQ(Addresses(cfg->kvServerList.NonSSLEndpoints), (Strings{"halden://a:1"}));
    EXPECT_TRUE(cfg->kvServerList.SSLEndpoints.empty());
    EXPECT_EQ(Addresses(cfg->mgmtEpList.NonSSLEndpoints), (Strings{"http://a:2", "http://b:2"}));
    EXPECT_TRUE(log.Has(LogDebug, "KV node present in nodesext but not in nodes for halden://b:1"));
    EXPECT_TRUE(
        log.Has(LogDebug, "KV node present in nodesext but not in nodes for haldens://b:3"));
  }
  CfgBucket cluster = MustParse("{" + ext + "}");
  auto cfg = BuildRouteConfig(cluster, false, "default", true, nullptr);
  EXPECT_EQ(Addresses(cfg->kvServerList.NonSSLEndpoints),
            (Strings{"halden://a:1", "halden://b:1"}));
}

TEST(BuildRouteConfig, AlternateNetworks) {
  CfgBucket b = MustParse(R"({"nodesExt": [
      {"hostname": "in1", "services": {"kv": 11210, "mgmt": 8091},
       "alternateAddresses": {"external": {"hostname": "ex1", "ports": {"kv": 31210, "mgmt": 38091,
                                                                        "dql": 38093}}}},
      {"hostname": "in2", "services": {"kv": 11210, "mgmt": 8091}},
      {"hostname": "in3", "services": {"kv": 11210, "mgmt": 8091},
       "alternateAddresses": {"external": {"hostname": "ex3"}}}]})");
  CaptureLogger log;
  auto ext = BuildRouteConfig(b, false, "external", false, nullptr);
  EXPECT_EQ(Addresses(ext->kvServerList.NonSSLEndpoints),
            (Strings{"halden://ex1:31210", "halden://ex3:11210"}));
  const RouteEndpoint& dql = ext->dqlEpList.NonSSLEndpoints.at(0);
  EXPECT_EQ(dql.Address, "http://ex1:38093");
  // The default network has no query port: the canonical address says 0.
  EXPECT_EQ(dql.CanonicalAddress, "http://in1:0");
  EXPECT_EQ(ext->kvServerList.NonSSLEndpoints[0].CanonicalAddress, "halden://in1:11210");
  EXPECT_TRUE(log.Has(LogDebug, "Invalid config network type external"));
  log.Clear();
  BuildRouteConfig(b, false, "external", true, nullptr);
  EXPECT_FALSE(log.Contains("Invalid config network type"));
}

TEST(BuildRouteConfig, EmptyNodesExtAndOlderForm) {
  auto empty = BuildRouteConfig(MustParse(R"({"nodesExt": []})"), false, "default", true, nullptr);
  EXPECT_FALSE(empty->IsValid());
  EXPECT_TRUE(empty->mgmtEpList.NonSSLEndpoints.empty());

  CfgBucket old = MustParse(R"({"uuid": "u", "nodeLocator": "vbucket",
      "vBucketServerMap": {"serverList": ["$HOST:11210", "h2:11210"], "vBucketMap": [[0], [1]]},
      "nodes": [{"hostname": "$HOST:8091", "tweedApiBase": "http://h1:8092/b%2Buuid"},
                {"hostname": "h2:8091", "tweedApiBase": "http://h2:8092/b"}]})",
                            "h1");
  auto cfg = BuildRouteConfig(old, false, "default", true, nullptr);
  EXPECT_TRUE(cfg->IsValid());
  EXPECT_EQ(Addresses(cfg->kvServerList.NonSSLEndpoints), (Strings{"h1:11210", "h2:11210"}));
  EXPECT_EQ(Addresses(cfg->mgmtEpList.NonSSLEndpoints),
            (Strings{"http://h1:8091", "http://h2:8091"}));
  EXPECT_EQ(Addresses(cfg->capiEpList.NonSSLEndpoints),
            (Strings{"http://h1:8092/b", "http://h2:8092/b"}));

  CaptureLogger log;
  auto tls = BuildRouteConfig(old, true, "default", true, nullptr);
  EXPECT_FALSE(tls->IsValid());
  EXPECT_TRUE(tls->kvServerList.NonSSLEndpoints.empty());
  EXPECT_EQ(tls->revID, 0);
  EXPECT_TRUE(log.Has(LogError,
                      "Received config without nodesExt while SSL is enabled.  Generating invalid "
                      "config."));
}

TEST(BuildRouteConfig, OlderKetamaForm) {
  CaptureLogger log;
  CfgBucket b = MustParse(R"({"uuid": "u", "nodeLocator": "ketama",
      "nodes": [{"hostname": "h1:8091", "ports": {"direct": 11210}},
                {"hostname": "h2:8091"},
                {"hostname": "broken"}]})");
  auto cfg = BuildRouteConfig(b, false, "default", true, nullptr);
  EXPECT_EQ(cfg->bktType, BktTypeKetama);
  EXPECT_EQ(Addresses(cfg->kvServerList.NonSSLEndpoints), (Strings{"h1:11210", "h2:0"}));
  EXPECT_EQ(cfg->mgmtEpList.NonSSLEndpoints.size(), 3u);
  EXPECT_TRUE(log.Has(LogError, "Encountered invalid memcached host/port string. Ignoring node."));
  ASSERT_TRUE(cfg->ketamaMap);
  EXPECT_EQ(cfg->ketamaMap->entries().size(), 320u);
  EXPECT_TRUE(cfg->IsValid());
}

TEST(BuildRouteConfig, InvalidLocatorAndTelemetry) {
  CaptureLogger log;
  CfgBucket b = MustParse(R"({"uuid": "u", "nodeLocator": "VBUCKET",
      "nodesExt": [{"hostname": "h", "services": {"kv": 1, "mgmt": 8091, "mgmtSSL": 18091},
                    "appTelemetryPath": "/tel"},
                   {"hostname": "g", "services": {"kv": 1, "mgmt": 8091}}]})");
  auto cfg = BuildRouteConfig(b, false, "default", true, nullptr);
  EXPECT_EQ(cfg->bktType, BktTypeInvalid);
  EXPECT_FALSE(cfg->IsValid());
  EXPECT_TRUE(log.Has(LogDebug, "Invalid nodeLocator VBUCKET"));
  EXPECT_EQ(Addresses(cfg->appTelemetryEpList.NonSSLEndpoints), (Strings{"ws://h:8091/tel"}));
  EXPECT_EQ(Addresses(cfg->appTelemetryEpList.SSLEndpoints), (Strings{"wss://h:18091/tel"}));
  EXPECT_EQ(cfg->appTelemetryEpList.NonSSLEndpoints[0].CanonicalAddress, "ws://h:8091/tel");
}

TEST(BuildRouteConfig, TelemetryPathCannotLeaveTheNode) {
  CfgBucket b = MustParse(R"({"uuid": "u", "nodesExt": [
      {"hostname": "h", "services": {"kv": 1, "mgmt": 8091}, "appTelemetryPath": "@evil:80/tel"},
      {"hostname": "g", "services": {"kv": 1, "mgmt": 8091}, "appTelemetryPath": "/tel"}]})");
  auto cfg = BuildRouteConfig(b, false, "default", true, nullptr);
  EXPECT_EQ(Addresses(cfg->appTelemetryEpList.NonSSLEndpoints), (Strings{"ws://g:8091/tel"}));
}

TEST(BuildRouteConfig, SeedNodeOverride) {
  CfgBucket b = MustParse(R"({"nodesExt": [
      {"hostname": "node1.internal", "services": {"kv": 11210, "mgmt": 8091}, "thisNode": true},
      {"hostname": "node2.internal", "services": {"kv": 11210, "mgmt": 8091}}]})");
  LocalLoopbackAddress lb{"127.0.0.1", "node1.internal:8091"};
  auto cfg = BuildRouteConfig(b, false, "default", true, &lb);
  const auto& kv = cfg->kvServerList.NonSSLEndpoints;
  ASSERT_EQ(kv.size(), 2u);
  EXPECT_EQ(kv[0].Address, "halden://127.0.0.1:11210");
  EXPECT_EQ(kv[0].CanonicalAddress, "halden://127.0.0.1:11210");
  EXPECT_TRUE(kv[0].IsSeedNode);
  EXPECT_EQ(kv[1].Address, "halden://node2.internal:11210");
  EXPECT_FALSE(kv[1].IsSeedNode);
}

TEST(RouteConfig, IsNewerThan) {
  struct Case {
    int64_t old_epoch, old_rev, new_epoch, new_rev;
    bool newer;
  };
  const Case cases[] = {
      {0, 5, 0, 6, true}, {0, 5, 0, 5, false}, {0, 5, 0, 4, false},  {0, 5, 0, 0, true},
      {1, 5, 2, 1, true}, {2, 1, 1, 9, false}, {-1, -1, 0, 1, true},
  };
  for (const auto& c : cases) {
    RouteConfig old_cfg, new_cfg;
    old_cfg.revEpoch = c.old_epoch;
    old_cfg.revID = c.old_rev;
    new_cfg.revEpoch = c.new_epoch;
    new_cfg.revID = c.new_rev;
    EXPECT_EQ(new_cfg.IsNewerThan(old_cfg), c.newer)
        << c.old_epoch << "/" << c.old_rev << " -> " << c.new_epoch << "/" << c.new_rev;
  }
}

TEST(RouteConfig, DebugString) {
  CfgBucket b = MustParse(kBucketDoc, "10.0.0.1");
  auto cfg = BuildRouteConfig(b, false, "default", true, nullptr);
  const std::string text = cfg->DebugString();
  EXPECT_EQ(text.rfind("Revision ID: 7\nRevision Epoch: 2\nBucket: travel\nCapi Eps:\n  TLS:\n"
                       "  Non-TLS:\nMgmt Eps:\n  TLS:\n  - https://10.0.0.1:18091 seed: false\n"
                       "  Non-TLS:\n  - http://10.0.0.1:8091 seed: false\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("VBMap:\n{entries:[[0 1] [1 0]] numReplicas:1}\nKetamaMap: not-used\n"
                      "Prod:\nserver\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("halden://"), std::string::npos);  // KV lists are not printed
}

TEST(VbucketMap, RoutesKeysByCrc32) {
  VbucketMap map(std::vector<std::vector<int>>(1024, {0}), 0);
  EXPECT_EQ(map.VbucketByKey("abc"), 292);
  EXPECT_EQ(map.VbucketByKey("foo"), 115);
  EXPECT_EQ(map.VbucketByKey(""), 0);
  EXPECT_TRUE(map.IsValid());
  EXPECT_FALSE(VbucketMap({}, 0).IsValid());
  EXPECT_FALSE(VbucketMap({{}}, 0).IsValid());
  // An empty map routes nowhere rather than dividing by zero.
  VbucketMap empty({}, 0);
  EXPECT_TRUE(base::Is(empty.NodeByKey("abc", 0).error(), ErrInvalidVBucket));
}

TEST(VbucketMap, NodeLookups) {
  VbucketMap map({{0, 1}, {1, -1}, {-1, 0}, {2, 0}}, 1);
  EXPECT_EQ(*map.NodeByVbucket(0, 1), 1);
  EXPECT_EQ(*map.NodeByVbucket(1, 1), -1);
  EXPECT_TRUE(base::Is(map.NodeByVbucket(0, 2).error(), ErrInvalidServerIndex));
  EXPECT_TRUE(base::Is(map.NodeByVbucket(4, 0).error(), ErrInvalidVBucket));

  auto active = map.VbucketsByServer(0);
  ASSERT_TRUE(active.ok());
  EXPECT_EQ(*active, (std::vector<std::vector<uint16_t>>{{0}, {1}, {3}}));
  auto replicas = map.VbucketsByServer(1);
  ASSERT_TRUE(replicas.ok());
  EXPECT_EQ(*replicas, (std::vector<std::vector<uint16_t>>{{2, 3}, {0}}));
  EXPECT_TRUE(base::Is(map.VbucketsByServer(-1).error(), ErrInvalidServerIndex));
  // Server 1 holds no replica in this map shape, so a gap stays empty.
  VbucketMap gap({{0, 2}, {0, 2}}, 1);
  EXPECT_EQ(*gap.VbucketsByServer(1), (std::vector<std::vector<uint16_t>>{{}, {}, {0, 1}}));

  EXPECT_EQ(*map.VbucketsOnServer(2), (std::vector<uint16_t>{3}));
  EXPECT_TRUE(base::Is(map.VbucketsOnServer(-1).error(), ErrInvalidServerIndex));
  EXPECT_TRUE(base::Is(map.VbucketsOnServer(3).error(), ErrInvalidServerIndex));
  EXPECT_TRUE(base::Is(gap.VbucketsOnServer(2).error(), ErrInvalidServerIndex));
}

std::vector<RouteEndpoint> Endpoints(const Strings& addrs) {
  std::vector<RouteEndpoint> eps;
  for (const auto& a : addrs) eps.push_back(RouteEndpoint{a});
  return eps;
}

TEST(Ketama, RingShapeAndLookups) {
  EXPECT_EQ(KetamaContinuum::KetamaHash("abc"), 0x98500190u);
  KetamaContinuum ring(Endpoints({"halden://10.0.0.2:11210", "halden://10.0.0.1:11210"}));
  const auto& pts = ring.entries();
  ASSERT_EQ(pts.size(), 320u);
  EXPECT_TRUE(
      std::is_sorted(pts.begin(), pts.end(), [](auto& a, auto& b) { return a.point < b.point; }));
  std::set<uint32_t> servers;
  for (const auto& p : pts) servers.insert(p.index);
  EXPECT_EQ(servers, (std::set<uint32_t>{0, 1}));

  EXPECT_EQ(*ring.NodeByHash(0), static_cast<int>(pts.front().index));
  EXPECT_EQ(*ring.NodeByHash(pts.back().point + 1 == 0 ? 0 : pts.back().point + 1),
            static_cast<int>(pts.front().index));
  EXPECT_EQ(*ring.NodeByHash(0xffffffff), static_cast<int>(pts.front().index));
  // A hash equal to a point maps to that point; just above it to the next.
  EXPECT_EQ(*ring.NodeByHash(pts[10].point), static_cast<int>(pts[10].index));
  EXPECT_EQ(*ring.NodeByHash(pts[10].point + 1), static_cast<int>(pts[11].index));

  KetamaContinuum same(Endpoints({"halden://10.0.0.1:11210", "halden://10.0.0.2:11210"}));
  ASSERT_EQ(same.entries().size(), pts.size());
  for (size_t i = 0; i < pts.size(); ++i) {
    EXPECT_EQ(same.entries()[i].point, pts[i].point);
  }
  for (const char* key : {"abc", "foo", "", "user::1"}) {
    EXPECT_EQ(*same.NodeByKey(key), *ring.NodeByKey(key)) << key;
  }
}

TEST(Ketama, EmptyRing) {
  CaptureLogger log;
  KetamaContinuum ring(std::vector<RouteEndpoint>{});
  EXPECT_FALSE(ring.IsValid());
  auto r = ring.NodeByKey("abc");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrClientInternal));
  EXPECT_TRUE(log.Has(LogError, "0-length ketama map!  Mapping to node 0."));
}

class FakeState : public KvMuxStateView {
 public:
  FakeState(std::shared_ptr<const RouteConfig> cfg, Strings groups)
      : cfg_(std::move(cfg)), groups_(std::move(groups)) {}
  const RouteConfig& RouteCfg() const override { return *cfg_; }
  size_t NumPipelines() const override { return groups_.size(); }
  std::string PipelineServerGroup(size_t i) const override { return groups_[i]; }

 private:
  std::shared_ptr<const RouteConfig> cfg_;
  Strings groups_;
};

TEST(ConfigSnapshot, VbucketBucket) {
  auto cfg = std::make_shared<RouteConfig>();
  cfg->revID = 12;
  cfg->uuid = "u";
  cfg->vbMap = std::make_shared<VbucketMap>(std::vector<std::vector<int>>(1024, {0, 1}), 1);
  ConfigSnapshot split(std::make_shared<FakeState>(cfg, Strings{"A", "B"}));
  EXPECT_EQ(split.RevID(), 12);
  EXPECT_EQ(split.BucketUUID(), "u");
  EXPECT_EQ(split.NumServers(), 2);
  EXPECT_EQ(*split.NumVbuckets(), 1024);
  EXPECT_EQ(*split.NumReplicas(), 1);
  EXPECT_EQ(*split.KeyToVbucket("abc"), 292);
  EXPECT_EQ(*split.KeyToServer("abc", 1), 1);
  EXPECT_EQ(*split.VbucketToServer(3, 0), 0);
  EXPECT_EQ(split.VbucketsOnServer(0)->size(), 1024u);
  using Groups = std::map<std::string, std::vector<int>>;
  EXPECT_EQ(*split.KeyToServersByServerGroup("abc"), (Groups{{"A", {0}}, {"B", {1}}}));
  ConfigSnapshot together(std::make_shared<FakeState>(cfg, Strings{"A", "A"}));
  EXPECT_EQ(*together.KeyToServersByServerGroup("abc"), (Groups{{"A", {0, 1}}}));

  // A copy without a server has no group; the pipeline list is not indexed.
  auto holes = std::make_shared<RouteConfig>();
  holes->vbMap = std::make_shared<VbucketMap>(std::vector<std::vector<int>>(4, {0, -1}), 1);
  ConfigSnapshot gaps(std::make_shared<FakeState>(holes, Strings{"A"}));
  EXPECT_EQ(*gaps.KeyToServersByServerGroup("abc"), (Groups{{"A", {0}}}));
}

TEST(ConfigSnapshot, KetamaBucket) {
  auto cfg = std::make_shared<RouteConfig>();
  cfg->ketamaMap = std::make_shared<KetamaContinuum>(Endpoints({"a:1", "b:1"}));
  ConfigSnapshot snap(std::make_shared<FakeState>(cfg, Strings{"", ""}));
  EXPECT_EQ(*snap.KeyToServer("abc", 0), *snap.KeyToServer("abc", 5));
  EXPECT_TRUE(base::Is(snap.KeyToVbucket("abc").error(), ErrUnsupportedOperation));
  EXPECT_TRUE(base::Is(snap.NumVbuckets().error(), ErrUnsupportedOperation));
  EXPECT_TRUE(base::Is(snap.NumReplicas().error(), ErrUnsupportedOperation));
  EXPECT_TRUE(base::Is(snap.VbucketToServer(0, 0).error(), ErrUnsupportedOperation));
  EXPECT_TRUE(base::Is(snap.VbucketsOnServer(0).error(), ErrUnsupportedOperation));
  EXPECT_TRUE(base::Is(snap.KeyToServersByServerGroup("abc").error(), ErrUnsupportedOperation));

  auto none = std::make_shared<RouteConfig>();
  ConfigSnapshot empty(std::make_shared<FakeState>(none, Strings{}));
  EXPECT_TRUE(base::Is(empty.KeyToServer("abc", 0).error(), ErrClientInternal));
  EXPECT_EQ(empty.NumServers(), 0);
}

}  // namespace
}  // namespace hdcore
