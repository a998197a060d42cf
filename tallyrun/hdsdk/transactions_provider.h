#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "hdcore/transaction_logging.h"

// What the SDK's transactions run on, one implementation per transport.
namespace hdsdk {

class TransactionAttemptContext;
struct TransactionOptions;

// The application's body of one attempt.
using AttemptFunc = std::function<base::Error(TransactionAttemptContext& ctx)>;

struct TransactionResult {
  std::string TransactionID;
  bool UnstagingComplete = false;
  std::vector<hdcore::TransactionLogItem> Logs;
};

// Where lost transactions are looked for.
struct TransactionLostATRLocation {
  std::string BucketName;
  std::string ScopeName;
  std::string CollectionName;
};

// One clean-up attempt run on request.
struct TransactionCleanupAttempt {
  bool Success = false;
  bool IsReqular = false;  // from this client's queue, not the lost sweep
  std::string AttemptID;
  std::string AtrID;
  std::string AtrCollectionName;
  std::string AtrScopeName;
  std::string AtrBucketName;
};

class transactionsInternal {
 public:
  virtual ~transactionsInternal() = default;
  virtual std::vector<TransactionCleanupAttempt> ForceCleanupQueue() = 0;
  virtual int CleanupQueueLength() = 0;
  virtual bool ClientCleanupEnabled() = 0;
  virtual std::vector<TransactionLostATRLocation> CleanupLocations() = 0;
};

class TransactionsProvider {
 public:
  virtual ~TransactionsProvider() = default;
  // `opts` may be null. `single_query`: a query run as a transaction.
  virtual base::Result<TransactionResult> Run(const AttemptFunc& attempt,
                                              const TransactionOptions* opts,
                                              bool single_query) = 0;
  virtual transactionsInternal& Internal() = 0;
};

}  // namespace hdsdk
