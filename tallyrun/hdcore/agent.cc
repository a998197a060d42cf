#include "hdcore/agent.h"

#include <algorithm>
#include <utility>

#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/ids.h"
#include "hdcore/logging.h"
#include "hdcore/service_http.h"

namespace hdcore {
namespace {

constexpr const char* kVersion = "v10.9.0";

template <typename T>
T AtLeastOne(T value, T fallback) {
  return value < T(1) ? fallback : value;
}

std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds value,
                                   std::chrono::nanoseconds fallback) {
  return value.count() < 1 ? fallback : value;
}

}  // namespace

namespace agent_internal {

std::shared_ptr<TracerComponent> MakeTracer(const TracerConfig& tracer, const MeterConfig& meter,
                                            const ObservabilityConfig& observability) {
  std::vector<ObservabilitySemanticConvention> opt_in;
  for (int c : observability.SemanticConventionOptIn) {
    opt_in.push_back(static_cast<ObservabilitySemanticConvention>(c));
  }
  return std::make_shared<TracerComponent>(tracer.Tracer, opt_in, tracer.NoRootTraceSpans,
                                           meter.Meter);
}

HTTPComponent::Options MakeHTTPOptions(const std::string& user_agent,
                                       std::shared_ptr<const RetryStrategy> retry,
                                       const InternalConfig& internal, const HTTPConfig& http,
                                       bool per_host_limit) {
  HTTPComponent::Options ho;
  ho.UserAgent = user_agent;
  ho.DefaultRetryStrategy = std::move(retry);
  ho.AllowInsightSuite = internal.AllowInsightSuite;
  ho.Client.ConnectTimeout = OrDefault(http.ConnectTimeout, std::chrono::seconds(30));
  ho.Client.IdleConnectionTimeout = OrDefault(http.IdleConnectionTimeout, std::chrono::seconds(1));
  ho.Client.MaxIdleConns = static_cast<int>(http.MaxIdleConns);
  ho.Client.MaxIdleConnsPerHost = static_cast<int>(http.MaxIdleConnsPerHost);
  ho.Client.MaxConnsPerHost = per_host_limit ? static_cast<int>(http.MaxConnsPerHost) : 0;
  return ho;
}

base::Result<std::shared_ptr<const AgentTLSConfig>> TLSFromOptions(
    const ReconfigureSecurityOptions& opts, std::shared_ptr<AuthProvider> auth) {
  if (!opts.UseTLS) return std::shared_ptr<const AgentTLSConfig>();
  if (!opts.TLSRootCAProvider) {
    return WrapError(Twin(ErrInvalidArgument),
                     "must provide TLSRootCAProvider when UseTLS is true");
  }
  return CreateAgentTLSConfig(opts.TLSRootCAProvider, opts.TLSSkipVerify, std::move(auth));
}

RouteEndpoints HTTPSeedEndpoints(const std::vector<std::string>& addrs, bool https) {
  RouteEndpoints out;
  for (const auto& h : addrs) {
    (https ? out.SSLEndpoints : out.NonSSLEndpoints)
        .push_back({(https ? "https://" : "http://") + h, true});
  }
  return out;
}

}  // namespace agent_internal

