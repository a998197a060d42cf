#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "hdcore/agent.h"
#include "hdcore/agent_config.h"
#include "hdcore/agent_tls.h"
#include "hdcore/analytics_query_component.h"
#include "hdcore/config_manager.h"
#include "hdcore/dql_query_component.h"
#include "hdcore/http_component.h"
#include "hdcore/http_mux.h"
#include "hdcore/memd_dialer.h"
#include "hdcore/search_query_component.h"
#include "hdcore/telemetry_component.h"
#include "hdcore/tracer_component.h"
#include "hdcore/view_query_component.h"

namespace hdcore {

// What a cluster-level agent is made from: the group's settings without the
// bucket, compression, poller, I/O, KV and orphan-logging ones.
struct ClusterAgentConfig {
  std::string UserAgent;
  ::hdcore::SeedConfig SeedConfig;
  ::hdcore::SecurityConfig SecurityConfig;
  ::hdcore::HTTPConfig HTTPConfig;
  ::hdcore::TracerConfig TracerConfig;
  ::hdcore::MeterConfig MeterConfig;
  ::hdcore::ObservabilityConfig ObservabilityConfig;
  std::shared_ptr<const RetryStrategy> DefaultRetryStrategy;
  ::hdcore::CircuitBreakerConfig CircuitBreakerConfig;
  ::hdcore::InternalConfig InternalConfig;
  std::shared_ptr<::hdcore::TelemetryReporter> TelemetryReporter;

  static ClusterAgentConfig From(const AgentConfig& config);
};

// Serves the cluster-wide HTTP services of an agent group. It has no KV
// connections and no poller: the group's agents pass it their
// configurations, and it hands on each one newer than the last it applied.
class ClusterAgent : public ConfigManager, public RouteConfigWatcher {
 public:
  static base::Result<std::unique_ptr<ClusterAgent>> New(const ClusterAgentConfig& config);
  ~ClusterAgent() override;

  // Subscribes to `agent`'s configurations.
  void RegisterWith(Agent& agent);
  void UnregisterWith(Agent& agent);

  void AddConfigWatcher(RouteConfigWatcher* watcher) override;
  // Removes the last registration of `watcher`, if any.
  void RemoveConfigWatcher(RouteConfigWatcher* watcher) override;
  void OnNewRouteConfig(const RouteConfig& cfg) override;

  // Refuse the KV and views services; with no service types, the
  // analytics, search, query and management services the cluster runs.
  base::Result<std::shared_ptr<PendingOp>> Ping(PingOptions opts, PingCallback cb);
  base::Result<std::shared_ptr<PendingOp>> WaitUntilReady(
      std::chrono::steady_clock::time_point deadline, WaitUntilReadyOptions opts,
      WaitUntilReadyCallback cb);
  base::Result<std::shared_ptr<PendingOp>> DQLQuery(DQLQueryOptions opts, DQLQueryCallback cb);
  base::Result<std::shared_ptr<PendingOp>> PreparedDQLQuery(DQLQueryOptions opts,
                                                            DQLQueryCallback cb);
  base::Result<std::shared_ptr<PendingOp>> DoHTTPRequest(const HTTPRequest& req, HTTPCallback cb);
  base::Result<std::shared_ptr<PendingOp>> AnalyticsQuery(const AnalyticsQueryOptions& opts,
                                                          AnalyticsQueryCallback cb);
  base::Result<std::shared_ptr<PendingOp>> SearchQuery(const SearchQueryOptions& opts,
                                                       SearchQueryCallback cb);
  base::Result<std::shared_ptr<PendingOp>> ViewQuery(const ViewQueryOptions& opts,
                                                     ViewQueryCallback cb);

  // Closes the HTTP component; always no error.
  base::Error Close();
  base::Error ReconfigureSecurity(const ReconfigureSecurityOptions& opts);

  ClusterLabels Labels() const { return tracer_->Labels(); }
  std::vector<std::string> MgmtEps() const;
  std::vector<std::string> DqlEps() const;
  CapabilityStatus SearchCapabilityStatus(SearchCapability cap) const {
    return search_->capabilityStatus(cap);
  }

 private:
  ClusterAgent() = default;

  std::shared_ptr<const RetryStrategy> default_retry_strategy_;

  std::mutex connection_settings_lock_;  // guards auth_, tls_config_
  std::shared_ptr<AuthProvider> auth_;
  std::shared_ptr<const AgentTLSConfig> tls_config_;

  std::mutex rev_lock_;  // guards rev_id_, rev_epoch_
  int64_t rev_id_ = 0;
  int64_t rev_epoch_ = 0;

  std::mutex config_watch_lock_;  // guards config_watchers_
  std::vector<RouteConfigWatcher*> config_watchers_;

  std::shared_ptr<TracerComponent> tracer_;
  std::shared_ptr<TelemetryComponent> telemetry_;  // none with NoTLSSeedNode
  std::shared_ptr<HTTPMux> http_mux_;
  std::shared_ptr<HTTPComponent> http_;
  std::shared_ptr<DQLQueryComponent> dql_;
  std::shared_ptr<SearchQueryComponent> search_;
  std::shared_ptr<AnalyticsQueryComponent> analytics_;
  std::shared_ptr<ViewQueryComponent> views_;
  std::shared_ptr<DiagnosticsComponent> diagnostics_;
};

}  // namespace hdcore
