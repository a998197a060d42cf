#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hdcore/transaction_attempt.h"
#include "hdcore/transaction_records.h"
#include "hdcore/transaction_serialized.h"

// A transaction of the core: at most one current attempt, to which the
// operations forward; without one they fail with ErrAttemptNotStarted.
namespace hdcore {

class TransactionsManager;

struct transactionConfig {
  std::chrono::steady_clock::time_point expiryTime;
  std::chrono::steady_clock::time_point startTime;
  std::chrono::nanoseconds keyValueTimeout{0};
  TransactionDurabilityLevel durabilityLevel = TransactionDurabilityLevel::Unset;
  bool enableParallelUnstaging = false;
  int unstagingParallelismLimit = 0;
  bool enableNonFatalGets = false;
  bool enableExplicitATRs = false;
  TransactionATRLocation atrLocation;
  TransactionsBucketAgentProviderFn bucketAgentProvider;
  std::string transactionID;
  std::shared_ptr<TransactionHooks> hooks;
  std::function<bool(TransactionsCleanupRequest)> addCleanupRequest;
  std::function<void(const std::string&, const std::string&, const std::string&)>
      addLostCleanupLocation;
  TransactionResourceUnitCallback recordResourceUnit;
  internalTransactionLogWrapper logger;
};

class Transaction {
 public:
  explicit Transaction(transactionConfig cfg) : cfg_(std::move(cfg)) {}

  const std::string& ID() const { return cfg_.transactionID; }
  // Starts a fresh attempt; the previous one is dropped.
  base::Error NewAttempt();
  TransactionAttempt Attempt();

  // Each returns an error only when there is no attempt (then the callback
  // never runs); otherwise the callback runs once.
  base::Error Get(TransactionGetOptions opts, TransactionGetCallback cb);
  base::Error Insert(TransactionInsertOptions opts, TransactionStoreCallback cb);
  base::Error Replace(TransactionReplaceOptions opts, TransactionStoreCallback cb);
  base::Error Remove(TransactionRemoveOptions opts, TransactionStoreCallback cb);
  base::Error GetMulti(TransactionGetMultiOptions opts, TransactionGetMultiCallback cb);
  base::Error Commit(transactionAttempt::ErrorCallback cb);
  base::Error Rollback(transactionAttempt::ErrorCallback cb);
  // The attempt as JSON, for ResumeTransactionAttempt in another process.
  base::Error SerializeAttempt(std::function<void(base::Result<std::string>)> cb);

  bool HasExpired();
  bool CanCommit();
  bool ShouldRollback();
  bool ShouldRetry();
  TransactionErrorReason FinalErrorToRaise();
  std::chrono::nanoseconds TimeRemaining();
  std::vector<TransactionStagedMutation> GetMutations();
  TransactionATRLocation GetATRLocation();
  base::Error SetATRLocation(const TransactionATRLocation& location);
  TransactionOptions Config();
  void UpdateState(const TransactionUpdateStateOptions& opts);
  std::shared_ptr<TransactionLogger> Logger() const { return cfg_.logger.wrapped(); }

 private:
  friend class TransactionsManager;
  std::shared_ptr<transactionAttempt> current();
  transactionAttemptConfig attemptConfig() const;
  // Makes the attempt of `rec` current, its agents from `agents` (the
  // manager's provider); on failure the current one stays.
  base::Error resumeAttempt(const jsonSerializedAttempt& rec,
                            const TransactionsBucketAgentProviderFn& agents);

  const transactionConfig cfg_;
  std::mutex mu_;  // guards attempt_
  std::shared_ptr<transactionAttempt> attempt_;
};

}  // namespace hdcore
