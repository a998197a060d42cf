#include "hdsdk/retry.h"

namespace hdsdk {

std::shared_ptr<const RetryAction> BestEffortRetryStrategy::RetryAfter(
    const RetryRequest& req, const RetryReason& reason) const {
  if (!req.Idempotent() && !reason.AllowsNonIdempotentRetry()) {
    return std::make_shared<const NoRetryRetryAction>();
  }
  return std::make_shared<const WithDurationRetryAction>(calculator_(req.RetryAttempts()));
}

std::shared_ptr<BestEffortRetryStrategy> NewBestEffortRetryStrategy(BackoffCalculator calculator) {
  if (!calculator) {
    calculator =
        ExponentialBackoff(std::chrono::milliseconds(1), std::chrono::milliseconds(500), 2);
  }
  return std::make_shared<BestEffortRetryStrategy>(std::move(calculator));
}

std::shared_ptr<const RetryAction> CoreRetryStrategyWrapper::RetryAfter(
    const hdcore::RetryRequest& req, const hdcore::RetryReason& reason) const {
  return wrapped_->RetryAfter(WrappedCoreRetryRequest(req), reason);
}

std::vector<RetryReason> WrappedCoreRetryRequest::RetryReasons() const {
  return TranslateCoreRetryReasons(req_.RetryReasons());
}

// The SDK's reasons are the core's values, so every core reason is one.
std::vector<RetryReason> TranslateCoreRetryReasons(
    const std::vector<hdcore::RetryReason>& reasons) {
  return reasons;
}

}  // namespace hdsdk
