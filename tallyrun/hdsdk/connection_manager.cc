#include "hdsdk/connection_manager.h"

#include "hdcore/errors.h"
#include "hdsdk/analytics.h"
#include "hdsdk/analytics_index_manager.h"
#include "hdsdk/bucket_manager.h"
#include "hdsdk/bulk_provider_core.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection_manager.h"
#include "hdsdk/diagnostics.h"
#include "hdsdk/error_translation.h"
#include "hdsdk/eventing_function_manager.h"
#include "hdsdk/internal_cluster.h"
#include "hdsdk/kv_provider_core.h"
#include "hdsdk/logging.h"
#include "hdsdk/logging_meter.h"
#include "hdsdk/query_index_manager.h"
#include "hdsdk/search.h"
#include "hdsdk/search_index_manager.h"
#include "hdsdk/threshold_tracer.h"
#include "hdsdk/transactions_provider_core.h"
#include "hdsdk/user_manager.h"
#include "hdsdk/view_index_manager.h"
#include "hdsdk/views.h"
#include "hdsdk/wait_until_ready.h"

namespace hdsdk {

StdConnectionMgr::StdConnectionMgr(
    std::shared_ptr<const hdcore::RetryStrategy> retry_strategy_wrapper,
    const TimeoutsConfig& timeouts, std::shared_ptr<TracerWrapper> tracer,
    std::shared_ptr<MeterWrapper> meter, std::string preferred_server_group)
    : retry_strategy_wrapper_(std::move(retry_strategy_wrapper)),
      timeouts_(timeouts),
      tracer_(std::move(tracer)),
      meter_(std::move(meter)),
      current_meter_(meter_.get()),
      preferred_server_group_(std::move(preferred_server_group)) {}

StdConnectionMgr::~StdConnectionMgr() {
  // A cluster dropped without Close (or whose Connect failed) still stops
  // every task it started.
  if (!closed_.load()) (void)close();
}

base::Error StdConnectionMgr::buildConfig(const Cluster& cluster) {
  std::lock_guard<std::mutex> lock(lock_);
  const AppTelemetryConfig& telemetry = cluster.appTelemetryConfig();
  if (!telemetry.Disabled) {
    app_telemetry_reporter_ =
        hdcore::CreateTelemetryReporter(telemetry.ExternalEndpoint, telemetry.Backoff,
                                        telemetry.PingInterval, telemetry.PingTimeout);
  }
  hdcore::AgentGroupConfig cfg;
  hdcore::AgentConfig& a = cfg.AgentConfig;
  a.UserAgent = "hdsdk/v2.10.0";
  a.SecurityConfig.AuthMechanisms = cluster.securityConfig().AllowedSaslMechanisms;
  a.IoConfig.UseMutationTokens = cluster.useMutationTokens();
  a.IoConfig.UseDurations = cluster.useServerDurations();
  a.IoConfig.UseOutOfOrderResponses = true;
  a.IoConfig.UseCollections = true;
  a.IoConfig.UseClusterMapNotifications = true;
  a.KVConfig.ConnectTimeout = cluster.timeoutsConfig().ConnectTimeout;
  a.KVConfig.ConnectionBufferSize = cluster.internalConfig().ConnectionBufferSize;
  a.DefaultRetryStrategy = retry_strategy_wrapper_;
  const CircuitBreakerConfig& cb = cluster.circuitBreakerConfig();
  a.CircuitBreakerConfig.Enabled = !cb.Disabled;
  a.CircuitBreakerConfig.VolumeThreshold = cb.VolumeThreshold;
  a.CircuitBreakerConfig.ErrorThresholdPercentage = cb.ErrorThresholdPercentage;
  a.CircuitBreakerConfig.SleepWindow = cb.SleepWindow;
  a.CircuitBreakerConfig.RollingWindow = cb.RollingWindow;
  a.CircuitBreakerConfig.CanaryTimeout = cb.CanaryTimeout;
  if (cb.CompletionCallback) {
    a.CircuitBreakerConfig.CompletionCallback =
        [fn = cb.CompletionCallback](const base::Error& err) {
          return fn(MaybeEnhanceCoreErr(err));
        };
  }
  const OrphanReporterConfig& orphan = cluster.orphanLogger();
  a.OrphanReporterConfig.Enabled = !orphan.Disabled;
  a.OrphanReporterConfig.ReportInterval = orphan.ReportInterval;
  a.OrphanReporterConfig.SampleSize = orphan.SampleSize;
  a.TracerConfig.Tracer = std::make_shared<CoreRequestTracerWrapper>(tracer_->tracer());
  a.TracerConfig.NoRootTraceSpans = true;
  const CompressionConfig& comp = cluster.compressionConfig();
  a.CompressionConfig.Enabled = !comp.Disabled;
  a.CompressionConfig.MinSize = comp.MinSize;
  a.CompressionConfig.MinRatio = comp.MinRatio;
  a.TelemetryConfig.TelemetryReporter = app_telemetry_reporter_;

  if (base::Error err = cfg.FromConnStr(cluster.cSpec().String())) return err;
  a.SecurityConfig.Auth = std::make_shared<CoreAuthWrapper>(cluster.auth());
  if (a.SecurityConfig.UseTLS) {
    const SecurityConfig& sec = cluster.securityConfig();
    if (cluster.internalConfig().TLSRootCAProvider) {
      a.SecurityConfig.TLSRootCAProvider = cluster.internalConfig().TLSRootCAProvider;
    } else if (sec.TLSRootCAs || sec.TLSSkipVerify) {
      a.SecurityConfig.TLSRootCAProvider = [pool = sec.TLSRootCAs, skip = sec.TLSSkipVerify]()
          -> std::shared_ptr<const hdcore::CertPool> { return skip ? nullptr : pool; };
      a.SecurityConfig.TLSSkipVerify = sec.TLSSkipVerify;
    }
  }
  config_ = std::move(cfg);
  return base::Error();
}

base::Error StdConnectionMgr::connect() {
  std::lock_guard<std::mutex> lock(lock_);
  auto group = hdcore::AgentGroup::New(config_);
  if (!group.ok()) return MaybeEnhanceCoreErr(group.error());
  agentgroup_ = std::move(*group);
  hdcore::AgentGroup* g = agentgroup_.get();
  auto labels = [g] { return g->Labels(); };
  meter_->SetClusterLabelsProvider(labels);
  {
    std::lock_guard<std::mutex> tl(tracer_lock_);
    tracer_ = std::make_shared<TracerWrapper>(tracer_->tracer(), labels);
  }
  group_ptr_.store(g);
  return base::Error();
}

base::Result<hdcore::AgentGroup*> StdConnectionMgr::group() {
  if (base::Error err = refusal(closed_.load())) return err;
  hdcore::AgentGroup* g = group_ptr_.load();
  if (!g) return base::New("cluster not yet connected");
  return g;
}

base::Error StdConnectionMgr::openBucket(const std::string& bucket_name) {
  auto g = group();
  if (!g.ok()) return g.error();
  return (*g)->OpenBucket(bucket_name);
}

base::Result<std::shared_ptr<hdcore::Agent>> StdConnectionMgr::connection(
    const std::string& bucket_name) {
  auto g = group();
  if (!g.ok()) return g.error();
  auto agent = (*g)->GetAgent(bucket_name);
  if (!agent) return base::New("bucket not yet connected");
  return agent;
}

std::shared_ptr<TracerWrapper> StdConnectionMgr::tracer() {
  std::lock_guard<std::mutex> lock(tracer_lock_);
  return tracer_;
}

base::Result<std::shared_ptr<QueryProvider>> StdConnectionMgr::getQueryProvider() {
  auto g = group();
  if (!g.ok()) return g.error();
  return std::shared_ptr<QueryProvider>(std::make_shared<QueryProviderCore>(
      std::make_shared<QueryProviderWrapper>(*g), retry_strategy_wrapper_, timeouts_.QueryTimeout,
      tracer()));
}

base::Result<std::shared_ptr<AnalyticsProvider>> StdConnectionMgr::getAnalyticsProvider() {
  auto g = group();
  if (!g.ok()) return g.error();
  return std::shared_ptr<AnalyticsProvider>(std::make_shared<AnalyticsProviderCore>(
      std::make_shared<AnalyticsProviderWrapper>(*g), retry_strategy_wrapper_,
      timeouts_.AnalyticsTimeout, tracer()));
}

base::Result<std::shared_ptr<SearchProvider>> StdConnectionMgr::getSearchProvider() {
  auto g = group();
  if (!g.ok()) return g.error();
  return std::shared_ptr<SearchProvider>(std::make_shared<SearchProviderCore>(
      std::make_shared<SearchProviderWrapper>(*g), retry_strategy_wrapper_, timeouts_.SearchTimeout,
      tracer()));
}

base::Result<std::shared_ptr<ViewProvider>> StdConnectionMgr::getViewProvider(
    const std::string& bucket_name) {
  auto agent = connection(bucket_name);
  if (!agent.ok()) return agent.error();
  return std::shared_ptr<ViewProvider>(std::make_shared<ViewProviderCore>(
      std::make_shared<ViewProviderWrapper>(std::move(*agent)), bucket_name,
      retry_strategy_wrapper_, timeouts_.ViewTimeout, tracer()));
}

base::Result<std::shared_ptr<KvBulkProvider>> ConnectionManager::getKvBulkProvider(
    const std::string&) {
  return ErrFeatureNotAvailable;
}

base::Error ConnectionManager::refusal(bool closed) const {
  if (inForkedChild()) {
    return base::Errorf(
        "cluster was connected by process {}: a forked child cannot use it, connect anew",
        ownerPid_);
  }
  if (closed) return ErrClusterClosed;
  return base::Error();
}

base::Result<KvCapabilityVerifier> ConnectionManager::getKvCapabilitiesProvider(
    const std::string&) {
  return ErrFeatureNotAvailable;
}

base::Error ConnectionManager::initTransactions(const TransactionsConfig&, const Cluster&) {
  return base::Error();
}

base::Result<std::shared_ptr<TransactionsProvider>> ConnectionManager::getTransactionsProvider() {
  return ErrFeatureNotAvailable;
}

base::Error StdConnectionMgr::initTransactions(const TransactionsConfig& config,
                                               const Cluster& cluster) {
  // The manager's tasks still reach the agents while close stops them, so
  // this bypasses the closed check of group().
  TransactionsAgentSource agents;
  agents.OpenBucket = [this](const std::string& bucket) -> base::Error {
    hdcore::AgentGroup* g = group_ptr_.load();
    if (!g) return base::New("cluster not yet connected");
    return g->OpenBucket(bucket);
  };
  agents.GetAgent = [this](const std::string& bucket) -> std::shared_ptr<hdcore::Agent> {
    hdcore::AgentGroup* g = group_ptr_.load();
    return g ? g->GetAgent(bucket) : nullptr;
  };
  auto provider =
      TransactionsProviderCore::Init(config, std::move(agents), cluster.timeoutsConfig().KVTimeout,
                                     preferred_server_group_, &cluster);
  if (!provider.ok()) return provider.error();
  std::lock_guard<std::mutex> lock(transactions_lock_);
  transactions_ = std::move(*provider);
  return base::Error();
}

base::Result<std::shared_ptr<TransactionsProvider>> StdConnectionMgr::getTransactionsProvider() {
  if (base::Error err = refusal(closed_.load())) return err;
  std::lock_guard<std::mutex> lock(transactions_lock_);
  if (!transactions_) return ErrFeatureNotAvailable;
  return std::shared_ptr<TransactionsProvider>(transactions_);
}

base::Result<std::shared_ptr<CoreKvAgent>> StdConnectionMgr::coreAgent(
    const std::string& bucket_name, std::shared_ptr<TracerWrapper>* tracer) {
  auto agent = connection(bucket_name);
  if (!agent.ok()) return agent.error();
  *tracer = this->tracer();
  return std::make_shared<CoreKvAgent>(std::move(*agent));
}

base::Result<std::shared_ptr<KvBulkProvider>> StdConnectionMgr::getKvBulkProvider(
    const std::string& bucket_name) {
  std::shared_ptr<TracerWrapper> tracer;
  auto agent = coreAgent(bucket_name, &tracer);
  if (!agent.ok()) return agent.error();
  return std::shared_ptr<KvBulkProvider>(
      std::make_shared<KvBulkProviderCore>(std::move(*agent), std::move(tracer), meter_.get()));
}

base::Result<KvCapabilityVerifier> StdConnectionMgr::getKvCapabilitiesProvider(
    const std::string& bucket_name) {
  auto agent = connection(bucket_name);
  if (!agent.ok()) return agent.error();
  return KvCapabilityVerifier([a = std::move(*agent)](hdcore::BucketCapability cap) {
    return a->BucketCapabilityStatus(cap);
  });
}

base::Result<std::shared_ptr<KvProvider>> StdConnectionMgr::getKvProvider(
    const std::string& bucket_name) {
  std::shared_ptr<TracerWrapper> tracer;
  auto agent = coreAgent(bucket_name, &tracer);
  if (!agent.ok()) return agent.error();
  return std::shared_ptr<KvProvider>(std::make_shared<KvProviderCore>(
      std::move(*agent), std::move(tracer), preferred_server_group_));
}

base::Result<std::shared_ptr<HTTPProvider>> StdConnectionMgr::getHTTPProvider(
    const std::string& bucket_name) {
  auto g = group();
  if (!g.ok()) return g.error();
  if (bucket_name.empty()) {
    return std::shared_ptr<HTTPProvider>(std::make_shared<HTTPProviderWrapper>(*g));
  }
  auto agent = (*g)->GetAgent(bucket_name);
  if (!agent) return base::New("bucket not yet connected");
  return std::shared_ptr<HTTPProvider>(std::make_shared<HTTPProviderWrapper>(std::move(agent)));
}

base::Result<std::shared_ptr<MgmtProvider>> StdConnectionMgr::getMgmtProvider(
    const std::string& bucket_name) {
  auto http = getHTTPProvider(bucket_name);
  if (!http.ok()) return http.error();
  return std::shared_ptr<MgmtProvider>(std::make_shared<MgmtProviderCore>(
      std::move(*http), timeouts_.ManagementTimeout, retry_strategy_wrapper_));
}

base::Result<std::shared_ptr<BucketManagementProvider>>
ConnectionManager::getBucketManagementProvider() {
  return ErrFeatureNotAvailable;
}

base::Result<std::shared_ptr<QueryIndexProvider>> ConnectionManager::getQueryIndexProvider() {
  return ErrFeatureNotAvailable;
}

base::Result<std::shared_ptr<CollectionsManagementProvider>>
ConnectionManager::getCollectionsManagementProvider(const std::string&) {
  return ErrFeatureNotAvailable;
}

base::Result<std::shared_ptr<ViewIndexProvider>> ConnectionManager::getViewIndexProvider(
    const std::string&) {
  return ErrFeatureNotAvailable;
}

base::Result<std::shared_ptr<UserManagerProvider>> ConnectionManager::getUserManagerProvider() {
  return ErrFeatureNotAvailable;
}

base::Result<std::shared_ptr<SearchIndexProvider>> ConnectionManager::getSearchIndexProvider() {
  return ErrFeatureNotAvailable;
}

base::Result<std::shared_ptr<EventingManagementProvider>>
ConnectionManager::getEventingManagementProvider() {
  return ErrFeatureNotAvailable;
}

base::Result<std::shared_ptr<AnalyticsIndexProvider>>
ConnectionManager::getAnalyticsIndexProvider() {
  return ErrFeatureNotAvailable;
}

base::Result<std::shared_ptr<BucketManagementProvider>>
StdConnectionMgr::getBucketManagementProvider() {
  auto mgmt = getMgmtProvider("");
  if (!mgmt.ok()) return mgmt.error();
  return std::shared_ptr<BucketManagementProvider>(
      std::make_shared<BucketManagementProviderCore>(std::move(*mgmt), tracer()));
}

base::Result<std::shared_ptr<QueryIndexProvider>> StdConnectionMgr::getQueryIndexProvider() {
  auto query = getQueryProvider();
  if (!query.ok()) return query.error();
  return std::shared_ptr<QueryIndexProvider>(std::make_shared<QueryIndexProviderCore>(
      std::move(*query), timeouts_.ManagementTimeout, tracer()));
}

base::Result<std::shared_ptr<CollectionsManagementProvider>>
StdConnectionMgr::getCollectionsManagementProvider(const std::string& bucket_name) {
  auto mgmt = getMgmtProvider(bucket_name);
  if (!mgmt.ok()) return mgmt.error();
  auto caps = getKvCapabilitiesProvider(bucket_name);
  if (!caps.ok()) return caps.error();
  return std::shared_ptr<CollectionsManagementProvider>(
      std::make_shared<CollectionsManagementProviderCore>(std::move(*mgmt), std::move(*caps),
                                                          bucket_name, tracer()));
}

base::Result<std::shared_ptr<ViewIndexProvider>> StdConnectionMgr::getViewIndexProvider(
    const std::string& bucket_name) {
  auto mgmt = getMgmtProvider(bucket_name);
  if (!mgmt.ok()) return mgmt.error();
  return std::shared_ptr<ViewIndexProvider>(
      std::make_shared<ViewIndexProviderCore>(std::move(*mgmt), bucket_name, tracer()));
}

base::Result<std::shared_ptr<UserManagerProvider>> StdConnectionMgr::getUserManagerProvider() {
  auto mgmt = getMgmtProvider("");
  if (!mgmt.ok()) return mgmt.error();
  return std::shared_ptr<UserManagerProvider>(
      std::make_shared<UserManagerProviderCore>(std::move(*mgmt), tracer()));
}

base::Result<std::shared_ptr<SearchIndexProvider>> StdConnectionMgr::getSearchIndexProvider() {
  auto g = group();
  if (!g.ok()) return g.error();
  auto mgmt = getMgmtProvider("");
  if (!mgmt.ok()) return mgmt.error();
  hdcore::AgentGroupInternal internal = (*g)->Internal();
  return std::shared_ptr<SearchIndexProvider>(std::make_shared<SearchIndexProviderCore>(
      std::move(*mgmt),
      [internal](hdcore::SearchCapability cap) { return internal.SearchCapabilityStatus(cap); },
      tracer()));
}

base::Result<std::shared_ptr<EventingManagementProvider>>
StdConnectionMgr::getEventingManagementProvider() {
  auto mgmt = getMgmtProvider("");
  if (!mgmt.ok()) return mgmt.error();
  return std::shared_ptr<EventingManagementProvider>(
      std::make_shared<EventingManagementProviderCore>(std::move(*mgmt), tracer()));
}

base::Result<std::shared_ptr<AnalyticsIndexProvider>>
StdConnectionMgr::getAnalyticsIndexProvider() {
  auto analytics = getAnalyticsProvider();
  if (!analytics.ok()) return analytics.error();
  auto mgmt = getMgmtProvider("");
  if (!mgmt.ok()) return mgmt.error();
  return std::shared_ptr<AnalyticsIndexProvider>(std::make_shared<AnalyticsIndexProviderCore>(
      std::move(*analytics), std::move(*mgmt), timeouts_.AnalyticsTimeout, tracer()));
}

base::Result<std::shared_ptr<InternalProvider>> StdConnectionMgr::getInternalProvider() {
  auto mgmt = getMgmtProvider("");
  if (!mgmt.ok()) return mgmt.error();
  return std::shared_ptr<InternalProvider>(
      std::make_shared<InternalProviderCore>(std::move(*mgmt), tracer()));
}

base::Result<std::shared_ptr<DiagnosticsProvider>> StdConnectionMgr::getDiagnosticsProvider(
    const std::string& bucket_name) {
  auto g = group();
  if (!g.ok()) return g.error();
  CoreDiagnostics core;
  if (bucket_name.empty()) {
    hdcore::AgentGroup* group = *g;
    core.Diagnostics = [group](const hdcore::DiagnosticsOptions& o) {
      return group->Diagnostics(o);
    };
    core.Ping = [group](hdcore::PingOptions o, hdcore::PingCallback cb) {
      return group->Ping(std::move(o), std::move(cb));
    };
  } else {
    auto agent = (*g)->GetAgent(bucket_name);
    if (!agent) return base::New("bucket not yet connected");
    core.Diagnostics = [agent](const hdcore::DiagnosticsOptions& o) {
      return agent->Diagnostics(o);
    };
    core.Ping = [agent](hdcore::PingOptions o, hdcore::PingCallback cb) {
      return agent->Ping(std::move(o), std::move(cb));
    };
  }
  return std::shared_ptr<DiagnosticsProvider>(
      std::make_shared<DiagnosticsProviderCore>(std::move(core), tracer(), timeouts_));
}

base::Result<std::shared_ptr<WaitUntilReadyProvider>> StdConnectionMgr::getWaitUntilReadyProvider(
    const std::string& bucket_name) {
  auto g = group();
  if (!g.ok()) return g.error();
  CoreWaitUntilReady wait;
  std::function<base::Error()> last_failure;
  if (bucket_name.empty()) {
    hdcore::AgentGroup* group = *g;
    wait = [group](std::chrono::steady_clock::time_point deadline, hdcore::WaitUntilReadyOptions o,
                   hdcore::WaitUntilReadyCallback cb) {
      return group->WaitUntilReady(deadline, std::move(o), std::move(cb));
    };
    last_failure = [group] { return group->LastConnectionFailure(); };
  } else {
    auto agent = (*g)->GetAgent(bucket_name);
    if (!agent) return base::New("provider not yet connected");
    wait = [agent](std::chrono::steady_clock::time_point deadline, hdcore::WaitUntilReadyOptions o,
                   hdcore::WaitUntilReadyCallback cb) {
      return agent->WaitUntilReady(deadline, std::move(o), std::move(cb));
    };
    last_failure = [agent] { return agent->LastConnectionFailure(); };
  }
  return std::shared_ptr<WaitUntilReadyProvider>(std::make_shared<WaitUntilReadyProviderCore>(
      retry_strategy_wrapper_, std::move(wait), std::move(last_failure)));
}

void StopTracerAndMeter(const TracerWrapper* tracer, MeterWrapper* meter) {
  if (tracer) {
    if (auto* counted = dynamic_cast<RefCountedTracer*>(tracer->tracer().get())) {
      counted->DecRef();
    }
  }
  if (meter) {
    if (auto m = std::dynamic_pointer_cast<LoggingMeter>(meter->meter())) m->Close();
  }
}

base::Error StdConnectionMgr::close() {
  // A forked child touches nothing of its parent's: no threads to join.
  if (inForkedChild()) return refusal(false);
  if (closed_.exchange(true)) return ErrClusterClosed;
  // Close waits for what was admitted before it began, not for what keeps
  // arriving.
  active_ops_.StopAdmitting();
  // First, while the agents still serve its last clean-up writes.
  std::shared_ptr<TransactionsProviderCore> txns;
  {
    std::lock_guard<std::mutex> lock(transactions_lock_);
    txns = std::move(transactions_);
  }
  if (txns) {
    if (base::Error err = txns->close()) {
      LogExf(LogWarn, 1, "Failed to close transactions in cluster close: {}", err.Message());
    }
  }
  std::lock_guard<std::mutex> lock(lock_);
  if (!agentgroup_) return base::New("cluster not yet connected");
  base::Error result = agentgroup_->Close();
  LogExf(LogDebug, 1, "Waiting for any active requests to complete");
  active_ops_.WaitForActiveOperations();
  StopTracerAndMeter(tracer_.get(), meter_.get());
  // getMeter answers none from now on; handles that took the meter before
  // still reach it until the manager goes. Calls refused beside Close still
  // ask for it, so the pointer they read is swapped, not the shared one.
  current_meter_.store(nullptr);
  if (app_telemetry_reporter_) {
    app_telemetry_reporter_->Close();
    app_telemetry_reporter_.reset();
  }
  return result;
}

}  // namespace hdsdk
