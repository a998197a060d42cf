#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "hdconnstr/hdconnstr.h"
#include "hdcore/cert_pool.h"
#include "hdsdk/authenticator.h"
#include "hdsdk/collection.h"
#include "hdsdk/meter.h"
#include "hdsdk/query.h"
#include "hdsdk/request_tracer.h"
#include "hdsdk/retry.h"
#include "hdsdk/search_options.h"
#include "hdsdk/transactions.h"

namespace hdsdk {

class AnalyticsResult;
class Bucket;
class BucketManager;
class QueryIndexManager;
class ConnectionManager;
class AnalyticsIndexManager;
class EventingFunctionManager;
class InternalCluster;
class SearchIndexManager;
class SearchResult;
class UserManager;
struct AnalyticsOptions;
struct DiagnosticsOptions;
struct DiagnosticsResult;
struct PingOptions;
struct PingResult;
struct SearchRequest;
struct WaitUntilReadyOptions;
namespace search {
class Query;
}

// Each value below 1 takes its default.
struct TimeoutsConfig {
  std::chrono::nanoseconds ConnectTimeout{0};     // 10 s
  std::chrono::nanoseconds KVTimeout{0};          // 2.5 s
  std::chrono::nanoseconds KVDurableTimeout{0};   // 10 s
  std::chrono::nanoseconds KVScanTimeout{0};      // 10 s
  std::chrono::nanoseconds ViewTimeout{0};        // 75 s
  std::chrono::nanoseconds QueryTimeout{0};       // 75 s
  std::chrono::nanoseconds AnalyticsTimeout{0};   // 75 s
  std::chrono::nanoseconds SearchTimeout{0};      // 75 s
  std::chrono::nanoseconds ManagementTimeout{0};  // 75 s
};

struct OrphanReporterConfig {
  bool Disabled = false;
  std::chrono::nanoseconds ReportInterval{0};
  uint32_t SampleSize = 0;
};

struct CircuitBreakerConfig {
  bool Disabled = false;
  int64_t VolumeThreshold = 0;
  double ErrorThresholdPercentage = 0;
  std::chrono::nanoseconds SleepWindow{0};
  std::chrono::nanoseconds RollingWindow{0};
  std::function<bool(const base::Error&)> CompletionCallback;
  std::chrono::nanoseconds CanaryTimeout{0};
};

struct SecurityConfig {
  std::shared_ptr<const hdcore::CertPool> TLSRootCAs;
  bool TLSSkipVerify = false;
  std::vector<std::string> AllowedSaslMechanisms;
};

struct CompressionConfig {
  bool Disabled = false;
  uint32_t MinSize = 0;
  double MinRatio = 0;
};

struct AppTelemetryConfig {
  bool Disabled = false;
  std::string ExternalEndpoint;
  std::chrono::nanoseconds Backoff{0};
  std::chrono::nanoseconds PingInterval{0};
  std::chrono::nanoseconds PingTimeout{0};
};

struct InternalConfig {
  hdcore::CertPoolProvider TLSRootCAProvider;
  uint64_t ConnectionBufferSize = 0;
};

struct ClusterOptions {
  // None: a PasswordAuthenticator of Username and Password.
  std::shared_ptr<hdsdk::Authenticator> Authenticator;
  std::string Username;
  std::string Password;
  hdsdk::TimeoutsConfig TimeoutsConfig;
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;  // none: best effort
  std::shared_ptr<RequestTracer> Tracer;                      // none: a threshold logging tracer
  std::shared_ptr<hdsdk::Meter> Meter;                        // none: a logging meter
  std::shared_ptr<const hdsdk::Transcoder> Transcoder;        // none: a JSONTranscoder
  hdsdk::OrphanReporterConfig OrphanReporterConfig;
  hdsdk::CircuitBreakerConfig CircuitBreakerConfig;
  bool DisableMutationTokens = false;
  bool DisableServerDurations = false;
  hdsdk::SecurityConfig SecurityConfig;
  hdsdk::CompressionConfig CompressionConfig;
  hdsdk::AppTelemetryConfig AppTelemetryConfig;
  std::string PreferredServerGroup;
  hdsdk::TransactionsConfig TransactionsConfig;
  hdsdk::InternalConfig InternalConfig;
};

// The connected cluster. Handles made from it share its connection manager
// and settings. Thread-safe.
class Cluster {
 public:
  ~Cluster();

