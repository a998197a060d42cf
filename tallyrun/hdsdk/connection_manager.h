#pragma once

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "hdcore/agent_config.h"
#include "hdcore/agent_group.h"
#include "hdcore/telemetry_reporter.h"
#include "hdsdk/cluster.h"
#include "hdsdk/kv_provider.h"
#include "hdsdk/meter.h"
#include "hdsdk/op_control.h"
#include "hdsdk/provider_wrappers.h"
#include "hdsdk/query.h"
#include "hdsdk/tracer_adapters.h"

namespace hdsdk {

class AnalyticsIndexProvider;
class AnalyticsProvider;
class BucketManagementProvider;
class Cluster;
class CollectionsManagementProvider;
class CoreKvAgent;
class DiagnosticsProvider;
class EventingManagementProvider;
class InternalProvider;
class KvBulkProvider;
class QueryIndexProvider;
class SearchIndexProvider;
class SearchProvider;
class TransactionsProvider;
class TransactionsProviderCore;
struct TransactionsConfig;
class UserManagerProvider;
class ViewIndexProvider;
class ViewProvider;
class WaitUntilReadyProvider;

// What every SDK handle reaches the cluster through. Getters build a new
// provider on each call; after close they answer ErrClusterClosed.
class ConnectionManager : public OpController {
 public:
  virtual base::Error buildConfig(const Cluster& cluster) = 0;
  virtual base::Error connect() = 0;
  // Waits for operations in flight; a second call answers ErrClusterClosed.
  virtual base::Error close() = 0;
  virtual base::Result<std::shared_ptr<hdcore::Agent>> connection(
      const std::string& bucket_name) = 0;
  virtual base::Error openBucket(const std::string& bucket_name) = 0;
  virtual base::Result<std::shared_ptr<QueryProvider>> getQueryProvider() = 0;
  virtual base::Result<std::shared_ptr<AnalyticsProvider>> getAnalyticsProvider() = 0;
  virtual base::Result<std::shared_ptr<SearchProvider>> getSearchProvider() = 0;
  // Over the bucket's agent: "bucket not yet connected" without one.
  virtual base::Result<std::shared_ptr<ViewProvider>> getViewProvider(
      const std::string& bucket_name) = 0;
  // Empty name: the cluster level.
  virtual base::Result<std::shared_ptr<HTTPProvider>> getHTTPProvider(
      const std::string& bucket_name) = 0;
  // Empty name: the cluster level.
  virtual base::Result<std::shared_ptr<DiagnosticsProvider>> getDiagnosticsProvider(
      const std::string& bucket_name) = 0;
  virtual base::Result<std::shared_ptr<WaitUntilReadyProvider>> getWaitUntilReadyProvider(
      const std::string& bucket_name) = 0;
  // The node list of the cluster manager, for InternalCluster.
  virtual base::Result<std::shared_ptr<InternalProvider>> getInternalProvider() = 0;
  virtual MeterWrapper* getMeter() = 0;
  // A new key-value provider over the bucket's agent.
  virtual base::Result<std::shared_ptr<KvProvider>> getKvProvider(
      const std::string& bucket_name) = 0;
  // A new bulk provider over the bucket's agent; unsupported by default.
  virtual base::Result<std::shared_ptr<KvBulkProvider>> getKvBulkProvider(
      const std::string& bucket_name);
  // The bucket agent's view of its capabilities; unsupported by default.
  virtual base::Result<KvCapabilityVerifier> getKvCapabilitiesProvider(
      const std::string& bucket_name);
  // The management providers; each unsupported by default.
  virtual base::Result<std::shared_ptr<BucketManagementProvider>> getBucketManagementProvider();
  virtual base::Result<std::shared_ptr<QueryIndexProvider>> getQueryIndexProvider();
  // Over the bucket's agent: "bucket not yet connected" without one.
  virtual base::Result<std::shared_ptr<CollectionsManagementProvider>>
  getCollectionsManagementProvider(const std::string& bucket_name);
  virtual base::Result<std::shared_ptr<ViewIndexProvider>> getViewIndexProvider(
      const std::string& bucket_name);
  virtual base::Result<std::shared_ptr<UserManagerProvider>> getUserManagerProvider();
  virtual base::Result<std::shared_ptr<SearchIndexProvider>> getSearchIndexProvider();
  virtual base::Result<std::shared_ptr<EventingManagementProvider>> getEventingManagementProvider();
  virtual base::Result<std::shared_ptr<AnalyticsIndexProvider>> getAnalyticsIndexProvider();
  // Builds what transactions run on, once, after connect; nothing by
  // default.
  virtual base::Error initTransactions(const TransactionsConfig& config, const Cluster& cluster);
  // What transactions run on; unsupported by default.
  virtual base::Result<std::shared_ptr<TransactionsProvider>> getTransactionsProvider();

  // True in a process forked from the one that made the manager. The child
  // has none of the manager's threads, so nothing would ever complete its
  // calls or end their timeouts: a cluster belongs to the process that
  // connected it.
  bool inForkedChild() const { return ::getpid() != ownerPid_; }

 protected:
  // What every getter answers first: the forked-child refusal, or
  // ErrClusterClosed once `closed`; no error otherwise.
  base::Error refusal(bool closed) const;

