#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "hdcorerpc/routing_client.h"
#include "hdsdk/cluster.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/meter.h"
#include "hdsdk/ps_op_manager.h"
#include "hdsdk/retry.h"
#include "hdsdk/tracer_adapters.h"

namespace hdsdk {

// The connection manager over the gRPC gateway: one routing client instead
// of the core agent group. Providers the gateway does not serve answer
// ErrFeatureNotAvailable, closed or not.
class PsConnectionMgr : public ConnectionManager {
 public:
  // `dialer` opens the routing client in connect.
  PsConnectionMgr(hdcorerpc::Dialer dialer, const TimeoutsConfig& timeouts,
                  std::shared_ptr<TracerWrapper> tracer, std::shared_ptr<MeterWrapper> meter,
                  std::shared_ptr<const RetryStrategy> default_retry);
  ~PsConnectionMgr() override;

  bool MarkOpBeginning() override { return active_ops_.MarkOpBeginning(); }
  void MarkOpCompleted() override { active_ops_.MarkOpCompleted(); }

  // Resolves the gateway address and asks the authenticator for the one
  // user and password pair the dial uses; an empty list is refused.
  base::Error buildConfig(const Cluster& cluster) override;
  // buildConfig from its parts.
  base::Error configure(const hdconnstr::ConnSpec& spec, Authenticator& auth,
                        const SecurityConfig& security);
  base::Error connect() override;
  base::Error close() override;
  base::Result<std::shared_ptr<hdcore::Agent>> connection(const std::string& bucket_name) override;
  // The gateway needs no bucket set-up: always succeeds.
  base::Error openBucket(const std::string& bucket_name) override;
  base::Result<std::shared_ptr<QueryProvider>> getQueryProvider() override;
  base::Result<std::shared_ptr<AnalyticsProvider>> getAnalyticsProvider() override;
  base::Result<std::shared_ptr<SearchProvider>> getSearchProvider() override;
  base::Result<std::shared_ptr<ViewProvider>> getViewProvider(
      const std::string& bucket_name) override;
  base::Result<std::shared_ptr<HTTPProvider>> getHTTPProvider(
      const std::string& bucket_name) override;
  base::Result<std::shared_ptr<DiagnosticsProvider>> getDiagnosticsProvider(
      const std::string& bucket_name) override;
  base::Result<std::shared_ptr<WaitUntilReadyProvider>> getWaitUntilReadyProvider(
      const std::string& bucket_name) override;
  base::Result<std::shared_ptr<InternalProvider>> getInternalProvider() override;
  MeterWrapper* getMeter() override { return meter_.get(); }
  base::Result<std::shared_ptr<KvProvider>> getKvProvider(const std::string& bucket_name) override;
  base::Result<std::shared_ptr<KvBulkProvider>> getKvBulkProvider(
      const std::string& bucket_name) override;
  // Transactions are refused over the gateway.
  base::Result<std::shared_ptr<TransactionsProvider>> getTransactionsProvider() override;
  // The management providers over the gateway's admin services.
  base::Result<std::shared_ptr<BucketManagementProvider>> getBucketManagementProvider() override;
  base::Result<std::shared_ptr<CollectionsManagementProvider>> getCollectionsManagementProvider(
      const std::string& bucket_name) override;
  base::Result<std::shared_ptr<QueryIndexProvider>> getQueryIndexProvider() override;
  base::Result<std::shared_ptr<SearchIndexProvider>> getSearchIndexProvider() override;

  // The operation managers of one service; QueryTimeout is every service's
  // default timeout.
  PsOpManagerProvider opManagerProvider(const std::string& service) const;

  const std::string& host() const { return host_; }
  const hdcorerpc::DialOptions& config() const { return config_; }

 private:
  // The routing client once connected, or why there is none.
  base::Result<std::shared_ptr<hdcorerpc::RoutingClient>> client();

  const hdcorerpc::Dialer dialer_;
  std::string host_;
  std::mutex lock_;  // guards agent_
  hdcorerpc::DialOptions config_;
  std::shared_ptr<hdcorerpc::RoutingClient> agent_;  // set once by connect
  const std::chrono::nanoseconds query_timeout_;
  std::shared_ptr<TracerWrapper> tracer_;
  std::shared_ptr<MeterWrapper> meter_;
  const std::shared_ptr<const RetryStrategy> defaultRetry_;
  std::atomic<bool> closed_{false};
  ActiveOperations active_ops_;
};

}  // namespace hdsdk
