#pragma once

#include <functional>
#include <map>
#include <optional>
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

// A document a clean-up touches.
struct TransactionDocRecord {
  std::string CollectionName;
  std::string ScopeName;
  std::string BucketName;
  std::string ID;
};

// A protocol requirement of a record written by another client.
struct TransactionsForwardCompatibilityEntry {
  std::string ProtocolVersion;    // "p"
  std::string ProtocolExtension;  // "e"
  std::string Behaviour;          // "b"
  int RetryInterval = 0;          // "ra"
};

// What a clean-up attempt was asked to clean.
struct TransactionCleanupRequest {
  std::string AttemptID;
  std::string AtrID;
  std::string AtrCollectionName;
  std::string AtrScopeName;
  std::string AtrBucketName;
  std::vector<TransactionDocRecord> Inserts;
  std::vector<TransactionDocRecord> Replaces;
  std::vector<TransactionDocRecord> Removes;
  int State = 0;  // the attempt state, numbered as the core numbers it
  // Not carried over from the core: always empty.
  std::map<std::string, std::vector<TransactionsForwardCompatibilityEntry>> ForwardCompat;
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
  std::optional<TransactionCleanupRequest> Request;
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