base::Result<std::shared_ptr<Agent>> Agent::New(const AgentConfig& config, Hooks hooks) {
  LogInfof("SDK Version: hdcore/{}", kVersion);
  LogInfof("Creating new agent: {}", config);

  std::shared_ptr<Agent> agent(new Agent());
  agent->client_id_ = FormatHdUID(RandomHdUID());
  agent->err_map_ = std::make_shared<ErrMapComponent>(config.BucketName);
  agent->bucket_name_ = config.BucketName;
  agent->default_retry_strategy_ = config.DefaultRetryStrategy;
  agent->auth_ = config.SecurityConfig.Auth;
  std::tie(agent->shutdown_sig_, agent->release_shutdown_) =
      base::WithCancel(base::Context::Background());

  const SecurityConfig& sec = config.SecurityConfig;
  auto tls = SetupTLSConfig(config.SeedConfig.MemdAddrs, sec);
  if (!tls.ok()) return tls.error();
  agent->tls_config_ = std::move(tls).value();

  const int64_t min_size = AtLeastOne<int64_t>(config.CompressionConfig.MinSize, 32);
  double min_ratio = config.CompressionConfig.MinRatio;
  if (min_ratio <= 0) min_ratio = 0.83;
  if (min_ratio >= 1) min_ratio = 1.0;
  if (!agent->default_retry_strategy_) {
    agent->default_retry_strategy_ = std::make_shared<FailFastRetryStrategy>();
  }
  agent->auth_mechanisms_ =
      AuthMechanismsFromConfig(sec.Auth.get(), sec.AuthMechanisms, agent->tls_config_ != nullptr);

  const bool https = sec.UseTLS && !sec.NoTLSSeedNode;
  RouteEndpoints mgmt_seeds = agent_internal::HTTPSeedEndpoints(config.SeedConfig.HTTPAddrs, https);
  const std::vector<RouteEndpoint> http_seeds =
      https ? mgmt_seeds.SSLEndpoints : mgmt_seeds.NonSSLEndpoints;
  RouteEndpoints kv_seeds;
  for (const auto& m : config.SeedConfig.MemdAddrs) {
    (https ? kv_seeds.SSLEndpoints : kv_seeds.NonSSLEndpoints).push_back({m, true});
  }
  if (config.SeedConfig.SRVRecord) {
    agent->srv_details_ = SrvDetails{kv_seeds, *config.SeedConfig.SRVRecord};
  }
  // Checked before any task starts, so a refusal leaves nothing running.
  std::string seed_node_addr;
  if (sec.NoTLSSeedNode) {
    auto seed = ParseSeedNode(config.SeedConfig.HTTPAddrs);
    if (!seed.ok()) return seed.error();
    seed_node_addr = std::move(seed).value();
  }

  ConfigManagementComponent::Options mo;
  mo.UseSSL = agent->tls_config_ != nullptr;
  mo.SeedNodeAddr = seed_node_addr;
  mo.NetworkType = config.IoConfig.NetworkType;
  for (const auto& list : {kv_seeds.SSLEndpoints, kv_seeds.NonSSLEndpoints}) {
    mo.SrcServers.insert(mo.SrcServers.end(), list.begin(), list.end());
  }
  mo.SrcServers.insert(mo.SrcServers.end(), http_seeds.begin(), http_seeds.end());
  agent->cfg_mgr_ = std::make_unique<ConfigManagementComponent>(std::move(mo));

  agent->tracer_ = agent_internal::MakeTracer(config.TracerConfig, config.MeterConfig,
                                              config.ObservabilityConfig);
  if (agent->tracer_->WantsConfig()) agent->cfg_mgr_->AddConfigWatcher(agent->tracer_.get());
  if (!sec.NoTLSSeedNode) {
    agent->telemetry_ = std::make_shared<TelemetryComponent>(
        config.TelemetryConfig.TelemetryReporter, TelemetryAgentName(config.UserAgent),
        agent->bucket_name_, sec.Auth, agent->tls_config_);
    if (agent->telemetry_->TelemetryEnabled()) {
      agent->cfg_mgr_->AddConfigWatcher(agent->telemetry_.get());
    }
  }

  if (config.OrphanReporterConfig.Enabled) {
    agent->zombie_logger_ = std::make_shared<ZombieLogger>(
        OrDefault(config.OrphanReporterConfig.ReportInterval, std::chrono::seconds(10)),
        static_cast<int>(AtLeastOne<int64_t>(config.OrphanReporterConfig.SampleSize, 10)));
    agent->zombie_thread_ = std::thread([z = agent->zombie_logger_] { z->Start(); });
  }

  MemdClientDialerComponent::Props dp;
  dp.KvConnectTimeout = OrDefault(config.KVConfig.ConnectTimeout, std::chrono::seconds(7));
  dp.ServerWaitTimeout = OrDefault(config.KVConfig.ServerWaitBackoff, std::chrono::seconds(5));
  dp.ClientID = agent->client_id_;
  dp.BreakerCfg = config.CircuitBreakerConfig;
  dp.CompressionMinSize = min_size;
  dp.CompressionMinRatio = min_ratio;
  dp.DisableDecompression = config.CompressionConfig.DisableDecompression;
  dp.NoTLSSeedNode = sec.NoTLSSeedNode;
  dp.ConnBufSize = config.KVConfig.ConnectionBufferSize;
  dp.ZombieLogger = agent->zombie_logger_;
  dp.Tracer = agent->tracer_;
  dp.Telemetry = agent->telemetry_;
  dp.CfgManager = agent->cfg_mgr_.get();
  dp.Bootstrap.Bucket = agent->bucket_name_;
  dp.Bootstrap.UserAgent = config.UserAgent;
  dp.Bootstrap.ErrMapManager = agent->err_map_;
  HelloProps& hello = dp.Bootstrap.HelloProps;
  const IoConfig& io = config.IoConfig;
  hello.MutationTokensEnabled = io.UseMutationTokens;
  hello.CollectionsEnabled = io.UseCollections;
  hello.CompressionEnabled = config.CompressionConfig.Enabled;
  hello.DurationsEnabled = io.UseDurations;
  hello.OutOfOrderEnabled = io.UseOutOfOrderResponses;
  hello.JSONFeatureEnabled = !io.DisableJSONHello;
  hello.XErrorFeatureEnabled = !io.DisableXErrorHello;
  hello.SyncReplicationEnabled = !io.DisableSyncReplicationHello;
  hello.PITRFeatureEnabled = io.EnablePITRHello;
  hello.ResourceUnitsEnabled = config.InternalConfig.EnableResourceUnitsTrackingHello;
  hello.ClusterMapNotificationsEnabled = io.UseClusterMapNotifications;
  agent->dialer_ = std::make_unique<MemdClientDialerComponent>(std::move(dp));

  Agent* self = agent.get();
  agent->srv_refresher_ = std::make_unique<SrvRefresher>(
      self, hooks.Resolve ? std::move(hooks.Resolve) : SystemSrvResolver(), hooks.SrvRetryWait);
  KvMux::Props kp;
  kp.CollectionsEnabled = io.UseCollections;
  kp.QueueSize = static_cast<int>(AtLeastOne<int64_t>(config.KVConfig.MaxQueueSize, 2048));
  kp.PoolSize = static_cast<int>(AtLeastOne<int64_t>(config.KVConfig.PoolSize, 1));
  kp.NoTLSSeedNode = sec.NoTLSSeedNode;
  kp.CfgMgr = agent->cfg_mgr_.get();
  kp.ErrMapMgr = agent->err_map_;
  kp.Dialer = agent->dialer_.get();
  kp.Tracer = agent->tracer_;
  // Runs on a connection task: the refresher takes it to a task of its own.
  kp.OnAllPipelinesDisconnected = [self] {
    if (!self->is_shutdown_.load()) self->srv_refresher_->MaybeRefresh();
  };
  agent->kv_mux_ = std::make_unique<KvMux>(
      std::move(kp), KvMux::InitialState(agent->bucket_name_, {KvTlsFor(agent->tls_config_),
                                                               agent->auth_mechanisms_, sec.Auth}));

  agent->dispatcher_ = std::make_unique<KvMuxDispatcher>(agent->kv_mux_.get());
  agent->collections_ = newCollectionIDManager(
      static_cast<int>(config.KVConfig.MaxQueueSize), agent->default_retry_strategy_,
      agent->dispatcher_.get(), agent->tracer_.get(), agent->cfg_mgr_.get());

  agent->crud_ =
      newCRUDComponent(agent->collections_, agent->default_retry_strategy_, agent->tracer_.get(),
                       agent->err_map_, agent->dispatcher_.get(), agent->dispatcher_.get(),
                       config.CompressionConfig.DisableDecompression, agent->dispatcher_.get());

  agent->observe_ = newObserveComponent(agent->collections_, agent->default_retry_strategy_,
                                        agent->tracer_.get(), agent->dispatcher_.get());
  agent->stats_ = newStatsComponent(agent->dispatcher_.get(), agent->tracer_.get(),
                                    agent->default_retry_strategy_);

  agent->http_mux_ = std::make_shared<HTTPMux>(HTTPTlsFor(agent->tls_config_), sec.Auth,
                                               config.CircuitBreakerConfig, sec.NoTLSSeedNode);
  agent->cfg_mgr_->AddConfigWatcher(agent->http_mux_.get());

  HTTPComponent::Options ho =
      agent_internal::MakeHTTPOptions(config.UserAgent, agent->default_retry_strategy_,
                                      config.InternalConfig, config.HTTPConfig, true);
  agent->http_ =
      HTTPComponent::New(std::move(ho), agent->http_mux_, agent->tracer_, agent->telemetry_);

  const std::string bucket = agent->bucket_name_;
  auto is_fallback = [bucket](const base::Error& err) {
    return isPollingFallbackError(err, bucket);
  };
  if (!config.SeedConfig.MemdAddrs.empty() || !bucket.empty()) {
    const ConfigPollerConfig& pc = config.ConfigPollerConfig;
    BaseHTTPConfigController::Props hp;
    hp.CfgMgr = agent->cfg_mgr_.get();
    hp.RetryDelay = OrDefault(pc.HTTPRetryDelay, std::chrono::seconds(10));
    hp.RedialPeriod = OrDefault(pc.HTTPRedialPeriod, std::chrono::seconds(10));
    hp.MaxWait = OrDefault(pc.HTTPMaxWait, std::chrono::seconds(5));
    hp.HTTP = agent->http_;
    hp.BucketName = bucket;
    if (sec.NoTLSSeedNode) {
      agent->poller_ = newSeedConfigController(http_seeds.front().Address, std::move(hp));
    } else {
      std::shared_ptr<HTTPStreamConfigController> http_poller;
      if (!bucket.empty()) http_poller = newHTTPConfigController(std::move(hp), agent->http_mux_);
      agent->config_fetcher_ =
          newKVCPConfigFetcher(OrDefault(pc.KvcpMaxWait, std::chrono::seconds(3)));
      KvcpConfigController::Props kvp;
      KvMux* mux = agent->kv_mux_.get();
      kvp.PipelineSnapshot = [mux]() -> base::Result<std::shared_ptr<ConfigPipelineSnapshot>> {
        auto snap = mux->GetPipelineSnapshot();
        if (!snap.ok()) return snap.error();
        return std::shared_ptr<ConfigPipelineSnapshot>(std::move(snap).value());
      };
      kvp.CfgMgr = agent->cfg_mgr_.get();
      kvp.PollPeriod = OrDefault(pc.KvcpPollPeriod, std::chrono::milliseconds(2500));
      kvp.Fetcher = agent->config_fetcher_.get();
      kvp.IsFallbackError = is_fallback;
      agent->poller_ =
          newPollerController(newKVCPConfigController(std::move(kvp)), std::move(http_poller),
                              agent->cfg_mgr_.get(), is_fallback);
      agent->cfg_mgr_->SetConfigFetcher(agent->config_fetcher_.get());
    }
  } else {
    LogDebugf(
        "No bucket name specified and only http addresses specified, not running config "
        "poller");
  }
  PollerErrorProvider poller_error;
  if (agent->poller_) {
    poller_error = [poller = agent->poller_.get()] { return poller->PollerError(); };
  }
  // The service components see bounded streams and the bootstrap's failures.
  auto service_http = std::make_shared<ServiceHTTP>(agent->http_, agent->http_mux_);
  agent->diagnostics_ = newDiagnosticsComponentFor(
      service_http, agent->dispatcher_.get(), agent->http_mux_, agent->http_, bucket,
      agent->default_retry_strategy_, std::move(poller_error));
  agent->dialer_->AddBootstrapFailHandler(agent->diagnostics_.get());
  agent->dialer_->AddKVCPUnsupportedHandler(self);

  agent->dql_ = DQLQueryComponent::New(service_http, agent->tracer_);
  agent->cfg_mgr_->AddConfigWatcher(agent->dql_.get());
  agent->search_ = SearchQueryComponent::New(agent->cfg_mgr_.get(), service_http, agent->tracer_);
  agent->analytics_ = AnalyticsQueryComponent::New(service_http, agent->tracer_);
  agent->views_ = ViewQueryComponent::New(service_http, agent->tracer_);

  RouteConfig seed;
  seed.revID = -1;
  seed.kvServerList = kv_seeds;
  seed.mgmtEpList = mgmt_seeds;
  agent->http_mux_->OnNewRouteConfig(seed);
  agent->kv_mux_->OnNewRouteConfig(seed);
  if (agent->poller_) {
    agent->poller_thread_ = std::thread([poller = agent->poller_] { poller->Run(); });
  }
  return agent;
}

