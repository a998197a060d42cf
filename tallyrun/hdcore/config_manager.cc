#include "hdcore/config_manager.h"

#include <algorithm>
#include <random>

#include "hdcore/ids.h"
#include "hdcore/logging.h"
#include "hdcore/memd/wire.h"

namespace hdcore {
namespace {

std::shared_ptr<const RouteConfig> EmptyConfig() {
  auto cfg = std::make_shared<RouteConfig>();
  cfg->revID = -1;
  return cfg;
}

size_t RandomIndex(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace

ConfigManagementComponent::ConfigManagementComponent(Options options)
    : seed_node_addr_(std::move(options.SeedNodeAddr)),
      src_servers_(std::move(options.SrcServers)),
      use_ssl_(options.UseSSL),
      network_type_(std::move(options.NetworkType)),
      current_(EmptyConfig()) {
  std::tie(shutdown_ctx_, shutdown_) = base::WithCancel(base::Context::Background());
}

ConfigManagementComponent::~ConfigManagementComponent() { shutdown_(); }

std::shared_ptr<const RouteConfig> ConfigManagementComponent::BuildFirstRouteConfigLocked(
    const CfgBucket& config, bool use_ssl) {
  if (!seed_node_addr_.empty()) {
    const CfgNodeExt* this_node = nullptr;
    if (config.NodesExt) {
      for (const auto& node : *config.NodesExt) {
        if (node.ThisNode) {
          this_node = &node;
          break;
        }
      }
    }
    if (this_node != nullptr) {
      loopback_ = std::make_unique<LocalLoopbackAddress>(LocalLoopbackAddress{
          seed_node_addr_, fmt::format("{}:{}", this_node->Hostname, this_node->Services.Mgmt)});
    } else if (!loopback_) {
      LogExf(LogWarn, 1, "Ignoring config, nodesExt entry contained no thisNode node");
      return std::make_shared<RouteConfig>();
    }
  }

  if (!network_type_.empty() && network_type_ != "auto") {
    return BuildRouteConfig(config, use_ssl, network_type_, true, loopback_.get());
  }

  auto default_cfg = BuildRouteConfig(config, use_ssl, "default", true, loopback_.get());
  const auto& kv_eps =
      use_ssl ? default_cfg->kvServerList.SSLEndpoints : default_cfg->kvServerList.NonSSLEndpoints;
  const auto& mgmt_eps =
      use_ssl ? default_cfg->mgmtEpList.SSLEndpoints : default_cfg->mgmtEpList.NonSSLEndpoints;
  for (const auto& src : src_servers_) {
    const bool kv_match = std::any_of(kv_eps.begin(), kv_eps.end(), [&](const RouteEndpoint& ep) {
      return TrimSchemePrefix(ep.Address) == src.Address;
    });
    const bool mgmt_match = std::find(mgmt_eps.begin(), mgmt_eps.end(), src) != mgmt_eps.end();
    if (kv_match || mgmt_match) {
      network_type_ = "default";
      return default_cfg;
    }
  }

  auto external_cfg = BuildRouteConfig(config, use_ssl, "external", true, loopback_.get());
  if (external_cfg->IsValid()) {
    network_type_ = "external";
    return external_cfg;
  }
  network_type_ = "default";
  return default_cfg;
}

bool ConfigManagementComponent::CanUpdateRouteConfigLocked(const RouteConfig& cfg) {
  const RouteConfig& cur = *current_;
  if (cfg.revID >= 0 && !cur.name.empty() && !cfg.name.empty()) {
    const bool one_map = (cur.vbMap == nullptr) != (cfg.vbMap == nullptr);
    const bool count_changed =
        cur.vbMap && cfg.vbMap && cur.vbMap->NumVbuckets() != cfg.vbMap->NumVbuckets();
    if (one_map || count_changed) {
      LogExf(LogError, 1,
             "Received a configuration with a different number of vbuckets {}-{}.  Ignoring.",
             cur.name, cfg.name);
      return false;
    }
  }
  if (cfg.bktType != cur.bktType) {
    LogExf(LogDebug, 1, "Configuration data changed bucket type, switching.");
    return true;
  }
  return cfg.IsNewerThan(cur);
}

bool ConfigManagementComponent::onNewConfig(const CfgBucket& config) {
  std::shared_ptr<const RouteConfig> cfg;
  {
    std::unique_lock<std::mutex> lock(config_lock_);
    if (seen_config_) {
      cfg = BuildRouteConfig(config, use_ssl_, network_type_, false, loopback_.get());
    } else {
      cfg = BuildFirstRouteConfigLocked(config, use_ssl_);
      LogExf(LogDebug, 1, "Using network type {} for connections", network_type_);
    }
    if (!cfg->IsValid()) {
      lock.unlock();
      LogExf(LogDebug, 1, "Routing data is not valid, skipping update: \n{}", cfg->DebugString());
      return false;
    }
    if (!CanUpdateRouteConfigLocked(*cfg)) return false;
    current_ = cfg;
    seen_config_ = true;
  }
  LogExf(LogDebug, 1, "Sending out mux routing data (update)...");
  LogExf(LogDebug, 1, "New Routing Data:\n{}", cfg->DebugString());
  NotifyWatchers(*cfg);
  return true;
}

void ConfigManagementComponent::NotifyWatchers(const RouteConfig& cfg) {
  const std::thread::id self = std::this_thread::get_id();
  std::vector<RouteConfigWatcher*> watchers;
  {
    std::lock_guard<std::mutex> lock(watchers_lock_);
    watchers = watchers_;
    notifying_.insert(self);
  }
  for (RouteConfigWatcher* watcher : watchers) {
    {
      // A newer configuration accepted meanwhile is announced by its own
      // task; going on would hand watchers an older one after it.
      std::lock_guard<std::mutex> lock(config_lock_);
      if (current_.get() != &cfg) break;
    }
    {
      // One removed meanwhile may be on its way out.
      std::lock_guard<std::mutex> lock(watchers_lock_);
      if (std::find(watchers_.begin(), watchers_.end(), watcher) == watchers_.end()) continue;
    }
    watcher->OnNewRouteConfig(cfg);
  }
  std::lock_guard<std::mutex> lock(watchers_lock_);
  notifying_.erase(notifying_.find(self));
  watchers_cv_.notify_all();
}

void ConfigManagementComponent::RefreshConfig(const ConfigPipelineSnapshot& snapshot) {
  auto [rev_id, rev_epoch] = CurrentRev();
  {
    std::lock_guard<std::mutex> lock(fetch_sig_lock_);
    if (fetch_sig_) return;  // the running fetch serves this request too
    fetch_sig_ = std::make_shared<Signal>(1);
  }
  FetchConfig(snapshot, rev_id, rev_epoch);
  EndFetch();
}

void ConfigManagementComponent::EndFetch() {
  std::shared_ptr<Signal> sig;
  {
    std::lock_guard<std::mutex> lock(fetch_sig_lock_);
    sig = std::move(fetch_sig_);
    fetch_sig_.reset();
  }
  if (sig) sig->Close();
}

void ConfigManagementComponent::OnNewConfigChangeNotifBrief(const ConfigPipelineSnapshot& snapshot,
                                                            std::string_view data) {
  {
    std::lock_guard<std::mutex> lock(fetcher_lock_);
    if (fetcher_ == nullptr) return;
  }
  if (data.size() != 16) {
    LogExf(LogWarn, 1, "Invalid clustermap notification brief data size");
    return;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  const auto epoch = static_cast<int64_t>(memd::LoadBE64(bytes));
  const auto rev = static_cast<int64_t>(memd::LoadBE64(bytes + 8));

  int64_t cur_rev = 0, cur_epoch = 0;
  while (true) {
    std::tie(cur_rev, cur_epoch) = CurrentRev();
    if (epoch < cur_epoch) {
      LogExf(LogDebug, 1,
             "Ignoring configuration notification as it has an older revision epoch. Old: {}, "
             "new: {}",
             cur_epoch, epoch);
      return;
    }
    if (epoch == cur_epoch) {
      if (rev == 0) {
        LogExf(LogDebug, 1, "Unversioned configuration notification data, switching.");
      } else if (rev == cur_rev) {
        LogExf(LogDebug, 1,
               "Ignoring configuration notification with identical revision number - {}", rev);
        return;
      } else if (rev < cur_rev) {
        LogExf(LogDebug, 1,
               "Ignoring new configuration notification as it has an older revision id. Old: {}, "
               "new: {}",
               cur_rev, rev);
        return;
      }
    }
    std::shared_ptr<Signal> running;
    {
      std::lock_guard<std::mutex> lock(fetch_sig_lock_);
      if (!fetch_sig_) {
        fetch_sig_ = std::make_shared<Signal>(1);
        break;
      }
      running = fetch_sig_;
    }
    // The running fetch may bring the notified revision; look again after it.
    running->Recv();
  }
  FetchConfig(snapshot, cur_rev, cur_epoch);
  EndFetch();
}

void ConfigManagementComponent::FetchConfig(const ConfigPipelineSnapshot& snapshot, int64_t rev_id,
                                            int64_t rev_epoch) {
  KvcpConfigFetcher* fetcher;
  {
    std::lock_guard<std::mutex> lock(fetcher_lock_);
    fetcher = fetcher_;
  }
  if (fetcher == nullptr) {
    LogExf(LogDebug, 1,
           "CfgManager: Cannot fetch config as the configFetcher is unset, likely because the "
           "agent is in clustermgr mode");
    return;
  }
  const size_t n = snapshot.NumPipelines();
  if (n == 0) return;
  snapshot.Iterate(RandomIndex(n), [&](ConfigPipeline& pipeline) {
    if (!pipeline.SupportsFeature(memd::FeatureClusterMapKnownVersion)) return false;
    auto value = fetcher->GetClusterConfig(pipeline, rev_id, rev_epoch, shutdown_ctx_);
    if (!value.ok()) {
      LogExf(LogDebug, 1, "CfgManager: Failed to fetch config: {}", value.error().Message());
      return false;
    }
    if (value->empty()) return false;
    LogExf(LogDebug, 1, "CfgManager: Got Block: {}", *value);
    auto host = HostFromHostPort(pipeline.Address());
    if (!host.ok()) {
      LogExf(LogWarn, 1, "CfgManager:Failed to parse source address. {}", host.error().Message());
      return false;
    }
    auto config = ParseConfig(*value, *host);
    if (!config.ok()) {
      LogExf(LogDebug, 1, "CfgManager:Failed to parse config. {}", config.error().Message());
      return false;
    }
    return onNewConfig(*config);
  });
}

std::pair<int64_t, int64_t> ConfigManagementComponent::CurrentRev() {
  std::lock_guard<std::mutex> lock(config_lock_);
  return {current_->revID, current_->revEpoch};
}

std::shared_ptr<const RouteConfig> ConfigManagementComponent::CurrentConfig() {
  std::lock_guard<std::mutex> lock(config_lock_);
  return current_;
}

void ConfigManagementComponent::UseTLS(bool use) {
  std::lock_guard<std::mutex> lock(config_lock_);
  use_ssl_ = use;
}

bool ConfigManagementComponent::TLSEnabled() {
  std::lock_guard<std::mutex> lock(config_lock_);
  return use_ssl_;
}

std::string ConfigManagementComponent::NetworkType() {
  std::lock_guard<std::mutex> lock(config_lock_);
  return network_type_;
}

void ConfigManagementComponent::ResetConfig() {
  std::lock_guard<std::mutex> lock(config_lock_);
  current_ = EmptyConfig();
}

void ConfigManagementComponent::AddConfigWatcher(RouteConfigWatcher* watcher) {
  std::lock_guard<std::mutex> lock(watchers_lock_);
  watchers_.push_back(watcher);
}

void ConfigManagementComponent::RemoveConfigWatcher(RouteConfigWatcher* watcher) {
  std::unique_lock<std::mutex> lock(watchers_lock_);
  auto it = std::find(watchers_.begin(), watchers_.end(), watcher);
  if (it != watchers_.end()) watchers_.erase(it);
  // A watcher may unregister from inside its own notification.
  const std::thread::id self = std::this_thread::get_id();
  watchers_cv_.wait(lock, [&] { return notifying_.count(self) == notifying_.size(); });
}

std::vector<RouteConfigWatcher*> ConfigManagementComponent::Watchers() {
  std::lock_guard<std::mutex> lock(watchers_lock_);
  return watchers_;
}

void ConfigManagementComponent::SetConfigFetcher(KvcpConfigFetcher* fetcher) {
  std::lock_guard<std::mutex> lock(fetcher_lock_);
  fetcher_ = fetcher;
}

void ConfigManagementComponent::Close() { shutdown_(); }

}  // namespace hdcore
