#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "hdcore/transaction_errors.h"
#include "hdsdk/transactions_provider.h"

// The errors a transaction hands to the application, and the failure
// decision that an SDK operation records on its attempt.
namespace hdsdk {

class TransactionAttemptContext;

// "<text>[ | <cause>]", unwrapping to the cause, with the result.
class transactionCausedError : public base::ErrorInfo {
 public:
  transactionCausedError(const char* text, base::Error cause, TransactionResult result)
      : text_(text), cause_(std::move(cause)), result_(std::move(result)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override;
  const TransactionResult& Result() const { return result_; }

 private:
  const char* text_;  // static
  base::Error cause_;
  TransactionResult result_;
};

// "transaction failed[ | <cause>]".
class TransactionFailedError : public transactionCausedError {
 public:
  TransactionFailedError(base::Error cause, TransactionResult result)
      : transactionCausedError("transaction failed", std::move(cause), std::move(result)) {}
};

// "transaction commit ambiguous[ | <cause>]".
class TransactionCommitAmbiguousError : public transactionCausedError {
 public:
  TransactionCommitAmbiguousError(base::Error cause, TransactionResult result)
      : transactionCausedError("transaction commit ambiguous", std::move(cause),
                               std::move(result)) {}
};

// "attempt expired"; unwraps to ErrAttemptExpired.
class TransactionExpiredError : public base::ErrorInfo {
 public:
  explicit TransactionExpiredError(TransactionResult result) : result_(std::move(result)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override;
  const TransactionResult& Result() const { return result_; }

 private:
  TransactionResult result_;
};

// The decisions of a failed operation. Searching a chain does not look
// inside it: its cause is reached only through InternalUnwrap.
class TransactionOperationFailedError : public base::ErrorInfo {
 public:
  TransactionOperationFailedError(bool should_retry, bool should_not_rollback, base::Error cause,
                                  hdcore::TransactionErrorReason raise,
                                  hdcore::TransactionErrorClass cls)
      : shouldRetry_(should_retry),
        shouldNotRollback_(should_not_rollback),
        errorCause_(std::move(cause)),
        shouldRaise_(raise),
        errorClass_(cls) {}
  std::string Message() const override;
  const base::Error& InternalUnwrap() const { return errorCause_; }
  bool Retry() const { return shouldRetry_; }
  bool Rollback() const { return !shouldNotRollback_; }
  hdcore::TransactionErrorReason ToRaise() const { return shouldRaise_; }
  hdcore::TransactionErrorClass ErrorClass() const { return errorClass_; }

 private:
  bool shouldRetry_;
  bool shouldNotRollback_;
  base::Error errorCause_;
  hdcore::TransactionErrorReason shouldRaise_;
  hdcore::TransactionErrorClass errorClass_;
};

// The input of operationFailed.
struct TransactionFailureDecision {
  bool shouldNotRetry = false;
  bool shouldNotRollback = false;
  hdcore::TransactionErrorReason reason = hdcore::TransactionErrorReason::ReasonNone;
  base::Error cause;
  hdcore::TransactionErrorClass errorClass = hdcore::TransactionErrorClass::ErrorClassOther;
  bool shouldNotCommit = false;
};

// None stays none; a core operation-failed error keeps its decisions; any
// other error becomes the cause of one with every decision cleared.
base::Error createTransactionOperationFailedError(const base::Error& err);

// The SDK error of `d`; with a context the decision is also logged and
// applied to its attempt. `ctx` may be null.
base::Error operationFailed(const TransactionFailureDecision& d, TransactionAttemptContext* ctx);

// The transaction meaning of a query service error code; none for codes
// without one. `ctx` may be null.
base::Error queryErrorCodeToError(uint32_t code, TransactionAttemptContext* ctx);
// The decision that the query service put in the error's "cause" entries,
// or none. `ctx` may be null.
base::Error queryCauseToOperationFailedError(const base::Error& query_err,
                                             TransactionAttemptContext* ctx);
// A statement's error as a transaction error: time-outs become expiry, the
// query service's transaction errors their decisions; anything else is
// returned as it is. `ctx` may be null.
base::Error queryMaybeTranslateToTransactionsError(const base::Error& err,
                                                   TransactionAttemptContext* ctx);
// Whether a statement that failed with `err` may have run: no answer of the
// query service says how it ended, and it was not refused before it was
// sent (a write that times out unambiguously was never sent).
bool queryOutcomeUnknown(const base::Error& err);
// The error of a single-statement transaction as the application sees it.
base::Error singleQueryErrToTransactionError(const base::Error& err, const std::string& txn_id);

}  // namespace hdsdk