  // Never fails: a failure to open the bucket is kept in the handle.
  std::unique_ptr<hdsdk::Bucket> Bucket(const std::string& name) const;
  // The second call answers ErrClusterClosed.
  base::Error Close();
  // `opts` may be null.
  base::Result<std::unique_ptr<QueryResult>> Query(const std::string& statement,
                                                   const QueryOptions* opts) const;
  // An analytics statement. `opts` may be null.
  base::Result<std::unique_ptr<AnalyticsResult>> AnalyticsQuery(const std::string& statement,
                                                                const AnalyticsOptions* opts) const;
  // A search of the index with the query alone, as older clusters take it;
  // a null query is refused. `opts` may be null.
  base::Result<std::unique_ptr<SearchResult>> SearchQuery(
      const std::string& index_name, const std::shared_ptr<const search::Query>& query,
      const SearchOptions* opts) const;
  // A full-text and/or vector search of the index; a request with neither
  // is refused. `opts` may be null.
  base::Result<std::unique_ptr<SearchResult>> Search(const std::string& index_name,
                                                     const SearchRequest& request,
                                                     const SearchOptions* opts) const;

  // The KV connections' states; nothing is sent. `opts` may be null.
  base::Result<DiagnosticsResult> Diagnostics(const DiagnosticsOptions* opts) const;
  // Probes every service's endpoints. `opts` may be null.
  base::Result<PingResult> Ping(const PingOptions* opts) const;
  // Blocks until the cluster reaches the desired state (online by default),
  // for at most `timeout`. `opts` may be null.
  base::Error WaitUntilReady(std::chrono::nanoseconds timeout,
                             const WaitUntilReadyOptions* opts) const;

  // Runs transactions; lives as long as the cluster.
  const hdsdk::Transactions* Transactions() const { return transactions_.get(); }
  // Operations for the SDK's own tools.
  hdsdk::InternalCluster Internal() const;
  // Management of buckets and of SQL++ indexes. Every manager keeps the
  // connection manager, so it may outlive the cluster handle.
  BucketManager Buckets() const;
  QueryIndexManager QueryIndexes() const;
  // Users, groups and roles; full-text search indexes.
  UserManager Users() const;
  SearchIndexManager SearchIndexes() const;
  // Eventing functions that belong to no scope.
  EventingFunctionManager EventingFunctions() const;
  // Dataverses, datasets, indexes and links of the analytics service.
  AnalyticsIndexManager AnalyticsIndexes() const;

  // The settings as Connect made them.
  const hdconnstr::ConnSpec& cSpec() const { return cspec_; }
  const hdsdk::TimeoutsConfig& timeoutsConfig() const { return timeouts_; }
  const std::shared_ptr<hdsdk::Authenticator>& auth() const { return auth_; }
  bool useMutationTokens() const { return use_mutation_tokens_; }
  bool useServerDurations() const { return use_server_durations_; }
  const hdsdk::OrphanReporterConfig& orphanLogger() const { return orphan_; }
  const hdsdk::CircuitBreakerConfig& circuitBreakerConfig() const { return breaker_; }
  const hdsdk::SecurityConfig& securityConfig() const { return security_; }
  const hdsdk::InternalConfig& internalConfig() const { return internal_; }
  const hdsdk::CompressionConfig& compressionConfig() const { return compression_; }
  const hdsdk::AppTelemetryConfig& appTelemetryConfig() const { return app_telemetry_; }
  const std::shared_ptr<const hdcore::RetryStrategy>& retryStrategyWrapper() const {
    return retry_wrapper_;
  }
  ConnectionManager& connectionManager() const { return *mgr_; }

 private:
  friend base::Result<std::unique_ptr<Cluster>> Connect(const std::string& connstr,
                                                        const ClusterOptions& opts);
  Cluster() = default;

  hdconnstr::ConnSpec cspec_;
  std::shared_ptr<hdsdk::Authenticator> auth_;
  std::shared_ptr<ConnectionManager> mgr_;
  bool use_server_durations_ = true;
  bool use_mutation_tokens_ = true;
  hdsdk::TimeoutsConfig timeouts_;
  std::shared_ptr<const hdcore::RetryStrategy> retry_wrapper_;
  hdsdk::OrphanReporterConfig orphan_;
  hdsdk::CircuitBreakerConfig breaker_;
  hdsdk::SecurityConfig security_;
  hdsdk::InternalConfig internal_;
  hdsdk::CompressionConfig compression_;
  hdsdk::AppTelemetryConfig app_telemetry_;
  std::string preferred_server_group_;
  std::unique_ptr<hdsdk::Transactions> transactions_;
  CollectionSettings collection_settings_;
  Keyspace keyspace_;
};

// Parses the connection string, applies the options and the string's own
// SDK keys, starts the tracer and meter tasks and connects the core agents,
// or for the "halden2" scheme dials the cluster's gRPC gateway.
base::Result<std::unique_ptr<Cluster>> Connect(const std::string& connstr,
                                               const ClusterOptions& opts);

}  // namespace hdsdk