 private:
  const pid_t ownerPid_ = ::getpid();
};

// The end of close: a final report and stop of the threshold tracer's task,
// and the logging meter's stop. Either may be null.
void StopTracerAndMeter(const TracerWrapper* tracer, MeterWrapper* meter);

// The connection manager over the core agent group.
class StdConnectionMgr : public ConnectionManager {
 public:
  StdConnectionMgr(std::shared_ptr<const hdcore::RetryStrategy> retry_strategy_wrapper,
                   const TimeoutsConfig& timeouts, std::shared_ptr<TracerWrapper> tracer,
                   std::shared_ptr<MeterWrapper> meter, std::string preferred_server_group);
  ~StdConnectionMgr() override;

  bool MarkOpBeginning() override { return active_ops_.MarkOpBeginning(); }
  void MarkOpCompleted() override { active_ops_.MarkOpCompleted(); }

  base::Error buildConfig(const Cluster& cluster) override;
  base::Error connect() override;
  base::Error close() override;
  base::Result<std::shared_ptr<hdcore::Agent>> connection(const std::string& bucket_name) override;
  base::Error openBucket(const std::string& bucket_name) override;
  base::Result<std::shared_ptr<QueryProvider>> getQueryProvider() override;
  base::Result<std::shared_ptr<AnalyticsProvider>> getAnalyticsProvider() override;
  base::Result<std::shared_ptr<SearchProvider>> getSearchProvider() override;
  base::Result<std::shared_ptr<ViewProvider>> getViewProvider(
      const std::string& bucket_name) override;
  base::Result<std::shared_ptr<HTTPProvider>> getHTTPProvider(
      const std::string& bucket_name) override;
  base::Result<std::shared_ptr<MgmtProvider>> getMgmtProvider(const std::string& bucket_name);
  base::Result<std::shared_ptr<DiagnosticsProvider>> getDiagnosticsProvider(
      const std::string& bucket_name) override;
  base::Result<std::shared_ptr<WaitUntilReadyProvider>> getWaitUntilReadyProvider(
      const std::string& bucket_name) override;
  base::Result<std::shared_ptr<InternalProvider>> getInternalProvider() override;
  MeterWrapper* getMeter() override { return current_meter_.load(); }
  base::Result<std::shared_ptr<KvProvider>> getKvProvider(const std::string& bucket_name) override;
  base::Result<std::shared_ptr<KvBulkProvider>> getKvBulkProvider(
      const std::string& bucket_name) override;
  base::Result<KvCapabilityVerifier> getKvCapabilitiesProvider(
      const std::string& bucket_name) override;
  base::Result<std::shared_ptr<BucketManagementProvider>> getBucketManagementProvider() override;
  base::Result<std::shared_ptr<QueryIndexProvider>> getQueryIndexProvider() override;
  base::Result<std::shared_ptr<CollectionsManagementProvider>> getCollectionsManagementProvider(
      const std::string& bucket_name) override;
  base::Result<std::shared_ptr<ViewIndexProvider>> getViewIndexProvider(
      const std::string& bucket_name) override;
  base::Result<std::shared_ptr<UserManagerProvider>> getUserManagerProvider() override;
  base::Result<std::shared_ptr<SearchIndexProvider>> getSearchIndexProvider() override;
  base::Result<std::shared_ptr<EventingManagementProvider>> getEventingManagementProvider()
      override;
  base::Result<std::shared_ptr<AnalyticsIndexProvider>> getAnalyticsIndexProvider() override;
  base::Error initTransactions(const TransactionsConfig& config, const Cluster& cluster) override;
  base::Result<std::shared_ptr<TransactionsProvider>> getTransactionsProvider() override;

  // For tests: the configuration buildConfig made.
  const hdcore::AgentGroupConfig& config() const { return config_; }
  const std::shared_ptr<hdcore::TelemetryReporter>& appTelemetryReporter() const {
    return app_telemetry_reporter_;
  }

 private:
  // The group, or "cluster not yet connected".
  base::Result<hdcore::AgentGroup*> group();
  std::shared_ptr<TracerWrapper> tracer();
  // The bucket's agent for a key-value provider, and the tracer it uses.
  base::Result<std::shared_ptr<CoreKvAgent>> coreAgent(const std::string& bucket_name,
                                                       std::shared_ptr<TracerWrapper>* tracer);

  std::mutex lock_;  // serialises buildConfig, connect and close; getters never take it
  std::unique_ptr<hdcore::AgentGroup> agentgroup_;
  std::atomic<hdcore::AgentGroup*> group_ptr_{nullptr};  // what the getters read
  hdcore::AgentGroupConfig config_;
  const std::shared_ptr<const hdcore::RetryStrategy> retry_strategy_wrapper_;
  const TimeoutsConfig timeouts_;
  std::mutex tracer_lock_;  // guards tracer_, replaced once by connect
  std::shared_ptr<TracerWrapper> tracer_;
  std::shared_ptr<MeterWrapper> meter_;       // kept for what took it before close
  std::atomic<MeterWrapper*> current_meter_;  // meter_ until closed, then none
  std::shared_ptr<hdcore::TelemetryReporter> app_telemetry_reporter_;
  const std::string preferred_server_group_;
  std::atomic<bool> closed_{false};
  std::mutex transactions_lock_;  // guards transactions_
  std::shared_ptr<TransactionsProviderCore>
      transactions_;  // set by initTransactions, cleared by close
  ActiveOperations active_ops_;
};

}  // namespace hdsdk
