#include "hdcore/config_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "hdcore/capture_logger_testutil.h"
#include "hdcore/errors.h"
#include "hdcore/memd/wire.h"

namespace hdcore {
namespace {

// A bucket document over `nodes` (host names), `num_vb` vbuckets.
std::string BucketDoc(int64_t epoch, int64_t rev, int num_vb = 4, const std::string& name = "b",
                      std::vector<std::string> nodes = {"10.0.0.1", "10.0.0.2"},
                      bool external = false) {
  std::string ext;
  std::string plain_nodes;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) {
      ext += ",";
      plain_nodes += ",";
    }
    ext += R"({"hostname": ")" + nodes[i] +
           R"(", "services": {"kv": 11210, "mgmt": 8091, "kvSSL": 11207, "mgmtSSL": 18091})";
    if (external) {
      ext += R"(, "alternateAddresses": {"external": {"hostname": "ext-)" + nodes[i] + R"("}})";
    }
    if (i == 0) ext += R"(, "thisNode": true)";
    ext += "}";
    plain_nodes += "{}";
  }
  std::string map;
  for (int i = 0; i < num_vb; ++i) map += (i ? ",[" : "[") + std::to_string(i % nodes.size()) + "]";
  return R"({"revEpoch": )" + std::to_string(epoch) + R"(, "rev": )" + std::to_string(rev) +
         R"(, "name": ")" + name + R"(", "uuid": "u", "nodeLocator": "vbucket",
         "vBucketServerMap": {"vBucketMap": [)" +
         map + R"(]}, "nodes": [)" + plain_nodes + R"(], "nodesExt": [)" + ext + "]}";
}

CfgBucket Doc(const std::string& text) {
  auto parsed = ParseConfig(text, "10.0.0.1");
  EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
  return parsed.ok() ? *parsed : CfgBucket{};
}

class RecordingWatcher : public RouteConfigWatcher {
 public:
  RecordingWatcher(ConfigManagementComponent* mgr, std::vector<std::string>* order,
                   std::string name)
      : mgr_(mgr), order_(order), name_(std::move(name)) {}
  void OnNewRouteConfig(const RouteConfig& cfg) override {
    // Calling back into the manager must not deadlock.
    seen_rev = mgr_->CurrentRev().first;
    order_->push_back(name_ + ":" + std::to_string(cfg.revID));
  }
  int64_t seen_rev = 0;

 private:
  ConfigManagementComponent* mgr_;
  std::vector<std::string>* order_;
  std::string name_;
};

ConfigManagementComponent::Options Defaults() {
  ConfigManagementComponent::Options o;
  o.NetworkType = "default";
  return o;
}

TEST(ConfigManager, AcceptsByEpochAndRevision) {
  CaptureLogger log;
  ConfigManagementComponent mgr(Defaults());
  std::vector<std::string> order;
  RecordingWatcher a(&mgr, &order, "a"), b(&mgr, &order, "b");
  mgr.AddConfigWatcher(&a);
  mgr.AddConfigWatcher(&b);
  EXPECT_EQ(mgr.CurrentRev(), (std::pair<int64_t, int64_t>{-1, 0}));

  EXPECT_FALSE(mgr.onNewConfig(Doc(R"({"uuid": "u", "nodeLocator": "vbucket", "nodesExt": []})")));
  EXPECT_TRUE(log.Has(LogDebug, "Routing data is not valid, skipping update: \nRevision ID: 0"));

  EXPECT_TRUE(mgr.onNewConfig(Doc(BucketDoc(0, 0))));  // the first valid one, even revision 0
  EXPECT_EQ(a.seen_rev, 0);
  EXPECT_TRUE(mgr.onNewConfig(Doc(BucketDoc(0, 5))));
  EXPECT_FALSE(mgr.onNewConfig(Doc(BucketDoc(0, 5))));
  EXPECT_FALSE(mgr.onNewConfig(Doc(BucketDoc(0, 4))));
  EXPECT_TRUE(mgr.onNewConfig(Doc(BucketDoc(0, 0))));  // unversioned data always switches
  EXPECT_TRUE(mgr.onNewConfig(Doc(BucketDoc(1, 1))));
  EXPECT_FALSE(mgr.onNewConfig(Doc(BucketDoc(0, 9))));
  EXPECT_EQ(mgr.CurrentRev(), (std::pair<int64_t, int64_t>{1, 1}));
  EXPECT_EQ(order,
            (std::vector<std::string>{"a:0", "b:0", "a:5", "b:5", "a:0", "b:0", "a:1", "b:1"}));
  EXPECT_TRUE(log.Has(LogDebug, "New Routing Data:\nRevision ID: 1"));

  // A different vbucket count of the same bucket is refused even when newer.
  log.Clear();
  EXPECT_FALSE(mgr.onNewConfig(Doc(BucketDoc(1, 9, 8))));
  EXPECT_TRUE(log.Has(
      LogError, "Received a configuration with a different number of vbuckets b-b.  Ignoring."));

  mgr.RemoveConfigWatcher(&a);
  mgr.RemoveConfigWatcher(&a);  // absent: nothing happens
  EXPECT_EQ(mgr.Watchers(), (std::vector<RouteConfigWatcher*>{&b}));

  // After a reset any valid configuration is acceptable again.
  mgr.ResetConfig();
  EXPECT_EQ(mgr.CurrentRev().first, -1);
  EXPECT_TRUE(mgr.onNewConfig(Doc(BucketDoc(0, 1))));
}

TEST(ConfigManager, BucketTypeChangeIsAccepted) {
  ConfigManagementComponent mgr(Defaults());
  const std::string cluster = R"({"rev": 10, "nodesExt": [{"hostname": "10.0.0.1",
      "services": {"kv": 11210, "mgmt": 8091}}]})";
  EXPECT_TRUE(mgr.onNewConfig(Doc(cluster)));
  EXPECT_TRUE(mgr.CurrentConfig()->IsGKVCPConfig());
  EXPECT_TRUE(mgr.onNewConfig(Doc(BucketDoc(0, 3))));  // older revision, but now a bucket
  EXPECT_EQ(mgr.CurrentRev().first, 3);
}