Agent::~Agent() {
  if (!kv_mux_) return;  // construction gave up before starting anything
  if (!closed_.load()) (void)Close();
}

base::Error Agent::Close() {
  if (closed_.exchange(true)) return Twin(ErrConnectionShutDown);
  LogInfof("Agent closing");
  is_shutdown_.store(true);
  // A refresh waiting for records ends with the signal; none starts after.
  release_shutdown_();
  srv_refresher_->Stop();
  if (poller_) {
    poller_->Stop();
    if (poller_thread_.joinable()) poller_thread_.join();
  }
  cfg_mgr_->SetConfigFetcher(nullptr);
  diagnostics_->Close();
  dialer_->RemoveBootstrapFailHandler(diagnostics_.get());
  base::Error err = kv_mux_->Close();
  // The connections are closed: their bootstrap steps end.
  dialer_->Close();
  collections_->Close();
  cfg_mgr_->Close();
  if (zombie_logger_) {
    zombie_logger_->Stop();
    if (zombie_thread_.joinable()) zombie_thread_.join();
  }
  cfg_mgr_->RemoveConfigWatcher(search_.get());
  cfg_mgr_->RemoveConfigWatcher(dql_.get());
  cfg_mgr_->RemoveConfigWatcher(http_mux_.get());
  http_->Close();
  if (telemetry_ && telemetry_->TelemetryEnabled()) cfg_mgr_->RemoveConfigWatcher(telemetry_.get());
  if (tracer_->WantsConfig()) cfg_mgr_->RemoveConfigWatcher(tracer_.get());
  LogInfof("Agent close complete");
  return err;
}

