#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "hdcore/analytics_query_component.h"
#include "hdsdk/provider_wrappers.h"
#include "hdsdk/request_tracer.h"
#include "hdsdk/result_raw.h"
#include "hdsdk/retry.h"
#include "hdsdk/tracer_adapters.h"

// The SDK's analytics service: options and request body, the provider over
// the core, and the streaming result (no row read ahead).
namespace hdsdk {

enum class AnalyticsScanConsistency : uint32_t { Unset = 0, NotBounded = 1, RequestPlus = 2 };

// JSON values (parameters, raw keys) are given as JSON texts.
struct AnalyticsOptions {
  std::string ClientContextID;                                        // empty: a new random UUID
  bool Priority = false;                                              // sent as the priority -1
  std::optional<std::vector<std::string>> PositionalParameters;       // absent: no "args"
  std::optional<std::map<std::string, std::string>> NamedParameters;  // absent: none
  bool Readonly = false;
  AnalyticsScanConsistency ScanConsistency = AnalyticsScanConsistency::Unset;
  std::map<std::string, std::string> Raw;  // last: replaces any key above
  std::chrono::nanoseconds Timeout{0};     // zero: the cluster's analytics timeout
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;  // cancels the wait for the core
  struct {
    std::string User;
  } Internal;

  // The request body's keys (without "statement", "query_context" and
  // "timeout"), or an invalid-arguments error.
  base::Result<nlohmann::json> toMap() const;
};

struct AnalyticsWarning {
  uint32_t Code = 0;
  std::string Message;
};

struct AnalyticsMetrics {
  std::chrono::nanoseconds ElapsedTime{0};
  std::chrono::nanoseconds ExecutionTime{0};
  uint64_t ResultCount = 0, ResultSize = 0, MutationCount = 0, SortCount = 0, ErrorCount = 0,
           WarningCount = 0, ProcessedObjects = 0;
};

struct AnalyticsMetaData {
  std::string RequestID;
  std::string ClientContextID;
  AnalyticsMetrics Metrics;
  std::string Signature;  // JSON text, empty when absent
  std::vector<AnalyticsWarning> Warnings;

  // From the trailing metadata object's text. A missing "metrics" reads as
  // zeros (and logs that its times did not parse).
  base::Error fromData(const std::string& metadata_json);
};

using AnalyticsResultRaw = ResultRaw<hdcore::AnalyticsRowReader>;

// Used by one task at a time. Rows are read only on Next.
class AnalyticsResult {
 public:
  explicit AnalyticsResult(std::shared_ptr<hdcore::AnalyticsRowReader> reader)
      : reader_(std::move(reader)) {}

  bool Next();
  // The current row's JSON text, as it came.
  base::Error Row(std::string* raw_json) const;
  base::Error Row(nlohmann::json* value) const;
  // The next row (after Next: the row after the current one), reading and
  // dropping the rest.
  base::Error One(nlohmann::json* value);
  base::Error Err();
  base::Error Close();
  base::Result<AnalyticsMetaData> MetaData();
  // Hands the stream over; this result then answers "result object is no
  // longer valid".
  AnalyticsResultRaw Raw();

 private:
  std::shared_ptr<hdcore::AnalyticsRowReader> reader_;
  std::string row_;
  bool has_row_ = false;
};

class Scope;

class AnalyticsProvider {
 public:
  virtual ~AnalyticsProvider() = default;
  // `scope` may be null (a cluster-level query).
  virtual base::Result<std::unique_ptr<AnalyticsResult>> AnalyticsQuery(
      const std::string& statement, const Scope* scope, const AnalyticsOptions& opts) = 0;
};

class AnalyticsProviderCore : public AnalyticsProvider {
 public:
  AnalyticsProviderCore(std::shared_ptr<AnalyticsProviderCoreProvider> provider,
                        std::shared_ptr<const hdcore::RetryStrategy> retry_strategy_wrapper,
                        std::chrono::nanoseconds analytics_timeout,
                        std::shared_ptr<TracerWrapper> tracer)
      : provider_(std::move(provider)),
        retry_strategy_wrapper_(std::move(retry_strategy_wrapper)),
        analytics_timeout_(analytics_timeout),
        tracer_(std::move(tracer)) {}

  base::Result<std::unique_ptr<AnalyticsResult>> AnalyticsQuery(
      const std::string& statement, const Scope* scope, const AnalyticsOptions& opts) override;

 private:
  std::shared_ptr<AnalyticsProviderCoreProvider> provider_;
  std::shared_ptr<const hdcore::RetryStrategy> retry_strategy_wrapper_;
  std::chrono::nanoseconds analytics_timeout_;
  std::shared_ptr<TracerWrapper> tracer_;
};

}  // namespace hdsdk
