#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "hdcore/transactions_manager.h"
#include "hdsdk/transaction_hooks.h"
#include "hdsdk/transactions.h"

// Transactions over the core agents: the core manager built from the SDK's
// settings, and the run loop of the attempts.
namespace hdsdk {

// What the provider needs of its connection manager.
struct TransactionsAgentSource {
  std::function<base::Error(const std::string& bucket)> OpenBucket;
  // None when the bucket has no agent.
  std::function<std::shared_ptr<hdcore::Agent>(const std::string& bucket)> GetAgent;
};

class Cluster;

// The application's view of one of the core cleaner's outcomes: the request
// comes along without its forward-compatibility map, durability and age.
TransactionCleanupAttempt cleanupAttemptFromCore(const hdcore::TransactionsCleanupAttempt& a);

class TransactionsProviderCore final : public TransactionsProvider, private transactionsInternal {
 public:
  // Builds the core manager, whose clean-up tasks start at once.
  // `cluster` (may be null when no statement is run) outlives the provider.
  static base::Result<std::shared_ptr<TransactionsProviderCore>> Init(
      const TransactionsConfig& config, TransactionsAgentSource agents,
      std::chrono::nanoseconds kv_timeout, std::string preferred_server_group,
      const Cluster* cluster);

  base::Result<TransactionResult> Run(const AttemptFunc& attempt, const TransactionOptions* opts,
                                      bool single_query) override;
  transactionsInternal& Internal() override { return *this; }
  // Stops the core manager's tasks. Idempotent.
  base::Error close();

  const TransactionsConfig& config() const { return config_; }
  const hdcore::TransactionsConfig& coreConfig() const { return txns_->Config(); }

 private:
  TransactionsProviderCore(TransactionsConfig config, TransactionsAgentSource agents,
                           std::string preferred_server_group, const Cluster* cluster)
      : config_(std::move(config)),
        agents_(std::move(agents)),
        preferredServerGroup_(std::move(preferred_server_group)),
        cluster_(cluster) {}

  base::Result<hdcore::TransactionBucketAgent> agentProvider(const std::string& bucket);

  std::vector<TransactionCleanupAttempt> ForceCleanupQueue() override;
  int CleanupQueueLength() override;
  bool ClientCleanupEnabled() override;
  std::vector<TransactionLostATRLocation> CleanupLocations() override;

  const TransactionsConfig config_;
  const TransactionsAgentSource agents_;
  const std::string preferredServerGroup_;
  const Cluster* const cluster_;
  // The configuration's hooks; each run gets a wrapper of its own, so
  // overlapping runs hand their hooks their own attempt's context.
  std::shared_ptr<transactionHooksWrapper> hooksWrapper_;
  std::vector<hdcore::TransactionLostATRLocation> cleanupCollections_;
  std::shared_ptr<hdcore::TransactionsManager> txns_;
  std::once_flag closed_;
  base::Error closeErr_;
};

// The delay before retry `n` (from 1): 2^n ms, at most 100 ms.
std::chrono::nanoseconds TransactionRetryDelay(int n);

}  // namespace hdsdk
