#include "hdsdk/transaction_errors.h"

#include <nlohmann/json.hpp>

#include "hdcore/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/service_errors.h"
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

base::Error queryErrorCodeToError(uint32_t code, TransactionAttemptContext* ctx) {
  using hdcore::TransactionErrorClass;
  using hdcore::TransactionErrorReason;
  switch (code) {
    case 1065:
      return operationFailed(
          {true, false, TransactionErrorReason::ReasonFailed, ErrFeatureNotAvailable,
           TransactionErrorClass::ErrorClassOther, false},
          ctx);
    case 1080:
    case 17010:
      return operationFailed({true, true, TransactionErrorReason::ReasonExpired, ErrAttemptExpired,
                              TransactionErrorClass::ErrorClassExpiry, false},
                             ctx);
    case 17004:
      return ErrTransactionAttemptNotFoundOnQuery;
    case 17012:
      return ErrDocumentExists;
    case 17014:
      return ErrDocumentNotFound;
    case 17015:
      return ErrCasMismatch;
  }
  return base::Error();
}

namespace {

bool InTransactionRange(uint32_t code) { return code >= 17000 && code <= 18000; }

hdcore::TransactionErrorReason RaiseReason(const nlohmann::json& raise) {
  const std::string text = raise.is_string() ? raise.get<std::string>() : "";
  if (text == "expired") return hdcore::TransactionErrorReason::ReasonExpired;
  if (text == "commit_ambiguous") return hdcore::TransactionErrorReason::ReasonCommitAmbiguous;
  if (text == "failed_post_commit") return hdcore::TransactionErrorReason::ReasonFailedPostCommit;
  return hdcore::TransactionErrorReason::ReasonFailed;
}

}  // namespace

base::Error queryCauseToOperationFailedError(const base::Error& query_err,
                                             TransactionAttemptContext* ctx) {
  const auto* q = base::As<QueryError>(query_err);
  if (q == nullptr) return base::Error();
  const nlohmann::json entries = nlohmann::json::parse(q->ErrorText, nullptr, false);
  if (!entries.is_array()) return base::Error();
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    auto cause = e.find("cause");
    if (cause == e.end() || !cause->is_object()) continue;
    const auto code = e.find("code");
    const uint32_t c = code != e.end() && code->is_number_unsigned() ? code->get<uint32_t>() : 0;
    if (InTransactionRange(c)) {
      if (base::Error err = queryErrorCodeToError(c, ctx)) return err;
    }
    auto flag = [&](const char* key) {
      auto it = cause->find(key);
      return it != cause->end() && it->is_boolean() && it->get<bool>();
    };
    return operationFailed(
        {!flag("retry"), !flag("rollback"), RaiseReason(cause->value("raise", nlohmann::json())),
         query_err, hdcore::TransactionErrorClass::ErrorClassOther, true},
        ctx);
  }
  return base::Error();
}

namespace {

// Whether the query service itself answered that the statement's time ran
// out (code 1080, which the query layer reports as a timeout).
bool AnsweredTimeout(const base::Error& err) {
  const auto* q = base::As<QueryError>(err);
  return q != nullptr && !q->Errors.empty() && q->Errors.front().Code == 1080;
}

}  // namespace

base::Error queryMaybeTranslateToTransactionsError(const base::Error& err,
                                                   TransactionAttemptContext* ctx) {
  // An answered 1080 takes its code's expiry decision (no rollback), not the
  // timeout rule: a COMMIT answered 1080 must not be rolled back.
  if (base::Is(err, ErrTimeout) && !AnsweredTimeout(err)) {
    return operationFailed({true, false, hdcore::TransactionErrorReason::ReasonExpired, err,
                            hdcore::TransactionErrorClass::ErrorClassOther, false},
                           ctx);
  }
  const auto* q = base::As<QueryError>(err);
  if (q == nullptr) return err;
  if (q->Errors.empty()) return err;
  if (base::Error e = queryCauseToOperationFailedError(err, ctx)) return e;
  for (const auto& d : q->Errors) {
    if (!InTransactionRange(d.Code)) continue;
    if (base::Error e = queryErrorCodeToError(d.Code, ctx)) return e;
  }
  if (base::Error e = queryErrorCodeToError(q->Errors.front().Code, ctx)) return e;
  return err;
}

bool queryOutcomeUnknown(const base::Error& err) {
  const auto* q = base::As<QueryError>(err);
  if (q != nullptr && !q->Errors.empty()) return false;
  return !base::Is(err, ErrUnambiguousTimeout) && !base::Is(err, ErrServiceNotAvailable) &&
         !base::Is(err, ErrInvalidArgument);
}

base::Error singleQueryErrToTransactionError(const base::Error& err, const std::string& txn_id) {
  base::Error translated = queryMaybeTranslateToTransactionsError(err, nullptr);
  TransactionResult result;
  result.TransactionID = txn_id;
  if (const auto* f = base::As<TransactionOperationFailedError>(translated)) {
    switch (f->ToRaise()) {
      case hdcore::TransactionErrorReason::ReasonFailed:
        return base::Make<TransactionFailedError>(f->InternalUnwrap(), std::move(result));
      case hdcore::TransactionErrorReason::ReasonExpired:
        return base::Make<TransactionExpiredError>(std::move(result));
      case hdcore::TransactionErrorReason::ReasonCommitAmbiguous:
        return base::Make<TransactionCommitAmbiguousError>(f->InternalUnwrap(), std::move(result));
      default:
        break;
    }
  }
  return base::Make<TransactionFailedError>(translated, std::move(result));
}

}  // namespace hdsdk
