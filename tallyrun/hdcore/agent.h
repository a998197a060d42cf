#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "hdcore/agent_config.h"
#include "hdcore/agent_tls.h"
#include "hdcore/analytics_query_component.h"
#include "hdcore/collections_component.h"
#include "hdcore/config_manager.h"
#include "hdcore/config_snapshot.h"
#include "hdcore/crud_component.h"
#include "hdcore/diagnostics_component.h"
#include "hdcore/dql_query_component.h"
#include "hdcore/http_component.h"
#include "hdcore/http_mux.h"
#include "hdcore/kv_dispatcher.h"
#include "hdcore/kv_error_map.h"
#include "hdcore/kv_mux.h"
#include "hdcore/kv_mux_state.h"
#include "hdcore/kvcp_config_fetcher.h"
#include "hdcore/memd_dialer.h"
#include "hdcore/observe_component.h"
#include "hdcore/pending_op.h"
#include "hdcore/poller_controller.h"
#include "hdcore/search_query_component.h"
#include "hdcore/srv_refresh.h"
#include "hdcore/stats_component.h"
#include "hdcore/telemetry_component.h"
#include "hdcore/tracer_component.h"
#include "hdcore/view_query_component.h"
#include "hdcore/zombie_logger.h"

namespace hdcore {

struct ReconfigureSecurityOptions {
  bool UseTLS = false;
  CertPoolProvider TLSRootCAProvider;
  bool TLSSkipVerify = false;
  std::shared_ptr<AuthProvider> Auth;         // none: keep the current one
  std::vector<AuthMechanism> AuthMechanisms;  // empty: keep the current list
  bool NoReconnect = false;
};

struct GetCollectionIDOptions {
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;  // none: the agent's
  std::chrono::steady_clock::time_point Deadline{};              // zero: none
  std::string User;
  RequestSpanContext TraceContext;
};

struct WaitUntilReadyOptions {
  ClusterState DesiredState = ClusterState::Online;              // offline is refused
  std::vector<ServiceType> ServiceTypes;                         // empty: the agent's default set
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;  // none: the agent's
};

struct DiagnosticsOptions {};

struct GetCollectionManifestOptions {
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;  // none: the agent's
  std::chrono::steady_clock::time_point Deadline{};              // zero: none
  std::string User;
  RequestSpanContext TraceContext;
};
using GetAllCollectionManifestsOptions = GetCollectionManifestOptions;

struct ReauthenticateOptions {
  std::chrono::steady_clock::time_point Deadline{};
};

// Pieces both kinds of agent build the same way.
namespace agent_internal {

std::shared_ptr<TracerComponent> MakeTracer(const TracerConfig& tracer, const MeterConfig& meter,
                                            const ObservabilityConfig& observability);
// `per_host_limit` applies HTTPConfig.MaxConnsPerHost; otherwise no limit.
HTTPComponent::Options MakeHTTPOptions(const std::string& user_agent,
                                       std::shared_ptr<const RetryStrategy> retry,
                                       const InternalConfig& internal, const HTTPConfig& http,
                                       bool per_host_limit);
// The TLS settings a security change asks for (none without TLS), or its
// refusal.
base::Result<std::shared_ptr<const AgentTLSConfig>> TLSFromOptions(
    const ReconfigureSecurityOptions& opts, std::shared_ptr<AuthProvider> auth);
// Each seed "host:port" as an endpoint of the scheme in use.
RouteEndpoints HTTPSeedEndpoints(const std::vector<std::string>& addrs, bool https);

}  // namespace agent_internal

// The core's client of one bucket (or, without a bucket, of the cluster):
// its KV connections, HTTP services and the components that run operations.
// Created running; Close takes it down.
class Agent : public MemdBootstrapKVCPUnsupportedHandler, public SrvAgent {
 public:
  struct Hooks {
    SrvResolver Resolve;  // the system resolver when empty
    std::chrono::nanoseconds SrvRetryWait = std::chrono::seconds(10);
  };

  static base::Result<std::shared_ptr<Agent>> New(const AgentConfig& config) {
    return New(config, Hooks{});
  }
  static base::Result<std::shared_ptr<Agent>> New(const AgentConfig& config, Hooks hooks);
  ~Agent() override;

  // Blocks until the connections are closed. A second call answers the
  // multiplexer's "connection shut down".
  base::Error Close();

