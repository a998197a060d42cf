#include "toolkit/rest_cluster_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/io.h"
#include "toolkit/rest_errors.h"

namespace toolkit::rest {
namespace {

using namespace std::chrono_literals;

base::slog::Logger Quiet() {
  return base::slog::Logger(base::slog::NewJSONHandler(base::Discard(), {}));
}

TEST(ClusterConfigJSON, DecodesNodesPortsAndExternalAddresses) {
  base::Result<ClusterConfig> cfg = UnmarshalClusterConfig(R"({
    "rev": 42, "ignored": {"x": 1},
    "nodesExt": [
      {"hostname": "10.0.0.1", "thisNode": false,
       "services": {"mgmt": 8091, "mgmtSSL": 18091, "kv": 11210, "dql": 8093, "capi": 8092},
       "alternateAddresses": {"external": {"hostname": "ext1", "ports": {"mgmt": 9091}}}},
      {"services": {"fts": 8094, "backupAPI": 8097, "backupAPIHTTPS": 18097}, "thisNode": true},
      {"hostname": "10.0.0.3", "alternateAddresses": {"external": {"hostname": "ext3"}}}
    ]})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->Revision, 42);
  ASSERT_EQ(cfg->Nodes.size(), 3u);
  const Node& n0 = cfg->Nodes[0];
  EXPECT_EQ(n0.Services.Management, 8091);
  EXPECT_EQ(n0.Services.CAPI, 8092);
  EXPECT_EQ(n0.GetQualifiedHostname(kServiceManagement, false, false), "http://10.0.0.1:8091");
  EXPECT_EQ(n0.GetQualifiedHostname(kServiceManagement, true, false), "https://10.0.0.1:18091");
  EXPECT_EQ(n0.GetQualifiedHostname(kServiceManagement, false, true), "http://ext1:9091");
  EXPECT_EQ(n0.GetQualifiedHostname(kServiceQuery, false, true), "");
  // "Views" is served by the management port of data nodes only.
  EXPECT_EQ(n0.GetQualifiedHostname(kServiceViews, false, false), "http://10.0.0.1:8091");
  EXPECT_EQ(n0.GetQualifiedHostname(kServiceViews, true, false), "");  // no kvSSL
  const Node& n1 = cfg->Nodes[1];
  EXPECT_TRUE(n1.BootstrapNode);
  EXPECT_EQ(n1.Hostname, "");
  EXPECT_EQ(n1.GetQualifiedHostname(kServiceSearch, false, false), "");  // no host name
  EXPECT_EQ(n1.Services.GetPort(kServiceBackup, true), 18097);
  // An external record without ports offers nothing externally.
  EXPECT_EQ(cfg->Nodes[2].GetPort(kServiceManagement, false, true), 0);
  EXPECT_EQ(cfg->Nodes[2].GetHostname(true), "ext3");
  EXPECT_EQ(cfg->BootstrapNode(), &cfg->Nodes[1]);

  ClusterConfig one = *cfg;
  one.FilterOtherNodes();
  ASSERT_EQ(one.Nodes.size(), 1u);
  EXPECT_EQ(one.Nodes[0].Services.FullText, 8094);
  ClusterConfig none;
  none.FilterOtherNodes();
  EXPECT_TRUE(none.Nodes.empty());
  EXPECT_EQ(none.BootstrapNode(), nullptr);
}