std::vector<std::string> Agent::Addresses(std::vector<RouteEndpoint> eps) const {
  std::vector<std::string> out;
  out.reserve(eps.size());
  for (auto& ep : eps) out.push_back(std::move(ep.Address));
  return out;
}

std::vector<std::string> Agent::MemdEps() const {
  auto snap = kv_mux_->GetPipelineSnapshot();
  if (!snap.ok()) return {};
  return Addresses(snap.value()->State()->KvServerList());
}
std::vector<std::string> Agent::CapiEps() const { return Addresses(http_mux_->CapiEps()); }
std::vector<std::string> Agent::MgmtEps() const { return Addresses(http_mux_->MgmtEps()); }
std::vector<std::string> Agent::DqlEps() const { return Addresses(http_mux_->DqlEps()); }
std::vector<std::string> Agent::FtsEps() const { return Addresses(http_mux_->FtsEps()); }
std::vector<std::string> Agent::HdasEps() const { return Addresses(http_mux_->HdasEps()); }
std::vector<std::string> Agent::EventingEps() const { return Addresses(http_mux_->EventingEps()); }
std::vector<std::string> Agent::GSIEps() const { return Addresses(http_mux_->GSIEps()); }
std::vector<std::string> Agent::BackupEps() const { return Addresses(http_mux_->BackupEps()); }

