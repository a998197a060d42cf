#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "hdcore/error_records.h"

// How a transaction sorts the failures it meets, and what it raises in the
// end. A step classifies a raw error first, then decides for that class.
namespace hdcore {

enum class TransactionErrorClass : uint8_t {
  ErrorClassOther = 0,
  ErrorClassTransient = 1,
  ErrorClassDocNotFound = 2,
  ErrorClassDocExists = 3,
  ErrorClassPathNotFound = 4,
  ErrorClassPathExists = 5,
  ErrorClassWriteWriteConflict = 6,
  ErrorClassCasMismatch = 7,
  ErrorClassHard = 8,
  ErrorClassAmbiguous = 9,
  ErrorClassExpiry = 10,
  ErrorClassValueTooLarge = 11,
};

enum class TransactionErrorReason : uint8_t {
  ReasonNone = 0,
  ReasonFailed = 1,
  ReasonExpired = 2,
  ReasonCommitAmbiguous = 3,
  ReasonFailedPostCommit = 4,
};

// "failed", "expired", "commit_ambiguous", "failed_post_commit", else
// "unknown:<n>".
std::string TransactionErrorReasonName(TransactionErrorReason reason);

// A raw error and its class.
struct classifiedError {
  base::Error Source;
  TransactionErrorClass Class = TransactionErrorClass::ErrorClassOther;
};

// Never fails; the first matching kind decides (write-write conflict, hard,
// expiry, transient, not found, ambiguous, CAS mismatch, exists, path
// exists, path not found, timeouts, cancellation, too large).
classifiedError classifyError(const base::Error& err);

// The operation-failed record of a classified error (no state bits: those
// belong to the attempt that decided).
base::Error newOperationFailedError(const classifiedError& cause, bool should_not_retry,
                                    bool should_not_rollback, TransactionErrorReason reason);

// Merges operation-failed errors: none for an empty list, the one entry
// unchanged, else one record that forbids what any entry forbids, raises
// the highest reason (at least failed) and carries an aggregate of all.
// REQUIRES: every entry holds a TransactionOperationFailedError.
base::Error mergeOperationFailedErrors(const std::vector<base::Error>& errs);

// The operation-failed record the error is, or null.
const TransactionOperationFailedError* AsOperationFailed(const base::Error& err);

}  // namespace hdcore
