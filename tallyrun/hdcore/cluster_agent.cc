#include "hdcore/cluster_agent.h"

#include <algorithm>
#include <utility>

#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/logging.h"
#include "hdcore/service_http.h"

namespace hdcore {

ClusterAgentConfig ClusterAgentConfig::From(const AgentConfig& c) {
  ClusterAgentConfig out;
  out.UserAgent = c.UserAgent;
  out.SeedConfig = c.SeedConfig;
  out.SecurityConfig = c.SecurityConfig;
  out.HTTPConfig = c.HTTPConfig;
  out.TracerConfig = c.TracerConfig;
  out.MeterConfig = c.MeterConfig;
  out.ObservabilityConfig = c.ObservabilityConfig;
  out.DefaultRetryStrategy = c.DefaultRetryStrategy;
  out.CircuitBreakerConfig = c.CircuitBreakerConfig;
  out.InternalConfig = c.InternalConfig;
  out.TelemetryReporter = c.TelemetryConfig.TelemetryReporter;
  return out;
}

base::Result<std::unique_ptr<ClusterAgent>> ClusterAgent::New(const ClusterAgentConfig& config) {
  std::unique_ptr<ClusterAgent> agent(new ClusterAgent());
  agent->default_retry_strategy_ = config.DefaultRetryStrategy;
  agent->auth_ = config.SecurityConfig.Auth;

  agent->tracer_ = agent_internal::MakeTracer(config.TracerConfig, config.MeterConfig,
                                              config.ObservabilityConfig);
  if (agent->tracer_->WantsConfig()) agent->AddConfigWatcher(agent->tracer_.get());

  const SecurityConfig& sec = config.SecurityConfig;
  auto tls = SetupTLSConfig(config.SeedConfig.MemdAddrs, sec);
  if (!tls.ok()) return tls.error();
  agent->tls_config_ = std::move(tls).value();
  if (!sec.NoTLSSeedNode) {
    agent->telemetry_ = std::make_shared<TelemetryComponent>(config.TelemetryReporter,
                                                             TelemetryAgentName(config.UserAgent),
                                                             "", sec.Auth, agent->tls_config_);
    if (agent->telemetry_->TelemetryEnabled()) agent->AddConfigWatcher(agent->telemetry_.get());
  }
  if (!agent->default_retry_strategy_) {
    agent->default_retry_strategy_ = std::make_shared<FailFastRetryStrategy>();
  }

  RouteEndpoints seeds = agent_internal::HTTPSeedEndpoints(config.SeedConfig.HTTPAddrs,
                                                           sec.UseTLS && !sec.NoTLSSeedNode);

  agent->http_mux_ = std::make_shared<HTTPMux>(HTTPTlsFor(agent->tls_config_), sec.Auth,
                                               config.CircuitBreakerConfig, sec.NoTLSSeedNode);
  agent->AddConfigWatcher(agent->http_mux_.get());

  // Cluster-wide traffic has no per-host connection limit.
  HTTPComponent::Options ho =
      agent_internal::MakeHTTPOptions(config.UserAgent, agent->default_retry_strategy_,
                                      config.InternalConfig, config.HTTPConfig, false);
  agent->http_ =
      HTTPComponent::New(std::move(ho), agent->http_mux_, agent->tracer_, agent->telemetry_);

  // The service components see bounded streams and the bootstrap's failures.
  auto service_http = std::make_shared<ServiceHTTP>(agent->http_, agent->http_mux_);
  agent->dql_ = DQLQueryComponent::New(service_http, agent->tracer_);
  agent->AddConfigWatcher(agent->dql_.get());
  agent->search_ = SearchQueryComponent::New(agent.get(), service_http, agent->tracer_);
  agent->analytics_ = AnalyticsQueryComponent::New(service_http, agent->tracer_);
  agent->views_ = ViewQueryComponent::New(service_http, agent->tracer_);

  agent->diagnostics_ =
      newDiagnosticsComponentFor(service_http, nullptr, agent->http_mux_, agent->http_, "",
                                 agent->default_retry_strategy_, nullptr);

  RouteConfig seed;
  seed.revID = -1;
  seed.mgmtEpList = std::move(seeds);
  agent->http_mux_->OnNewRouteConfig(seed);
  return agent;
}

ClusterAgent::~ClusterAgent() = default;

void ClusterAgent::RegisterWith(Agent& agent) {
  agent.CfgManager().AddConfigWatcher(this);
  agent.Dialer().AddBootstrapFailHandler(diagnostics_.get());
  // A configuration the agent applied before this registration would not be
  // announced again until a newer one arrives; take it now (a copy that also
  // arrives as an announcement is dropped by the revision check).
  if (std::shared_ptr<const RouteConfig> current = agent.CfgManager().CurrentConfig();
      current && current->revID >= 0) {
    OnNewRouteConfig(*current);
  }
}

void ClusterAgent::UnregisterWith(Agent& agent) {
  agent.CfgManager().RemoveConfigWatcher(this);
  agent.Dialer().RemoveBootstrapFailHandler(diagnostics_.get());
}

namespace {

// Only the HTTP services are this agent's to ping or wait for.
base::Error CheckServices(std::vector<ServiceType>& services, bool* given) {
  for (ServiceType s : services) {
    if (s == ServiceType::MemdService) {
      return WrapError(Twin(ErrInvalidArgument),
                       "memd service is not valid for use with clusterAgent");
    }
    if (s == ServiceType::CapiService) {
      return WrapError(Twin(ErrInvalidArgument),
                       "capi service is not valid for use with clusterAgent");
    }
  }
  *given = !services.empty();
  if (!*given) {
    services = {ServiceType::HdasService, ServiceType::FtsService, ServiceType::DQLService,
                ServiceType::MgmtService};
  }
  return {};
}

}  // namespace

base::Result<std::shared_ptr<PendingOp>> ClusterAgent::Ping(PingOptions opts, PingCallback cb) {
  bool given = false;
  if (base::Error err = CheckServices(opts.ServiceTypes, &given)) return err;
  if (!given) opts.ignoreMissingServices = true;
  return diagnostics_->Ping(std::move(cb), std::move(opts));
}

base::Result<std::shared_ptr<PendingOp>> ClusterAgent::WaitUntilReady(
    std::chrono::steady_clock::time_point deadline, WaitUntilReadyOptions opts,
    WaitUntilReadyCallback cb) {
  bool given = false;
  if (base::Error err = CheckServices(opts.ServiceTypes, &given)) return err;
  return diagnostics_->WaitUntilReady(deadline, given, std::move(cb), opts.DesiredState,
                                      std::move(opts.ServiceTypes), std::move(opts.RetryStrategy));
}

void ClusterAgent::AddConfigWatcher(RouteConfigWatcher* watcher) {
  std::lock_guard<std::mutex> lock(config_watch_lock_);
  config_watchers_.push_back(watcher);
}

void ClusterAgent::RemoveConfigWatcher(RouteConfigWatcher* watcher) {
  std::lock_guard<std::mutex> lock(config_watch_lock_);
  auto it = std::find(config_watchers_.rbegin(), config_watchers_.rend(), watcher);
  if (it != config_watchers_.rend()) config_watchers_.erase(std::next(it).base());
}

void ClusterAgent::OnNewRouteConfig(const RouteConfig& cfg) {
  {
    std::lock_guard<std::mutex> lock(rev_lock_);
    if (cfg.revID >= 0 &&
        (rev_epoch_ > cfg.revEpoch || (rev_epoch_ == cfg.revEpoch && rev_id_ >= cfg.revID))) {
      return;
    }
    LogDebugf("Cluster agent applying config rev id: {}, rev epoch: {}\n", cfg.revID, cfg.revEpoch);
    rev_id_ = cfg.revID;
    rev_epoch_ = cfg.revEpoch;
  }
  std::vector<RouteConfigWatcher*> watchers;
  {
    std::lock_guard<std::mutex> lock(config_watch_lock_);
    watchers = config_watchers_;
  }
  for (RouteConfigWatcher* w : watchers) w->OnNewRouteConfig(cfg);
}

base::Result<std::shared_ptr<PendingOp>> ClusterAgent::DQLQuery(DQLQueryOptions opts,
                                                                DQLQueryCallback cb) {
  return dql_->DQLQuery(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> ClusterAgent::PreparedDQLQuery(DQLQueryOptions opts,
                                                                        DQLQueryCallback cb) {
  return dql_->PreparedDQLQuery(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> ClusterAgent::DoHTTPRequest(const HTTPRequest& req,
                                                                     HTTPCallback cb) {
  return http_->DoHTTPRequest(req, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> ClusterAgent::AnalyticsQuery(
    const AnalyticsQueryOptions& opts, AnalyticsQueryCallback cb) {
  return analytics_->AnalyticsQuery(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> ClusterAgent::SearchQuery(const SearchQueryOptions& opts,
                                                                   SearchQueryCallback cb) {
  return search_->SearchQuery(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> ClusterAgent::ViewQuery(const ViewQueryOptions& opts,
                                                                 ViewQueryCallback cb) {
  return views_->ViewQuery(opts, std::move(cb));
}

base::Error ClusterAgent::Close() {
  diagnostics_->Close();
  RemoveConfigWatcher(search_.get());
  RemoveConfigWatcher(http_mux_.get());
  http_->Close();
  if (telemetry_) RemoveConfigWatcher(telemetry_.get());
  return {};
}

base::Error ClusterAgent::ReconfigureSecurity(const ReconfigureSecurityOptions& opts) {
  std::shared_ptr<const AgentTLSConfig> tls;
  std::shared_ptr<AuthProvider> auth;
  {
    std::lock_guard<std::mutex> lock(connection_settings_lock_);
    auth = opts.Auth ? opts.Auth : auth_;
    auto made = agent_internal::TLSFromOptions(opts, auth);
    if (!made.ok()) return made.error();
    tls = std::move(made).value();
    auth_ = auth;
    tls_config_ = tls;
  }
  http_mux_->UpdateTLS(HTTPTlsFor(tls), auth);
  if (telemetry_) telemetry_->UpdateTLS(tls, auth);
  return {};
}

std::vector<std::string> ClusterAgent::MgmtEps() const {
  std::vector<std::string> out;
  for (const auto& ep : http_mux_->MgmtEps()) out.push_back(ep.Address);
  return out;
}

std::vector<std::string> ClusterAgent::DqlEps() const {
  std::vector<std::string> out;
  for (const auto& ep : http_mux_->DqlEps()) out.push_back(ep.Address);
  return out;
}

}  // namespace hdcore
