#include "hdsdk/transaction_errors.h"

#include "hdcore/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/transaction_attempt_context.h"
#include "hdsdk/transaction_log_collector.h"

namespace hdsdk {

namespace {

std::string WithCause(const char* text, const base::Error& cause) {
  if (!cause) return text;
  return std::string(text) + " | " + cause.Message();
}

}  // namespace

std::string transactionCausedError::Message() const { return WithCause(text_, cause_); }
std::vector<base::Error> transactionCausedError::Causes() const {
  if (!cause_) return {};
  return {cause_};
}

std::string TransactionExpiredError::Message() const { return ErrAttemptExpired.Message(); }
std::vector<base::Error> TransactionExpiredError::Causes() const { return {ErrAttemptExpired}; }

std::string TransactionOperationFailedError::Message() const {
  return WithCause("transaction operation failed", errorCause_);
}

base::Error createTransactionOperationFailedError(const base::Error& err) {
  if (!err) return err;
  if (const auto* core = base::As<hdcore::TransactionOperationFailedError>(err)) {
    return base::Make<TransactionOperationFailedError>(
        !core->shouldNotRetry, core->shouldNotRollback, core->errorCause,
        static_cast<hdcore::TransactionErrorReason>(core->shouldRaise),
        static_cast<hdcore::TransactionErrorClass>(core->errorClass));
  }
  return base::Make<TransactionOperationFailedError>(
      false, false, err, hdcore::TransactionErrorReason::ReasonNone,
      hdcore::TransactionErrorClass::ErrorClassOther);
}

base::Error operationFailed(const TransactionFailureDecision& d, TransactionAttemptContext* ctx) {
  base::Error err = base::Make<TransactionOperationFailedError>(
      !d.shouldNotRetry, d.shouldNotRollback, d.cause, d.reason, d.errorClass);
  if (ctx == nullptr) return err;
  ctx->logger().logExf(ctx->attemptID(), hdcore::LogInfo,
                       "Operation failed: can still commit: {}, should not rollback: {}, should "
                       "not retry: {}, reason: {}",
                       !d.shouldNotCommit, d.shouldNotRollback, d.shouldNotRetry,
                       hdcore::TransactionErrorReasonName(d.reason));
  ctx->updateState(d);
  return err;
}

}  // namespace hdsdk
