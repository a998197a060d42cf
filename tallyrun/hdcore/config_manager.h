#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "hdcore/memd/codes.h"
#include "hdcore/route_config.h"
#include "hdcore/route_config_watcher.h"

namespace hdcore {

// How components subscribe. Watchers are not owned: they unregister before
// they go away, and unregistering waits until no other task is still telling
// them of a configuration.
class ConfigManager {
 public:
  virtual ~ConfigManager() = default;
  virtual void AddConfigWatcher(RouteConfigWatcher* watcher) = 0;
  virtual void RemoveConfigWatcher(RouteConfigWatcher* watcher) = 0;
};

class MemdQRequest;

// What a fetch needs of one KV server's pipeline.
class ConfigPipeline {
 public:
  // One connection slot's own error, with the slot's identity and address.
  struct ClientError {
    const void* Client = nullptr;
    std::string Address;
    base::Error Err;
  };

  virtual ~ConfigPipeline() = default;
  virtual std::string Address() const = 0;
  virtual bool SupportsFeature(memd::HelloFeature feature) const = 0;
  // Queues a request for this server itself, bypassing routing.
  virtual base::Error SendRequest(const std::shared_ptr<MemdQRequest>& req) = 0;
  // Every slot in order, also those without an error.
  virtual std::vector<ClientError> ClientErrors() const = 0;
};

// The pipelines of one routing state.
class ConfigPipelineSnapshot {
 public:
  virtual ~ConfigPipelineSnapshot() = default;
  virtual size_t NumPipelines() const = 0;
  // Visits each pipeline once, from (offset + 1) mod count, wrapping; stops
  // when `fn` returns true.
  virtual void Iterate(size_t offset, const std::function<bool(ConfigPipeline&)>& fn) const = 0;
};

// Fetches a configuration over KV; an empty value means none was sent.
class KvcpConfigFetcher {
 public:
  virtual ~KvcpConfigFetcher() = default;
  virtual base::Result<std::string> GetClusterConfig(ConfigPipeline& pipeline, int64_t rev_id,
                                                     int64_t rev_epoch,
                                                     const base::Context& cancel) = 0;
};

// One agent's gate for cluster configurations: builds the routing view,
// refuses invalid and older ones, and announces accepted ones to watchers.
class ConfigManagementComponent : public ConfigManager {
 public:
  struct Options {
    bool UseSSL = false;
    std::string NetworkType;                // "" or "auto": chosen on the first configuration
    std::string SeedNodeAddr;               // loopback override of the seed node, or ""
    std::vector<RouteEndpoint> SrcServers;  // KV seeds first, then HTTP seeds
  };

  explicit ConfigManagementComponent(Options options);
  ~ConfigManagementComponent() override;

  void OnNewConfig(const CfgBucket& config) { (void)onNewConfig(config); }
  // True when the configuration was accepted and announced.
  bool onNewConfig(const CfgBucket& config);

  // One fetch on demand unless one runs already.
  void RefreshConfig(const ConfigPipelineSnapshot& snapshot);
  // The 16-byte epoch/revision notice a server pushes.
  void OnNewConfigChangeNotifBrief(const ConfigPipelineSnapshot& snapshot, std::string_view data);

  std::pair<int64_t, int64_t> CurrentRev();
  std::shared_ptr<const RouteConfig> CurrentConfig();
  void UseTLS(bool use);
  bool TLSEnabled();
  std::string NetworkType();
  void ResetConfig();

  void AddConfigWatcher(RouteConfigWatcher* watcher) override;
  void RemoveConfigWatcher(RouteConfigWatcher* watcher) override;
  std::vector<RouteConfigWatcher*> Watchers();

  // Not owned; set before fetches can start.
  void SetConfigFetcher(KvcpConfigFetcher* fetcher);
  // Cancels fetches on demand in flight; onNewConfig keeps working.
  void Close();

 private:
  using Signal = base::Channel<bool>;  // only ever closed

  std::shared_ptr<const RouteConfig> BuildFirstRouteConfigLocked(const CfgBucket& config,
                                                                 bool use_ssl);
  bool CanUpdateRouteConfigLocked(const RouteConfig& cfg);
  void NotifyWatchers(const RouteConfig& cfg);
  void FetchConfig(const ConfigPipelineSnapshot& snapshot, int64_t rev_id, int64_t rev_epoch);
  void EndFetch();

  const std::string seed_node_addr_;
  const std::vector<RouteEndpoint> src_servers_;

  std::mutex config_lock_;  // guards use_ssl_, network_type_, loopback_, current_, seen_config_
  bool use_ssl_;
  std::string network_type_;
  std::unique_ptr<LocalLoopbackAddress> loopback_;
  std::shared_ptr<const RouteConfig> current_;
  bool seen_config_ = false;

  std::mutex watchers_lock_;  // guards watchers_, notifying_
  std::condition_variable watchers_cv_;
  std::vector<RouteConfigWatcher*> watchers_;
  // The tasks telling watchers of a configuration right now, one entry per
  // announcement; a removal waits for those of other tasks.
  std::multiset<std::thread::id> notifying_;

  std::mutex fetcher_lock_;  // guards fetcher_
  KvcpConfigFetcher* fetcher_ = nullptr;

  std::mutex fetch_sig_lock_;  // guards fetch_sig_
  std::shared_ptr<Signal> fetch_sig_;

  base::Context shutdown_ctx_;
  base::CancelFunc shutdown_;
};

}  // namespace hdcore