  const std::string& ClientID() const { return client_id_; }
  const std::string& BucketName() const { return bucket_name_; }
  // The client the HTTP component sends its requests with (not a copy).
  ::hdcore::HTTPClient& HTTPClient() const { return http_->Client(); }
  std::vector<std::string> MemdEps() const;
  std::vector<std::string> CapiEps() const;
  std::vector<std::string> MgmtEps() const;
  std::vector<std::string> DqlEps() const;
  std::vector<std::string> FtsEps() const;
  std::vector<std::string> HdasEps() const;
  std::vector<std::string> EventingEps() const;
  std::vector<std::string> GSIEps() const;
  std::vector<std::string> BackupEps() const;
  bool HasCollectionsSupport() const;
  bool IsSecure() const override;
  bool UsingGKVCP() const;
  base::Result<bool> HasSeenConfig() const;
  base::Result<::hdcore::ConfigSnapshot> ConfigSnapshot() const;
  base::Result<std::shared_ptr<PendingOp>> WaitForConfigSnapshot(
      std::chrono::steady_clock::time_point deadline,
      std::function<void(base::Result<::hdcore::ConfigSnapshot>)> cb);
  CapabilityStatus BucketCapabilityStatus(BucketCapability cap) const;

  void ForceReconnect();
  base::Error ReconfigureSecurity(const ReconfigureSecurityOptions& opts);
  base::Error Reauthenticate(const ReauthenticateOptions& opts);

  void onKVCPUnsupported(const base::Error& err) override;