bool Agent::HasCollectionsSupport() const {
  return kv_mux_->CollectionsEnabled() && kv_mux_->SupportsCollections();
}

bool Agent::IsSecure() const { return kv_mux_->IsSecure(); }

bool Agent::UsingGKVCP() const {
  auto snap = kv_mux_->GetPipelineSnapshot();
  return snap.ok() && snap.value()->State()->BktType() == BktTypeNone;
}

base::Result<bool> Agent::HasSeenConfig() const {
  auto rev = kv_mux_->ConfigRev();
  if (!rev.ok()) return rev.error();
  return rev.value() > -1;
}

base::Result<ConfigSnapshot> Agent::ConfigSnapshot() const { return kv_mux_->GetConfigSnapshot(); }

base::Result<std::shared_ptr<PendingOp>> Agent::WaitForConfigSnapshot(
    std::chrono::steady_clock::time_point deadline,
    std::function<void(base::Result<::hdcore::ConfigSnapshot>)> cb) {
  return kv_mux_->WaitForConfigSnapshot(deadline, std::move(cb));
}

CapabilityStatus Agent::BucketCapabilityStatus(BucketCapability cap) const {
  auto rev = kv_mux_->ConfigRev();
  if (!rev.ok() || rev.value() == -1) return CapabilityStatus::Unknown;
  return kv_mux_->GetBucketCapabilityStatus(cap);
}