TEST(ClusterConfigJSON, EveryServiceHasItsPorts) {
  Services s{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  struct Case {
    std::string_view service;
    uint16_t plain, secure;
  } cases[] = {{kServiceAnalytics, 15, 16}, {kServiceBackup, 17, 18},  {kServiceData, 3, 4},
               {kServiceEventing, 13, 14},  {kServiceIndexing, 9, 10}, {kServiceManagement, 5, 6},
               {kServiceQuery, 11, 12},     {kServiceSearch, 7, 8},    {kServiceViews, 5, 6}};
  for (const Case& c : cases) {
    EXPECT_EQ(s.GetPort(c.service, false), c.plain) << c.service;
    EXPECT_EQ(s.GetPort(c.service, true), c.secure) << c.service;
  }
  EXPECT_DEATH(s.GetPort("Telepathy", false), "unknown service 'Telepathy'");
}

TEST(ClusterConfigJSON, BadBodiesAreErrors) {
  for (const char* body :
       {"", "[]", "{\"rev\": \"x\"}", "{\"nodesExt\": [{\"services\": {\"kv\": 70000}}]}",
        "{\"nodesExt\": {}}", "{\"nodesExt\": [{\"hostname\": 5}]}"}) {
    base::Result<ClusterConfig> cfg = UnmarshalClusterConfig(body);
    ASSERT_FALSE(cfg.ok()) << body;
    EXPECT_EQ(cfg.error().Message().rfind("failed to unmarshal response: ", 0), 0u)
        << cfg.error().Message();
  }
}

ClusterConfig Rev(int64_t rev) {
  ClusterConfig c;
  c.Revision = rev;
  c.Nodes.push_back(Node{.Hostname = "h" + std::to_string(rev)});
  return c;
}

TEST(ClusterConfigManager, RefusesOlderRevisionsAndHandsOutCopies) {
  ClusterConfigManager m(Quiet());
  EXPECT_FALSE(m.GetClusterConfig());
  EXPECT_FALSE(m.Update(Rev(5)));
  base::Error old = m.Update(Rev(4));
  ASSERT_NE(base::As<OldClusterConfigError>(old), nullptr);
  EXPECT_EQ(old.Message(), "cluster config revision 4 is older than the current revision 5");
  std::optional<ClusterConfig> copy = m.GetClusterConfig();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Nodes[0].Hostname, "h5");
  copy->Nodes[0].Hostname = "changed";
  EXPECT_EQ(m.GetClusterConfig()->Nodes[0].Hostname, "h5");
  ClusterConfig same = Rev(5);
  same.Nodes[0].Hostname = "renewed";
  EXPECT_FALSE(m.Update(same));  // an equal revision is taken
  EXPECT_EQ(m.GetClusterConfig()->Nodes[0].Hostname, "renewed");
  EXPECT_EQ(m.maxAge(), 15s);
}

TEST(ClusterConfigManager, WaitUntilUpdatedEndsWithTheNextOfferOrTheContext) {
  ClusterConfigManager m(Quiet());
  ASSERT_FALSE(m.Update(Rev(1)));

  const base::Error why = base::New("caller gave up");
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  std::thread canceller([&cancel = cancel, &why] {
    std::this_thread::sleep_for(10ms);
    cancel(why);
  });
  EXPECT_EQ(m.WaitUntilUpdated(ctx), why);
  canceller.join();

  // Even a refused offer ends the wait.
  std::atomic<bool> woken{false};
  std::thread offerer([&m, &woken] {
    while (!woken) {
      m.Update(Rev(0));
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_FALSE(m.WaitUntilUpdated(base::Context::Background()));
  woken = true;
  offerer.join();
}

TEST(ClusterConfigManager, WaitUntilExpiredWakesForARefreshRequestOrTheContext) {
  setenv("HD_REST_CC_MAX_AGE", "1h", 1);
  ClusterConfigManager m(Quiet());
  unsetenv("HD_REST_CC_MAX_AGE");
  EXPECT_EQ(m.maxAge(), 1h);
  ASSERT_FALSE(m.Update(Rev(1)));

  // A waiter for a newer configuration wakes the expiry wait at once.
  std::thread poller([&m] {
    m.WaitUntilExpired(base::Context::Background());
    m.Update(Rev(2));
  });
  EXPECT_FALSE(m.WaitUntilUpdated(base::Context::Background()));
  poller.join();
  EXPECT_EQ(m.GetClusterConfig()->Revision, 2);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  m.WaitUntilExpired(ctx);  // returns: the context has ended

  setenv("HD_REST_CC_MAX_AGE", "1ms", 1);
  ClusterConfigManager quick(Quiet());
  unsetenv("HD_REST_CC_MAX_AGE");
  quick.WaitUntilExpired(base::Context::Background());  // returns: the age passed
}

}  // namespace
}  // namespace toolkit::rest
