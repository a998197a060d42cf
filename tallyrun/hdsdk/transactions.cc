#include "hdsdk/transactions.h"

namespace hdsdk {

namespace {

using Controller = ProviderController<std::shared_ptr<TransactionsProvider>>;

// The answer of `op` on the provider's inspection, or `fallback` when the
// controller fails.
template <typename R, typename Op>
R Inspect(const Controller& ctl, Op op) {
  auto [value, err] = AutoOpControl<R>(ctl, "", [&](std::shared_ptr<TransactionsProvider>& p) {
    return std::pair<R, base::Error>(op(p->Internal()), base::Error());
  });
  if (err) return R{};
  return value;
}

}  // namespace

base::Result<TransactionResult> Transactions::Run(const AttemptFunc& fn,
                                                  const TransactionOptions* opts) const {
  auto [result, err] = AutoOpControl<TransactionResult>(
      controller_, "", [&](std::shared_ptr<TransactionsProvider>& p) {
        auto res = p->Run(fn, opts, false);
        if (!res.ok()) return std::pair<TransactionResult, base::Error>({}, res.error());
        return std::pair<TransactionResult, base::Error>(std::move(*res), base::Error());
      });
  if (err) return err;
  return result;
}

std::vector<TransactionCleanupAttempt> TransactionsInternal::ForceCleanupQueue() const {
  return Inspect<std::vector<TransactionCleanupAttempt>>(
      parent_->controller_, [](transactionsInternal& i) { return i.ForceCleanupQueue(); });
}

int32_t TransactionsInternal::CleanupQueueLength() const {
  return Inspect<int32_t>(parent_->controller_,
                          [](transactionsInternal& i) { return i.CleanupQueueLength(); });
}

bool TransactionsInternal::ClientCleanupEnabled() const {
  return Inspect<bool>(parent_->controller_,
                       [](transactionsInternal& i) { return i.ClientCleanupEnabled(); });
}

std::vector<TransactionLostATRLocation> TransactionsInternal::CleanupLocations() const {
  return Inspect<std::vector<TransactionLostATRLocation>>(
      parent_->controller_, [](transactionsInternal& i) { return i.CleanupLocations(); });
}

}  // namespace hdsdk
