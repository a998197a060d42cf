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
#include "hdcore/transaction_types.h"
#include "hdsdk/mutation_state.h"
#include "hdsdk/provider_wrappers.h"
#include "hdsdk/request_tracer.h"
#include "hdsdk/retry.h"
#include "hdsdk/tracer_adapters.h"

// The SDK's SQL++ query service: options and request body, the provider over
// the core, and the streaming result with its one-row look-ahead.
namespace hdsdk {

enum class QueryScanConsistency : uint32_t { Unset = 0, NotBounded = 1, RequestPlus = 2 };
enum class QueryUseReplicaLevel : uint32_t { Unset = 0, Off = 1, On = 2 };

struct TimeoutsConfig;
class TransactionHooks;

// Runs a statement as a transaction of its own.
struct SingleQueryTransactionOptions {
  hdcore::TransactionDurabilityLevel DurabilityLevel = hdcore::TransactionDurabilityLevel::Unset;
  struct {
    std::shared_ptr<TransactionHooks> Hooks;
  } Internal;
};

// JSON values (parameters, raw keys) are given as JSON texts.
struct QueryOptions {
  QueryScanConsistency ScanConsistency = QueryScanConsistency::Unset;
  std::shared_ptr<const MutationState> ConsistentWith;
  std::string Profile;
  uint32_t ScanCap = 0;
  uint32_t PipelineBatch = 0;
  uint32_t PipelineCap = 0;
  std::chrono::nanoseconds ScanWait{0};
  bool Readonly = false;
  uint32_t MaxParallelism = 0;
  std::string ClientContextID;                                   // empty: a new random UUID
  std::optional<std::vector<std::string>> PositionalParameters;  // absent: no "args"
  std::map<std::string, std::string> NamedParameters;
  bool Metrics = false;
  std::map<std::string, std::string> Raw;
  bool Adhoc = false;                   // false: run as a prepared statement
  std::chrono::nanoseconds Timeout{0};  // zero: the cluster's query timeout
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;
  bool FlexIndex = false;
  bool PreserveExpiry = false;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;  // cancels the wait for the core
  QueryUseReplicaLevel UseReplica = QueryUseReplicaLevel::Unset;
  // Set: the statement runs as a transaction (no Context allowed); errors
  // then come as transaction errors.
  std::shared_ptr<const SingleQueryTransactionOptions> AsTransaction;
  struct {
    std::string User;
    std::string Endpoint;
  } Internal;

  // The request body's keys (without "statement", "query_context" and
  // "timeout"), or an invalid-arguments error.
  base::Result<nlohmann::json> toMap() const;
};

struct QueryWarning {
  uint32_t Code = 0;
  std::string Message;
};

struct QueryMetrics {
  std::chrono::nanoseconds ElapsedTime{0};
  std::chrono::nanoseconds ExecutionTime{0};
  uint64_t ResultCount = 0, ResultSize = 0, MutationCount = 0, SortCount = 0, ErrorCount = 0,
           WarningCount = 0;
};

struct QueryMetaData {
  std::string RequestID;
  std::string ClientContextID;
  std::string Status;
  QueryMetrics Metrics;
  std::string Signature;  // JSON text, empty when absent
  std::vector<QueryWarning> Warnings;
  std::string Profile;  // JSON text, empty when absent
  std::string preparedName;

  // From the trailing metadata object's text.
  base::Error fromData(const std::string& metadata_json);
};

class QueryResultRaw {
 public:
  // `transaction_id` is set for a single-statement transaction: Err and
  // Close then answer transaction errors, as QueryResult's do.
  QueryResultRaw(std::unique_ptr<QueryRowReader> reader, std::optional<std::string> next_row,
                 std::string transaction_id = std::string(), bool transaction_may_write = false)
      : reader_(std::move(reader)),
        next_row_(std::move(next_row)),
        transaction_id_(std::move(transaction_id)),
        transaction_may_write_(transaction_may_write) {}
  // The next row's bytes (a zero-length row too); null once the stream has
  // ended.
  std::optional<std::string> NextBytes();
  base::Error Err();
  base::Error Close();
  base::Result<std::string> MetaData();

 private:
  std::unique_ptr<QueryRowReader> reader_;
  std::optional<std::string> next_row_;  // read ahead; null at the end
  std::string transaction_id_;
  bool transaction_may_write_ = false;
};

// Used by one task at a time. Rows are read one ahead.
class QueryResult {
 public:
  // Reads the first row at once.
  explicit QueryResult(std::unique_ptr<QueryRowReader> reader);

  bool Next();
  // The current row's JSON text, as it came.
  base::Error Row(std::string* raw_json) const;
  base::Error Row(nlohmann::json* value) const;
  // The first row (after Next: the row after the current one), reading and
  // dropping the rest.
  base::Error One(nlohmann::json* value);
  base::Error Err();
  base::Error Close();
  base::Result<QueryMetaData> MetaData();
  // Hands the stream over; this result then answers "result object is no
  // longer valid".
  QueryResultRaw Raw();
  // The node that served the request.
  const std::string& Endpoint() const { return endpoint_; }
  // Whether a row is waiting to be read.
  bool hasNextRow() const { return reader_ && next_row_ != nullptr; }
  // Marks the result of a single-statement transaction: Err and Close then
  // answer transaction errors. `may_write`: the statement is not read-only,
  // so a stream that breaks without an answer leaves its outcome unknown.
  void setTransactionID(std::string id, bool may_write) {
    transaction_id_ = std::move(id);
    transaction_may_write_ = may_write;
  }

 private:
  std::unique_ptr<QueryRowReader> reader_;
  std::string transaction_id_;
  bool transaction_may_write_ = false;
  // Rows as the reader holds them (NextRowView): the current one and the
  // one read ahead; null when there is none.
  const std::string* row_ = nullptr;
  const std::string* next_row_ = nullptr;
  std::string held_;  // the current row, once the reader has moved past it
  std::string endpoint_;
};

class Scope;

class QueryProvider {
 public:
  virtual ~QueryProvider() = default;
  // `scope` may be null (a cluster-level query).
  virtual base::Result<std::unique_ptr<QueryResult>> Query(const std::string& statement,
                                                           const Scope* scope,
                                                           const QueryOptions& opts) = 0;
};

class QueryProviderCore : public QueryProvider {
 public:
  QueryProviderCore(std::shared_ptr<QueryProviderCoreProvider> provider,
                    std::shared_ptr<const hdcore::RetryStrategy> retry_strategy_wrapper,
                    std::chrono::nanoseconds query_timeout, std::shared_ptr<TracerWrapper> tracer)
      : provider_(std::move(provider)),
        retry_strategy_wrapper_(std::move(retry_strategy_wrapper)),
        query_timeout_(query_timeout),
        tracer_(std::move(tracer)) {}

  base::Result<std::unique_ptr<QueryResult>> Query(const std::string& statement, const Scope* scope,
                                                   const QueryOptions& opts) override;

 private:
  std::shared_ptr<QueryProviderCoreProvider> provider_;
  std::shared_ptr<const hdcore::RetryStrategy> retry_strategy_wrapper_;
  std::chrono::nanoseconds query_timeout_;
  std::shared_ptr<TracerWrapper> tracer_;
};

// The core's row reader through the SDK's interface; errors translated.
std::unique_ptr<QueryRowReader> WrapCoreRowReader(std::shared_ptr<hdcore::DQLRowReader> reader);

}  // namespace hdsdk
