#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hdcore/kv_mux_state.h"
#include "hdcore/transaction.h"
#include "hdcore/transaction_records.h"
#include "hdcore/transactions_cleaner.h"

// The core's entry into transactions: the completed configuration, the
// cleaners, and transactions begun from it.
//
//   auto mgr = InitTransactions(&cfg).value();
//   auto txn = mgr->BeginTransaction(nullptr).value();
//   txn->NewAttempt();
//   txn->Insert(opts, [](base::Result<TransactionGetResult> res) { ... });
namespace hdcore {

using TransactionsLostCleanupATRLocationProviderFn =
    std::function<base::Result<std::vector<TransactionLostATRLocation>>()>;

struct TransactionsConfig {
  TransactionATRLocation CustomATRLocation;
  std::chrono::nanoseconds ExpirationTime{0};
  TransactionDurabilityLevel DurabilityLevel = TransactionDurabilityLevel::Unset;
  std::chrono::nanoseconds KeyValueTimeout{0};
  std::chrono::nanoseconds CleanupWindow{0};
  bool CleanupClientAttempts = false;
  bool CleanupLostAttempts = false;
  uint32_t CleanupQueueSize = 0;
  TransactionsBucketAgentProviderFn BucketAgentProvider;
  TransactionsLostCleanupATRLocationProviderFn LostCleanupATRLocationProvider;
  struct {
    std::shared_ptr<TransactionHooks> Hooks;
    std::shared_ptr<TransactionCleanUpHooks> CleanUpHooks;
    std::shared_ptr<TransactionClientRecordHooks> ClientRecordHooks;
    bool EnableNonFatalGets = false;
    bool EnableParallelUnstaging = false;
    bool EnableExplicitATRs = false;
    int NumATRs = 0;
    int UnstagingParallelismLimit = 0;
  } Internal;
  // "<nil>"-free text form of every field.
  std::string String() const;
};

struct TransactionCreateGetResultOptions {
  std::shared_ptr<::hdcore::Agent> Agent;
  std::string OboUser;
  std::string ScopeName;
  std::string CollectionName;
  std::string Key;
  uint64_t Cas = 0;
  std::shared_ptr<const TransactionMutableItemMeta> Meta;
};

// Options of a resumed transaction; zero values take the manager's.
struct ResumeTransactionOptions {
  TransactionsBucketAgentProviderFn BucketAgentProvider;
  std::shared_ptr<::hdcore::TransactionLogger> TransactionLogger;
  TransactionResourceUnitCallback ResourceUnitCallback;
};

class TransactionsManager;

// Test and SDK access to a manager.
class TransactionsManagerInternal {
 public:
  explicit TransactionsManagerInternal(TransactionsManager* parent) : parent_(parent) {}
  TransactionGetResult CreateGetResult(const TransactionCreateGetResultOptions& opts) const;
  void ForceCleanupQueue(std::function<void(std::vector<TransactionsCleanupAttempt>)> cb);
  uint32_t CleanupQueueLength();
  std::optional<TransactionResourceUnitResult> CleanupThreadGetAndResetResourceUnits();
  std::vector<TransactionLostATRLocation> CleanupLocations();
  std::optional<TransactionResourceUnitResult> LostCleanupGetAndResetResourceUnits();

 private:
  TransactionsManager* parent_;  // not owned
};

class TransactionsManager {
 public:
  // Use InitTransactions.
  TransactionsManager(TransactionsConfig config, std::unique_ptr<TransactionsCleaner> cleaner,
                      std::unique_ptr<lostTransactionCleaner> lost);

  const TransactionsConfig& Config() const { return config_; }
  // Never fails.
  base::Result<std::shared_ptr<Transaction>> BeginTransaction(const TransactionOptions* opts);
  // A transaction whose current attempt is the one `serialized` describes
  // (see Transaction::SerializeAttempt); opts may be null.
  base::Result<std::shared_ptr<Transaction>> ResumeTransactionAttempt(
      std::string_view serialized, const ResumeTransactionOptions* opts);
  // Closes the cleaner, then the lost cleaner.
  base::Error Close();
  TransactionsManagerInternal Internal() { return TransactionsManagerInternal(this); }

 private:
  friend class TransactionsManagerInternal;
  // What every transaction starts from: the manager's settings, a fresh
  // start time and the logger wrapper.
  transactionConfig baseConfig(std::string id, std::shared_ptr<TransactionLogger> logger,
                               TransactionResourceUnitCallback units);
  bool addCleanupRequest(TransactionsCleanupRequest req);
  void addLostCleanupLocation(const std::string& bucket, const std::string& scope,
                              const std::string& collection);

  const TransactionsConfig config_;
  std::unique_ptr<TransactionsCleaner> cleaner_;
  std::shared_ptr<lostTransactionCleaner> lostCleanup_;
};

// Completes the configuration in place (none: the defaults: 10 s expiry,
// MAJORITY, 2.5 s KV timeout, both cleanups on) and builds the manager.
// Never fails.
base::Result<std::shared_ptr<TransactionsManager>> InitTransactions(TransactionsConfig* config);

// Waits on the calling task for the agent's first configuration (or the
// deadline) and tells whether its bucket supports `cap`.
base::Result<bool> agentSupportsBucketCapBlocking(Agent& agent, BucketCapability cap,
                                                  const std::string& op_name,
                                                  std::chrono::steady_clock::time_point deadline);

std::string TransactionOptionsString(const TransactionOptions* opts);
std::string TransactionLostATRLocationString(const TransactionLostATRLocation& loc);

}  // namespace hdcore
