#include "hdcore/transaction_errors.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/stream.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"

namespace hdcore {

std::string TransactionErrorReasonName(TransactionErrorReason reason) {
  return TransactionErrorReasonString(static_cast<uint8_t>(reason));
}

namespace {

// A request that was written and whose connection then ended before its
// reply: the server may have applied it.
bool LostInFlight(const base::Error& err) {
  if (!base::Is(err, base::ErrEOF())) return false;
  const auto* kv = base::As<KeyValueError>(err);
  return kv != nullptr && !kv->LastDispatchedTo.empty();
}

}  // namespace

classifiedError classifyError(const base::Error& err) {
  using C = TransactionErrorClass;
  struct Row {
    const base::Error* value;
    C cls;
  };
  static const base::Error kv_too_big = KvStatusError(0x03);
  const Row rows[] = {
      {&ErrDocAlreadyInTransaction, C::ErrorClassWriteWriteConflict},
      {&ErrWriteWriteConflict, C::ErrorClassWriteWriteConflict},
      {&ErrHard, C::ErrorClassHard},
      {&ErrAttemptExpired, C::ErrorClassExpiry},
      {&ErrTransient, C::ErrorClassTransient},
      {&ErrDocumentNotFound, C::ErrorClassDocNotFound},
      {&ErrAmbiguous, C::ErrorClassAmbiguous},
      {&ErrCasMismatch, C::ErrorClassCasMismatch},
      {&ErrDocumentExists, C::ErrorClassDocExists},
      {&ErrPathExists, C::ErrorClassPathExists},
      {&ErrPathNotFound, C::ErrorClassPathNotFound},
      {&ErrUnambiguousTimeout, C::ErrorClassTransient},
      {&ErrDurabilityAmbiguous, C::ErrorClassAmbiguous},
      {&ErrAmbiguousTimeout, C::ErrorClassAmbiguous},
      {&ErrRequestCanceled, C::ErrorClassAmbiguous},
      {&kv_too_big, C::ErrorClassValueTooLarge},
      {&ErrValueTooLarge, C::ErrorClassValueTooLarge},
  };
  for (const auto& row : rows) {
    if (*row.value && base::Is(err, *row.value)) return {err, row.cls};
  }
  // Counting such a loss as "other" failed, and could roll back, a commit
  // whose COMMITTED write had landed.
  if (LostInFlight(err)) return {err, C::ErrorClassAmbiguous};
  return {err, C::ErrorClassOther};
}

base::Error newOperationFailedError(const classifiedError& cause, bool should_not_retry,
                                    bool should_not_rollback, TransactionErrorReason reason) {
  auto rec = std::make_shared<TransactionOperationFailedError>();
  rec->shouldNotRetry = should_not_retry;
  rec->shouldNotRollback = should_not_rollback;
  rec->errorCause = cause.Source;
  rec->shouldRaise = static_cast<uint8_t>(reason);
  rec->errorClass = static_cast<uint8_t>(cause.Class);
  return base::Error(std::move(rec));
}

const TransactionOperationFailedError* AsOperationFailed(const base::Error& err) {
  return dynamic_cast<const TransactionOperationFailedError*>(err.info());
}

base::Error mergeOperationFailedErrors(const std::vector<base::Error>& errs) {
  if (errs.empty()) return base::Error();
  if (errs.size() == 1) return errs[0];
  auto rec = std::make_shared<TransactionOperationFailedError>();
  rec->shouldRaise = static_cast<uint8_t>(TransactionErrorReason::ReasonFailed);
  for (const auto& e : errs) {
    const auto* f = AsOperationFailed(e);
    if (f == nullptr) continue;
    rec->shouldNotRetry = rec->shouldNotRetry || f->shouldNotRetry;
    rec->shouldNotRollback = rec->shouldNotRollback || f->shouldNotRollback;
    rec->shouldRaise = std::max(rec->shouldRaise, f->shouldRaise);
  }
  rec->errorClass = static_cast<uint8_t>(TransactionErrorClass::ErrorClassOther);
  rec->errorCause = base::Make<AggregateError>(errs);
  return base::Error(std::move(rec));
}

}  // namespace hdcore