KvMuxState::Security Agent::SecurityLocked() const {
  return {KvTlsFor(tls_config_), auth_mechanisms_, auth_};
}

void Agent::ForceReconnect() {
  KvMuxState::Security security;
  {
    std::lock_guard<std::mutex> lock(connection_settings_lock_);
    security = SecurityLocked();
  }
  kv_mux_->ReconfigureSecurity(std::move(security), true, true);
}

base::Error Agent::ReconfigureSecurity(const ReconfigureSecurityOptions& opts) {
  std::shared_ptr<const AgentTLSConfig> tls;
  std::shared_ptr<AuthProvider> auth;
  KvMuxState::Security security;
  {
    std::lock_guard<std::mutex> lock(connection_settings_lock_);
    auth = opts.Auth ? opts.Auth : auth_;
    std::vector<AuthMechanism> mechanisms =
        opts.AuthMechanisms.empty() ? auth_mechanisms_ : opts.AuthMechanisms;
    auto made = agent_internal::TLSFromOptions(opts, auth);
    if (!made.ok()) return made.error();
    tls = std::move(made).value();
    auth_ = auth;
    auth_mechanisms_ = std::move(mechanisms);
    tls_config_ = tls;
    security = SecurityLocked();
  }
  cfg_mgr_->UseTLS(tls != nullptr);
  kv_mux_->ReconfigureSecurity(std::move(security), !opts.NoReconnect, opts.Auth != nullptr);
  http_mux_->UpdateTLS(HTTPTlsFor(tls), auth);
  if (telemetry_) telemetry_->UpdateTLS(tls, auth);
  return {};
}

base::Error Agent::Reauthenticate(const ReauthenticateOptions& opts) {
  std::shared_ptr<AuthProvider> auth;
  {
    std::lock_guard<std::mutex> lock(connection_settings_lock_);
    auth = auth_;
  }
  auto jwt = std::dynamic_pointer_cast<AuthProviderJWT>(auth);
  if (!jwt || !jwt->ContainsJWT()) return {};
  return kv_mux_->ReauthenticateAuthBearer(std::move(jwt), opts.Deadline);
}

void Agent::onKVCPUnsupported(const base::Error& err) {
  if (poller_ && isPollingFallbackError(err, bucket_name_)) poller_->ForceHTTPPoller();
}

void Agent::resetConfig() {
  cfg_mgr_->ResetConfig();
  dialer_->ResetConfig();
}