  // Operations (each forwards to the component that serves it).
  // KV operations, forwarded to the CRUD component.
  base::Result<std::shared_ptr<PendingOp>> Get(GetOptions opts, GetCallback cb);
  base::Result<std::shared_ptr<PendingOp>> GetAndTouch(GetAndTouchOptions opts,
                                                       GetAndTouchCallback cb);
  base::Result<std::shared_ptr<PendingOp>> GetAndLock(GetAndLockOptions opts,
                                                      GetAndLockCallback cb);
  base::Result<std::shared_ptr<PendingOp>> GetOneReplica(GetOneReplicaOptions opts,
                                                         GetReplicaCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Touch(TouchOptions opts, TouchCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Unlock(UnlockOptions opts, UnlockCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Delete(DeleteOptions opts, DeleteCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Add(AddOptions opts, StoreCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Set(SetOptions opts, StoreCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Replace(ReplaceOptions opts, StoreCallback cb);
  base::Result<std::shared_ptr<PendingOp>> GetRandom(GetRandomOptions opts, GetRandomCallback cb);
  base::Result<std::shared_ptr<PendingOp>> GetMeta(GetMetaOptions opts, GetMetaCallback cb);
  base::Result<std::shared_ptr<PendingOp>> SetMeta(SetMetaOptions opts, SetMetaCallback cb);
  base::Result<std::shared_ptr<PendingOp>> DeleteMeta(DeleteMetaOptions opts,
                                                      DeleteMetaCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Append(AdjoinOptions opts, AdjoinCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Prepend(AdjoinOptions opts, AdjoinCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Increment(CounterOptions opts, CounterCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Decrement(CounterOptions opts, CounterCallback cb);
  base::Result<std::shared_ptr<PendingOp>> DQLQuery(DQLQueryOptions opts, DQLQueryCallback cb);
  base::Result<std::shared_ptr<PendingOp>> PreparedDQLQuery(DQLQueryOptions opts,
                                                            DQLQueryCallback cb);
  base::Result<std::shared_ptr<PendingOp>> DoHTTPRequest(const HTTPRequest& req, HTTPCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Ping(PingOptions opts, PingCallback cb);
  base::Result<DiagnosticInfo> Diagnostics(const DiagnosticsOptions& opts);
  // With no service types, waits for the KV service only.
  base::Result<std::shared_ptr<PendingOp>> WaitUntilReady(
      std::chrono::steady_clock::time_point deadline, WaitUntilReadyOptions opts,
      WaitUntilReadyCallback cb);
  base::Result<std::shared_ptr<PendingOp>> GetCollectionID(const std::string& scope_name,
                                                           const std::string& collection_name,
                                                           GetCollectionIDOptions opts,
                                                           GetCollectionIDCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Stats(StatsOptions opts, StatsCallback cb);
  base::Result<std::shared_ptr<PendingOp>> GetCollectionManifest(GetCollectionManifestOptions opts,
                                                                 GetCollectionManifestCallback cb);
  base::Result<std::shared_ptr<PendingOp>> GetAllCollectionManifests(
      GetAllCollectionManifestsOptions opts, GetAllCollectionManifestsCallback cb);
  base::Result<std::shared_ptr<PendingOp>> LookupIn(const LookupInOptions& opts,
                                                    LookupInCallback cb);
  base::Result<std::shared_ptr<PendingOp>> LookupInAnyReplica(const std::string& server_group,
                                                              const LookupInOptions& opts,
                                                              LookupInCallback cb);
  base::Result<std::shared_ptr<PendingOp>> MutateIn(const MutateInOptions& opts,
                                                    MutateInCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Observe(const ObserveOptions& opts, ObserveCallback cb);
  base::Result<std::shared_ptr<PendingOp>> ObserveVb(const ObserveVbOptions& opts,
                                                     ObserveVbCallback cb);
  base::Result<std::shared_ptr<PendingOp>> RangeScanCreate(uint16_t vb_id,
                                                           const RangeScanCreateOptions& opts,
                                                           RangeScanCreateCallback cb);
  base::Result<std::shared_ptr<PendingOp>> AnalyticsQuery(const AnalyticsQueryOptions& opts,
                                                          AnalyticsQueryCallback cb);
  base::Result<std::shared_ptr<PendingOp>> SearchQuery(const SearchQueryOptions& opts,
                                                       SearchQueryCallback cb);
  base::Result<std::shared_ptr<PendingOp>> ViewQuery(const ViewQueryOptions& opts,
                                                     ViewQueryCallback cb);

  // For the agent group and the cluster-level agent.
  ConfigManagementComponent& CfgManager() { return *cfg_mgr_; }
  MemdClientDialerComponent& Dialer() { return *dialer_; }
  // The last failure to connect or bootstrap a KV connection; none once one
  // succeeded.
  base::Error LastConnectionFailure() const { return dialer_->LastFailure(); }
  // The routing core, for the KV components and their tests.
  KvMux& kv_mux() { return *kv_mux_; }
  HTTPComponent& http_component() { return *http_; }
  const std::shared_ptr<TracerComponent>& tracer() const { return tracer_; }

 private:
  Agent() = default;

  // SrvAgent.
  void resetConfig() override;
  std::vector<RouteConfigWatcher*> routeConfigWatchers() override;
  void setSRVAddrs(RouteEndpoints addrs) override;
  std::optional<SrvDetails> srv() override;
  base::Context stopped() const override { return shutdown_sig_; }

  KvMuxState::Security SecurityLocked() const;
  std::vector<std::string> Addresses(std::vector<RouteEndpoint> eps) const;

  std::string client_id_;
  std::string bucket_name_;
  std::shared_ptr<const RetryStrategy> default_retry_strategy_;
  std::shared_ptr<ErrMapComponent> err_map_;

  mutable std::mutex connection_settings_lock_;  // guards auth_, auth_mechanisms_, tls_config_
  std::shared_ptr<AuthProvider> auth_;
  std::vector<AuthMechanism> auth_mechanisms_;
  std::shared_ptr<const AgentTLSConfig> tls_config_;

  std::mutex srv_lock_;  // guards srv_details_
  std::optional<SrvDetails> srv_details_;

  base::Context shutdown_sig_;
  base::CancelFunc release_shutdown_;
  std::atomic<bool> is_shutdown_{false};
  std::atomic<bool> closed_{false};

  // Declared in the order of construction, so they go in reverse.
  std::unique_ptr<ConfigManagementComponent> cfg_mgr_;
  std::shared_ptr<TracerComponent> tracer_;
  std::shared_ptr<TelemetryComponent> telemetry_;  // none with NoTLSSeedNode
  std::shared_ptr<ZombieLogger> zombie_logger_;
  std::thread zombie_thread_;
  std::unique_ptr<MemdClientDialerComponent> dialer_;
  std::unique_ptr<KvMux> kv_mux_;
  std::unique_ptr<KvMuxDispatcher> dispatcher_;
  std::shared_ptr<CollectionsComponent> collections_;
  std::shared_ptr<CrudComponent> crud_;
  std::shared_ptr<StatsComponent> stats_;
  std::shared_ptr<ObserveComponent> observe_;
  std::shared_ptr<HTTPMux> http_mux_;
  std::shared_ptr<HTTPComponent> http_;
  std::unique_ptr<KvcpPipelineConfigFetcher> config_fetcher_;
  std::shared_ptr<ConfigPollerController> poller_;  // none when the agent does not poll
  std::thread poller_thread_;
  std::shared_ptr<DiagnosticsComponent> diagnostics_;
  std::shared_ptr<DQLQueryComponent> dql_;
  std::shared_ptr<SearchQueryComponent> search_;
  std::shared_ptr<AnalyticsQueryComponent> analytics_;
  std::shared_ptr<ViewQueryComponent> views_;
  std::unique_ptr<SrvRefresher> srv_refresher_;
};

}  // namespace hdcore