TEST(ConfigManager, ChoosesNetworkOnFirstConfig) {
  struct Case {
    std::string seed;
    bool external_valid;
    std::string want;
  };
  const Case cases[] = {
      {"10.0.0.1:11210", true, "default"},
      {"10.9.9.9:11210", true, "external"},
      {"10.9.9.9:11210", false, "default"},
  };
  for (const auto& c : cases) {
    ConfigManagementComponent::Options o;
    o.NetworkType = "auto";
    RouteEndpoint seed;
    seed.Address = c.seed;
    seed.IsSeedNode = true;
    o.SrcServers = {seed};
    ConfigManagementComponent mgr(o);
    std::string doc = BucketDoc(0, 1, 4, "b", {"10.0.0.1", "10.0.0.2"}, true);
    if (!c.external_valid) doc = BucketDoc(0, 1, 4, "b", {"10.0.0.1", "10.0.0.2"}, false);
    EXPECT_TRUE(mgr.onNewConfig(Doc(doc))) << c.seed;
    EXPECT_EQ(mgr.NetworkType(), c.want) << c.seed;
    const auto& kv = mgr.CurrentConfig()->kvServerList.NonSSLEndpoints;
    ASSERT_FALSE(kv.empty());
    EXPECT_EQ(kv[0].Address.find("ext-") != std::string::npos, c.want == "external");
  }
}

TEST(ConfigManager, SeedNodeOverride) {
  CaptureLogger log;
  ConfigManagementComponent::Options o = Defaults();
  o.SeedNodeAddr = "127.0.0.1";
  ConfigManagementComponent mgr(o);
  EXPECT_FALSE(mgr.onNewConfig(Doc(R"({"rev": 1, "nodesExt": [{"hostname": "a",
      "services": {"kv": 11210, "mgmt": 8091}}]})")));
  EXPECT_TRUE(log.Has(LogWarn, "Ignoring config, nodesExt entry contained no thisNode node"));
  EXPECT_TRUE(mgr.onNewConfig(Doc(BucketDoc(0, 2, 4, "b", {"node1", "node2"}))));
  const auto& kv = mgr.CurrentConfig()->kvServerList.NonSSLEndpoints;
  EXPECT_EQ(kv[0].Address, "halden://127.0.0.1:11210");
  EXPECT_TRUE(kv[0].IsSeedNode);
  EXPECT_EQ(kv[1].Address, "halden://node2:11210");
}

