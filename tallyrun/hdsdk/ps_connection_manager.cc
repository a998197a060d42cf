#include "hdsdk/ps_connection_manager.h"

#include <fmt/format.h>

#include "hdsdk/diagnostics.h"
#include "hdsdk/kv_provider_rpc.h"
#include "hdsdk/logging.h"
#include "hdsdk/mgmt_providers_rpc.h"
#include "hdsdk/query_provider_rpc.h"
#include "hdsdk/search_provider_rpc.h"
#include "hdsdk/transactions_provider_rpc.h"
#include "hdsdk/transport_logger.h"
#include "hdsdk/wait_until_ready.h"

namespace hdsdk {

PsConnectionMgr::PsConnectionMgr(hdcorerpc::Dialer dialer, const TimeoutsConfig& timeouts,
                                 std::shared_ptr<TracerWrapper> tracer,
                                 std::shared_ptr<MeterWrapper> meter,
                                 std::shared_ptr<const RetryStrategy> default_retry)
    : dialer_(std::move(dialer)),
      query_timeout_(timeouts.QueryTimeout),
      tracer_(std::move(tracer)),
      meter_(std::move(meter)),
      defaultRetry_(std::move(default_retry)) {}

PsConnectionMgr::~PsConnectionMgr() {
  if (!closed_.load()) (void)close();
}

base::Error PsConnectionMgr::buildConfig(const Cluster& cluster) {
  return configure(cluster.cSpec(), *cluster.auth(), cluster.securityConfig());
}

base::Error PsConnectionMgr::configure(const hdconnstr::ConnSpec& spec, Authenticator& auth,
                                       const SecurityConfig& security) {
  auto resolved = hdconnstr::Resolve(spec);
  if (!resolved.ok()) return resolved.error();
  if (!resolved->GatewayHost) return base::New("connection string names no gateway host");
  auto creds = auth.Credentials(AuthCredsRequest{static_cast<ServiceType>(0), ""});
  if (!creds.ok()) return creds.error();
  // The dial carries one pair; an authenticator that gives none has no
  // credentials for the gateway, and dialling anonymously would hide that.
  if (creds->empty()) return base::New("authenticator returned no credentials for the gateway");
  host_ = fmt::format("{}:{}", resolved->GatewayHost->Host, resolved->GatewayHost->Port);
  hdcorerpc::DialOptions cfg;
  cfg.Username = (*creds)[0].Username;
  cfg.Password = (*creds)[0].Password;
  cfg.InsecureSkipVerify = security.TLSSkipVerify;
  cfg.ClientCertificate = security.TLSRootCAs;
  cfg.Logger = NewTransportLogger().Sink();
  if (tracer_) {
    if (auto* aware = dynamic_cast<OtelAwareRequestTracer*>(tracer_->tracer().get())) {
      cfg.Tracer = aware->Provider();
    }
  }
  if (meter_) {
    if (auto* aware = dynamic_cast<OtelAwareMeter*>(meter_->meter().get())) {
      cfg.Meter = aware->Provider();
    }
  }
  config_ = std::move(cfg);
  return base::Error();
}

base::Error PsConnectionMgr::connect() {
  std::lock_guard<std::mutex> lock(lock_);
  auto client = dialer_(base::Context::Background(), host_, config_);
  if (!client.ok()) return client.error();
  agent_ = std::move(*client);
  return base::Error();
}

base::Error PsConnectionMgr::openBucket(const std::string&) { return base::Error(); }

base::Result<std::shared_ptr<hdcore::Agent>> PsConnectionMgr::connection(const std::string&) {
  return ErrFeatureNotAvailable;
}

base::Result<std::shared_ptr<QueryProvider>> PsConnectionMgr::getQueryProvider() {
  auto c = client();
  if (!c.ok()) return c.error();
  return NewQueryProviderRpc(*c, opManagerProvider("query"));
}

// The gateway's analytics and view services are not reached yet: these
// answer the same whether the manager is closed or not.
base::Result<std::shared_ptr<AnalyticsProvider>> PsConnectionMgr::getAnalyticsProvider() {
  return ErrFeatureNotAvailable;
}

base::Result<std::shared_ptr<SearchProvider>> PsConnectionMgr::getSearchProvider() {
  auto c = client();
  if (!c.ok()) return c.error();
  return NewSearchProviderRpc(*c, opManagerProvider("search"));
}

base::Result<std::shared_ptr<ViewProvider>> PsConnectionMgr::getViewProvider(const std::string&) {
  return ErrFeatureNotAvailable;
}

base::Result<std::shared_ptr<InternalProvider>> PsConnectionMgr::getInternalProvider() {
  return ErrFeatureNotAvailable;
}

base::Result<std::shared_ptr<hdcorerpc::RoutingClient>> PsConnectionMgr::client() {
  if (base::Error err = refusal(closed_.load())) return err;
  std::lock_guard<std::mutex> lock(lock_);
  if (!agent_) return base::New("cluster not yet connected");
  return agent_;
}

base::Result<std::shared_ptr<KvProvider>> PsConnectionMgr::getKvProvider(const std::string&) {
  auto c = client();
  if (!c.ok()) return c.error();
  return NewKvProviderRpc(*c, tracer_);
}

base::Result<std::shared_ptr<KvBulkProvider>> PsConnectionMgr::getKvBulkProvider(
    const std::string&) {
  auto c = client();
  if (!c.ok()) return c.error();
  return NewKvBulkProviderRpc(*c, tracer_, meter_.get());
}

base::Result<std::shared_ptr<TransactionsProvider>> PsConnectionMgr::getTransactionsProvider() {
  if (base::Error err = refusal(closed_.load())) return err;
  return TransactionsProviderRpc();
}

base::Result<std::shared_ptr<HTTPProvider>> PsConnectionMgr::getHTTPProvider(const std::string&) {
  return ErrFeatureNotAvailable;
}

base::Result<std::shared_ptr<DiagnosticsProvider>> PsConnectionMgr::getDiagnosticsProvider(
    const std::string&) {
  return ErrFeatureNotAvailable;
}

base::Result<std::shared_ptr<WaitUntilReadyProvider>> PsConnectionMgr::getWaitUntilReadyProvider(
    const std::string&) {
  if (base::Error err = refusal(closed_.load())) return err;
  std::shared_ptr<hdcorerpc::RoutingClient> client;
  {
    std::lock_guard<std::mutex> lock(lock_);
    client = agent_;
  }
  if (!client) return base::New("cluster not yet connected");
  return std::shared_ptr<WaitUntilReadyProvider>(
      std::make_shared<WaitUntilReadyProviderPs>(defaultRetry_, std::move(client)));
}

PsOpManagerProvider PsConnectionMgr::opManagerProvider(const std::string& service) const {
  return PsOpManagerProvider(defaultRetry_, tracer_, query_timeout_, meter_.get(), service);
}

base::Error PsConnectionMgr::close() {
  // A forked child touches nothing of its parent's: no threads to join.
  if (inForkedChild()) return refusal(false);
  if (closed_.exchange(true)) return ErrClusterClosed;
  // Close waits for what was admitted before it began, not for what keeps
  // arriving.
  active_ops_.StopAdmitting();
  base::Error result;
  std::shared_ptr<hdcorerpc::RoutingClient> client;
  {
    std::lock_guard<std::mutex> lock(lock_);
    client = agent_;
  }
  if (client) result = client->Close();
  active_ops_.WaitForActiveOperations();
  StopTracerAndMeter(tracer_.get(), meter_.get());
  return result;
}

base::Result<std::shared_ptr<BucketManagementProvider>>
PsConnectionMgr::getBucketManagementProvider() {
  auto c = client();
  if (!c.ok()) return c.error();
  return NewBucketManagementProviderRpc(*c, opManagerProvider("management"));
}

base::Result<std::shared_ptr<CollectionsManagementProvider>>
PsConnectionMgr::getCollectionsManagementProvider(const std::string& bucket_name) {
  auto c = client();
  if (!c.ok()) return c.error();
  return NewCollectionsManagementProviderRpc(*c, bucket_name, opManagerProvider("management"));
}

base::Result<std::shared_ptr<QueryIndexProvider>> PsConnectionMgr::getQueryIndexProvider() {
  auto c = client();
  if (!c.ok()) return c.error();
  return NewQueryIndexProviderRpc(*c, opManagerProvider("management"));
}

base::Result<std::shared_ptr<SearchIndexProvider>> PsConnectionMgr::getSearchIndexProvider() {
  auto c = client();
  if (!c.ok()) return c.error();
  return NewSearchIndexProviderRpc(*c, opManagerProvider("management"));
}

}  // namespace hdsdk
