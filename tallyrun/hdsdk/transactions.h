#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "hdcore/transaction_types.h"
#include "hdsdk/op_control.h"
#include "hdsdk/transactions_provider.h"

// Distributed transactions of the SDK: the settings, and the handle that
// runs an application function as one transaction.
//
//   auto res = cluster->Transactions()->Run(
//       [&](TransactionAttemptContext& ctx) -> base::Error { ... }, nullptr);
namespace hdsdk {

class Collection;
class QueryResult;
class Scope;
class TransactionClientRecordHooks;
class TransactionCleanupHooks;
class TransactionHooks;
struct QueryOptions;

struct TransactionKeyspace {
  std::string BucketName;
  std::string ScopeName;
  std::string CollectionName;
  friend bool operator==(const TransactionKeyspace&, const TransactionKeyspace&) = default;
};

struct TransactionsQueryConfig {
  int ScanConsistency = 0;  // 1 not bounded, 2 request plus; 0: request plus
};

struct TransactionsCleanupConfig {
  std::chrono::nanoseconds CleanupWindow{0};  // 0: the core's (60 s)
  bool DisableClientAttemptCleanup = false;
  bool DisableLostAttemptCleanup = false;
  uint32_t CleanupQueueSize = 0;  // 0: the core's
  std::vector<TransactionKeyspace> CleanupCollections;
};

// The transactions section of the cluster options.
struct TransactionsConfig {
  std::shared_ptr<const TransactionKeyspace> MetadataCollection;  // none: next to the documents
  std::chrono::nanoseconds Timeout{0};                            // 0: the core's (15 s)
  hdcore::TransactionDurabilityLevel DurabilityLevel =
      hdcore::TransactionDurabilityLevel::Unset;  // unset: majority
  TransactionsQueryConfig QueryConfig;
  TransactionsCleanupConfig CleanupConfig;
  struct {
    std::shared_ptr<TransactionHooks> Hooks;  // none: no hooks
    std::shared_ptr<TransactionCleanupHooks> CleanupHooks;
    std::shared_ptr<TransactionClientRecordHooks> ClientRecordHooks;
    int NumATRs = 0;
  } Internal;
};

// Per Run; zero values take the cluster's.
struct TransactionOptions {
  hdcore::TransactionDurabilityLevel DurabilityLevel = hdcore::TransactionDurabilityLevel::Unset;
  std::chrono::nanoseconds Timeout{0};
  const Collection* MetadataCollection = nullptr;  // not owned
  struct {
    std::shared_ptr<TransactionHooks> Hooks;  // none: the configuration's
  } Internal;
};

class Transactions;

// Inspection of the clean-up; each answers empty, 0 or false on a closed
// cluster.
class TransactionsInternal {
 public:
  explicit TransactionsInternal(const Transactions* parent) : parent_(parent) {}
  std::vector<TransactionCleanupAttempt> ForceCleanupQueue() const;
  int32_t CleanupQueueLength() const;
  bool ClientCleanupEnabled() const;
  std::vector<TransactionLostATRLocation> CleanupLocations() const;

 private:
  const Transactions* parent_;  // not owned
};

// One per cluster, made by Connect. Thread-safe.
class Transactions {
 public:
  explicit Transactions(ProviderController<std::shared_ptr<TransactionsProvider>> controller)
      : controller_(std::move(controller)) {}
  // Runs `fn` in fresh attempts until one commits, the transaction fails or
  // it expires. Failures are TransactionFailedError,
  // TransactionExpiredError or TransactionCommitAmbiguousError, each
  // carrying the result; after the ambiguous one the commit may have
  // happened and is never rolled back. An exception from `fn` rolls the
  // attempt back and is rethrown. `opts` may be null.
  base::Result<TransactionResult> Run(const AttemptFunc& fn, const TransactionOptions* opts) const;
  TransactionsInternal Internal() const { return TransactionsInternal(this); }
  // `statement` as a transaction of the query service's own (for
  // Cluster::Query and Scope::Query with AsTransaction). `scope` may be
  // null. Its expiry is ErrUnambiguousTimeout; errors met while reading the
  // rows come as transaction errors.
  base::Result<std::unique_ptr<QueryResult>> singleQuery(const std::string& statement,
                                                         const Scope* scope,
                                                         const QueryOptions& opts) const;

 private:
  friend class TransactionsInternal;
  ProviderController<std::shared_ptr<TransactionsProvider>> controller_;
};

}  // namespace hdsdk