class FakePipeline : public ConfigPipeline {
 public:
  FakePipeline(std::string addr, bool known_version) : addr_(std::move(addr)), kv_(known_version) {}
  std::string Address() const override { return addr_; }
  bool SupportsFeature(memd::HelloFeature f) const override {
    return f == memd::FeatureClusterMapKnownVersion && kv_;
  }
  // Fetches go through FakeFetcher, which never sends.
  base::Error SendRequest(const std::shared_ptr<MemdQRequest>&) override {
    return ErrUnsupportedOperation;
  }
  std::vector<ClientError> ClientErrors() const override { return {}; }

 private:
  std::string addr_;
  bool kv_;
};

class FakeSnapshot : public ConfigPipelineSnapshot {
 public:
  std::vector<std::unique_ptr<FakePipeline>> pipelines;
  size_t NumPipelines() const override { return pipelines.size(); }
  void Iterate(size_t offset, const std::function<bool(ConfigPipeline&)>& fn) const override {
    for (size_t i = 1; i <= pipelines.size(); ++i) {
      if (fn(*pipelines[(offset + i) % pipelines.size()])) return;
    }
  }
};

// Answers with a fixed document; optionally holds each fetch until released.
class FakeFetcher : public KvcpConfigFetcher {
 public:
  base::Result<std::string> GetClusterConfig(ConfigPipeline&, int64_t rev_id, int64_t rev_epoch,
                                             const base::Context& cancel) override {
    const uint64_t waker = cancel.OnDone([this] {
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    calls.emplace_back(rev_id, rev_epoch);
    cv.notify_all();
    cv.wait(lock, [&] { return !hold || cancel.Done(); });
    lock.unlock();
    cancel.RemoveOnDone(waker);
    if (cancel.Done()) return cancel.Err();
    std::lock_guard<std::mutex> relock(mu);
    return doc;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    hold = false;
    cv.notify_all();
  }
  size_t WaitCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return calls.size() >= n; });
    return calls.size();
  }

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool hold = false;
  std::string doc;
  std::vector<std::pair<int64_t, int64_t>> calls;
};

std::string Brief(int64_t epoch, int64_t rev) {
  uint8_t b[16];
  memd::StoreBE64(b, static_cast<uint64_t>(epoch));
  memd::StoreBE64(b + 8, static_cast<uint64_t>(rev));
  return std::string(reinterpret_cast<char*>(b), 16);
}

TEST(ConfigManager, BriefNotifications) {
  CaptureLogger log;
  ConfigManagementComponent mgr(Defaults());
  FakeSnapshot snap;
  snap.pipelines.push_back(std::make_unique<FakePipeline>("10.0.0.1:11210", true));
  snap.pipelines.push_back(std::make_unique<FakePipeline>("10.0.0.2:11210", false));
  // Without a fetcher notices are dropped silently.
  mgr.OnNewConfigChangeNotifBrief(snap, Brief(0, 9));
  EXPECT_TRUE(log.Lines().empty());

  FakeFetcher fetcher;
  fetcher.doc = BucketDoc(0, 6);
  mgr.SetConfigFetcher(&fetcher);
  ASSERT_TRUE(mgr.onNewConfig(Doc(BucketDoc(1, 5))));
  mgr.OnNewConfigChangeNotifBrief(snap, Brief(0, 9).substr(1));
  EXPECT_TRUE(log.Has(LogWarn, "Invalid clustermap notification brief data size"));
  mgr.OnNewConfigChangeNotifBrief(snap, Brief(0, 9));
  EXPECT_TRUE(log.Has(LogDebug,
                      "Ignoring configuration notification as it has an older revision "
                      "epoch. Old: 1, new: 0"));
  mgr.OnNewConfigChangeNotifBrief(snap, Brief(1, 5));
  EXPECT_TRUE(log.Has(LogDebug,
                      "Ignoring configuration notification with identical revision "
                      "number - 5"));
  mgr.OnNewConfigChangeNotifBrief(snap, Brief(1, 4));
  EXPECT_TRUE(log.Has(LogDebug,
                      "Ignoring new configuration notification as it has an older "
                      "revision id. Old: 5, new: 4"));
  EXPECT_TRUE(fetcher.calls.empty());

  // A newer notice fetches with the revision we know, from a pipeline that
  // can carry it.
  fetcher.doc = BucketDoc(1, 7);
  mgr.OnNewConfigChangeNotifBrief(snap, Brief(1, 7));
  ASSERT_EQ(fetcher.calls.size(), 1u);
  EXPECT_EQ(fetcher.calls[0], (std::pair<int64_t, int64_t>{5, 1}));
  EXPECT_EQ(mgr.CurrentRev(), (std::pair<int64_t, int64_t>{7, 1}));
  EXPECT_TRUE(log.Has(LogDebug, "CfgManager: Got Block: "));
}

