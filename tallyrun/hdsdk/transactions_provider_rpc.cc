#include "hdsdk/transactions_provider_rpc.h"

#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"

namespace hdsdk {

namespace {

class InternalRpc final : public transactionsInternal {
 public:
  std::vector<TransactionCleanupAttempt> ForceCleanupQueue() override { return {}; }
  int CleanupQueueLength() override { return 0; }
  bool ClientCleanupEnabled() override { return false; }
  std::vector<TransactionLostATRLocation> CleanupLocations() override { return {}; }
};

class ProviderRpc final : public TransactionsProvider {
 public:
  base::Result<TransactionResult> Run(const AttemptFunc&, const TransactionOptions*,
                                      bool) override {
    return ErrTransactionsOverRpc();
  }
  transactionsInternal& Internal() override { return internal_; }

 private:
  InternalRpc internal_;
};

}  // namespace

const base::Error& ErrTransactionsOverRpc() {
  static const base::Error err =
      WrapError(ErrFeatureNotAvailable,
                "transactions are not currently supported against the halden2 protocol");
  return err;
}

std::shared_ptr<TransactionsProvider> TransactionsProviderRpc() {
  static const std::shared_ptr<TransactionsProvider> provider = std::make_shared<ProviderRpc>();
  return provider;
}

}  // namespace hdsdk