std::vector<RouteConfigWatcher*> Agent::routeConfigWatchers() { return cfg_mgr_->Watchers(); }

void Agent::setSRVAddrs(RouteEndpoints addrs) {
  std::lock_guard<std::mutex> lock(srv_lock_);
  if (srv_details_) srv_details_->Addrs = std::move(addrs);
}

std::optional<SrvDetails> Agent::srv() {
  std::lock_guard<std::mutex> lock(srv_lock_);
  return srv_details_;
}

base::Result<std::shared_ptr<PendingOp>> Agent::Get(GetOptions opts, GetCallback cb) {
  return crud_->Get(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> Agent::GetAndTouch(GetAndTouchOptions opts,
                                                            GetAndTouchCallback cb) {
  return crud_->GetAndTouch(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> Agent::GetAndLock(GetAndLockOptions opts,
                                                           GetAndLockCallback cb) {
  return crud_->GetAndLock(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> Agent::GetOneReplica(GetOneReplicaOptions opts,
                                                              GetReplicaCallback cb) {
  return crud_->GetOneReplica(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> Agent::Touch(TouchOptions opts, TouchCallback cb) {
  return crud_->Touch(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> Agent::Unlock(UnlockOptions opts, UnlockCallback cb) {
  return crud_->Unlock(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> Agent::Delete(DeleteOptions opts, DeleteCallback cb) {
  return crud_->Delete(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> Agent::Add(AddOptions opts, StoreCallback cb) {
  return crud_->Add(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> Agent::Set(SetOptions opts, StoreCallback cb) {
  return crud_->Set(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> Agent::Replace(ReplaceOptions opts, StoreCallback cb) {
  return crud_->Replace(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> Agent::GetRandom(GetRandomOptions opts,
                                                          GetRandomCallback cb) {
  return crud_->GetRandom(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> Agent::GetMeta(GetMetaOptions opts, GetMetaCallback cb) {
  return crud_->GetMeta(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> Agent::SetMeta(SetMetaOptions opts, SetMetaCallback cb) {
  return crud_->SetMeta(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> Agent::DeleteMeta(DeleteMetaOptions opts,
                                                           DeleteMetaCallback cb) {
  return crud_->DeleteMeta(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> Agent::Append(AdjoinOptions opts, AdjoinCallback cb) {
  return crud_->adjoin("Append", memd::CmdAppend, std::move(cb), opts);
}

base::Result<std::shared_ptr<PendingOp>> Agent::Prepend(AdjoinOptions opts, AdjoinCallback cb) {
  return crud_->adjoin("Prepend", memd::CmdPrepend, std::move(cb), opts);
}

base::Result<std::shared_ptr<PendingOp>> Agent::Increment(CounterOptions opts, CounterCallback cb) {
  return crud_->counter("Increment", memd::CmdIncrement, std::move(cb), opts);
}

base::Result<std::shared_ptr<PendingOp>> Agent::Decrement(CounterOptions opts, CounterCallback cb) {
  return crud_->counter("Decrement", memd::CmdDecrement, std::move(cb), opts);
}

base::Result<std::shared_ptr<PendingOp>> Agent::DQLQuery(DQLQueryOptions opts,
                                                         DQLQueryCallback cb) {
  return dql_->DQLQuery(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> Agent::PreparedDQLQuery(DQLQueryOptions opts,
                                                                 DQLQueryCallback cb) {
  return dql_->PreparedDQLQuery(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> Agent::DoHTTPRequest(const HTTPRequest& req,
                                                              HTTPCallback cb) {
  return http_->DoHTTPRequest(req, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> Agent::Ping(PingOptions opts, PingCallback cb) {
  return diagnostics_->Ping(std::move(cb), std::move(opts));
}

base::Result<DiagnosticInfo> Agent::Diagnostics(const DiagnosticsOptions&) {
  return diagnostics_->Diagnostics();
}

base::Result<std::shared_ptr<PendingOp>> Agent::WaitUntilReady(
    std::chrono::steady_clock::time_point deadline, WaitUntilReadyOptions opts,
    WaitUntilReadyCallback cb) {
  const bool given = !opts.ServiceTypes.empty();
  if (!given) opts.ServiceTypes = {ServiceType::MemdService};
  return diagnostics_->WaitUntilReady(deadline, given, std::move(cb), opts.DesiredState,
                                      std::move(opts.ServiceTypes), std::move(opts.RetryStrategy));
}

base::Result<std::shared_ptr<PendingOp>> Agent::GetCollectionID(const std::string& scope_name,
                                                                const std::string& collection_name,
                                                                GetCollectionIDOptions opts,
                                                                GetCollectionIDCallback cb) {
  return collections_->GetCollectionID(scope_name, collection_name, std::move(cb),
                                       std::move(opts.RetryStrategy), opts.TraceContext,
                                       opts.Deadline, opts.User);
}

base::Result<std::shared_ptr<PendingOp>> Agent::AnalyticsQuery(const AnalyticsQueryOptions& opts,
                                                               AnalyticsQueryCallback cb) {
  return analytics_->AnalyticsQuery(opts, std::move(cb));
}
base::Result<std::shared_ptr<PendingOp>> Agent::SearchQuery(const SearchQueryOptions& opts,
                                                            SearchQueryCallback cb) {
  return search_->SearchQuery(opts, std::move(cb));
}
base::Result<std::shared_ptr<PendingOp>> Agent::ViewQuery(const ViewQueryOptions& opts,
                                                          ViewQueryCallback cb) {
  return views_->ViewQuery(opts, std::move(cb));
}
base::Result<std::shared_ptr<PendingOp>> Agent::Stats(StatsOptions opts, StatsCallback cb) {
  return stats_->Stats(opts, std::move(cb));
}
base::Result<std::shared_ptr<PendingOp>> Agent::Observe(const ObserveOptions& opts,
                                                        ObserveCallback cb) {
  return observe_->Observe(opts, std::move(cb));
}
base::Result<std::shared_ptr<PendingOp>> Agent::ObserveVb(const ObserveVbOptions& opts,
                                                          ObserveVbCallback cb) {
  return observe_->ObserveVb(opts, std::move(cb));
}
base::Result<std::shared_ptr<PendingOp>> Agent::LookupIn(const LookupInOptions& opts,
                                                         LookupInCallback cb) {
  return crud_->LookupIn(opts, std::move(cb));
}
base::Result<std::shared_ptr<PendingOp>> Agent::LookupInAnyReplica(const std::string& server_group,
                                                                   const LookupInOptions& opts,
                                                                   LookupInCallback cb) {
  return crud_->LookupInAnyReplica(server_group, std::move(cb), opts);
}
base::Result<std::shared_ptr<PendingOp>> Agent::MutateIn(const MutateInOptions& opts,
                                                         MutateInCallback cb) {
  return crud_->MutateIn(opts, std::move(cb));
}
base::Result<std::shared_ptr<PendingOp>> Agent::RangeScanCreate(uint16_t vb_id,
                                                                const RangeScanCreateOptions& opts,
                                                                RangeScanCreateCallback cb) {
  return crud_->RangeScanCreate(vb_id, opts, std::move(cb));
}
base::Result<std::shared_ptr<PendingOp>> Agent::GetCollectionManifest(
    GetCollectionManifestOptions opts, GetCollectionManifestCallback cb) {
  return collections_->GetCollectionManifest(
      std::move(cb), opts.TraceContext, std::move(opts.RetryStrategy), opts.Deadline, opts.User);
}

base::Result<std::shared_ptr<PendingOp>> Agent::GetAllCollectionManifests(
    GetAllCollectionManifestsOptions opts, GetAllCollectionManifestsCallback cb) {
  return collections_->GetAllCollectionManifests(
      std::move(cb), opts.TraceContext, std::move(opts.RetryStrategy), opts.Deadline, opts.User);
}

}  // namespace hdcore