TEST(ConfigManager, ConcurrentFetchesCoalesce) {
  ConfigManagementComponent mgr(Defaults());
  FakeSnapshot snap;
  snap.pipelines.push_back(std::make_unique<FakePipeline>("10.0.0.1:11210", true));
  FakeFetcher fetcher;
  fetcher.doc = BucketDoc(0, 8);
  fetcher.hold = true;
  mgr.SetConfigFetcher(&fetcher);
  ASSERT_TRUE(mgr.onNewConfig(Doc(BucketDoc(0, 5))));

  std::thread first([&] { mgr.OnNewConfigChangeNotifBrief(snap, Brief(0, 8)); });
  fetcher.WaitCalls(1);
  // A refresh while a fetch runs returns at once.
  mgr.RefreshConfig(snap);
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    mgr.OnNewConfigChangeNotifBrief(snap, Brief(0, 8));
    second_done = true;
  });
  fetcher.Release();
  first.join();
  second.join();
  EXPECT_TRUE(second_done);
  // The second notice waited for the first fetch, saw revision 8 and stopped.
  EXPECT_EQ(fetcher.calls.size(), 1u);
  EXPECT_EQ(mgr.CurrentRev().first, 8);
}

TEST(ConfigManager, RefreshWithoutFetcherAndClose) {
  CaptureLogger log;
  ConfigManagementComponent mgr(Defaults());
  FakeSnapshot snap;
  snap.pipelines.push_back(std::make_unique<FakePipeline>("10.0.0.1:11210", true));
  mgr.RefreshConfig(snap);
  EXPECT_TRUE(log.Has(LogDebug,
                      "CfgManager: Cannot fetch config as the configFetcher is unset, "
                      "likely because the agent is in clustermgr mode"));

  FakeFetcher fetcher;
  fetcher.hold = true;
  fetcher.doc = BucketDoc(0, 1);
  mgr.SetConfigFetcher(&fetcher);
  std::thread t([&] { mgr.RefreshConfig(snap); });
  fetcher.WaitCalls(1);
  mgr.Close();  // cancels the fetch in flight
  t.join();
  EXPECT_TRUE(log.Has(LogDebug, "CfgManager: Failed to fetch config: context canceled"));
  EXPECT_TRUE(mgr.onNewConfig(Doc(BucketDoc(0, 1))));
}

// Holds each announcement until released; may unregister itself.
class HoldingWatcher : public RouteConfigWatcher {
 public:
  HoldingWatcher(ConfigManagementComponent* mgr, bool remove_self)
      : mgr_(mgr), self_(remove_self) {}
  void OnNewRouteConfig(const RouteConfig&) override {
    if (self_) {
      mgr_->RemoveConfigWatcher(this);  // from inside: must not wait for itself
      return;
    }
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    order.push_back("announced");
  }
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool entered = false, released = false;
  std::vector<std::string> order;

 private:
  ConfigManagementComponent* mgr_;
  bool self_;
};

TEST(ConfigManager, RemovalWaitsForAnnouncementsInFlight) {
  ConfigManagementComponent mgr(Defaults());
  HoldingWatcher self_removing(&mgr, true);
  mgr.AddConfigWatcher(&self_removing);
  EXPECT_TRUE(mgr.onNewConfig(Doc(BucketDoc(0, 1))));
  EXPECT_TRUE(mgr.Watchers().empty());

  HoldingWatcher held(&mgr, false);
  mgr.AddConfigWatcher(&held);
  std::thread announce([&] { EXPECT_TRUE(mgr.onNewConfig(Doc(BucketDoc(0, 2)))); });
  {
    std::unique_lock<std::mutex> lock(held.mu);
    held.cv.wait(lock, [&] { return held.entered; });
  }
  std::thread remove([&] {
    mgr.RemoveConfigWatcher(&held);
    std::lock_guard<std::mutex> lock(held.mu);
    held.order.push_back("removed");
  });
  {
    std::lock_guard<std::mutex> lock(held.mu);
    held.released = true;
    held.cv.notify_all();
  }
  remove.join();
  announce.join();
  EXPECT_EQ(held.order, (std::vector<std::string>{"announced", "removed"}));
}

}  // namespace
}  // namespace hdcore
