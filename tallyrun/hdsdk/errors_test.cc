#include "hdsdk/errors.h"

#include <gtest/gtest.h>

#include <set>

#include "hdcore/error_records.h"
#include "hdcore/errors.h"

namespace hdsdk {
namespace {

struct ValueCase {
  const char* name;
  const base::Error* value;
  const char* text;
  const base::Error* inner;  // the value a wrapped value matches, else null
};

// Every shared value, in the order the SDK binds them, with its exact text.
const ValueCase kShared[] = {
    {"ErrTimeout", &ErrTimeout, "operation has timed out", nullptr},
    {"ErrRequestCanceled", &ErrRequestCanceled, "request canceled", nullptr},
    {"ErrInvalidArgument", &ErrInvalidArgument, "invalid argument", nullptr},
    {"ErrServiceNotAvailable", &ErrServiceNotAvailable, "service not available", nullptr},
    {"ErrInternalServerFailure", &ErrInternalServerFailure, "internal server failure", nullptr},
    {"ErrAuthenticationFailure", &ErrAuthenticationFailure,
     "authentication failure - possible reasons - incorrect authentication configuration, bucket "
     "doesn\xe2\x80\x99"
     "t exist or bucket may be hibernated",
     nullptr},
    {"ErrTemporaryFailure", &ErrTemporaryFailure, "temporary failure", nullptr},
    {"ErrParsingFailure", &ErrParsingFailure, "parsing failure", nullptr},
    {"ErrCasMismatch", &ErrCasMismatch, "cas mismatch", nullptr},
    {"ErrBucketNotFound", &ErrBucketNotFound, "bucket not found", nullptr},
    {"ErrCollectionNotFound", &ErrCollectionNotFound, "collection not found", nullptr},
    {"ErrEncodingFailure", &ErrEncodingFailure, "encoding failure", nullptr},
    {"ErrDecodingFailure", &ErrDecodingFailure, "decoding failure", nullptr},
    {"ErrUnsupportedOperation", &ErrUnsupportedOperation, "unsupported operation", nullptr},
    {"ErrAmbiguousTimeout", &ErrAmbiguousTimeout, "ambiguous timeout", &ErrTimeout},
    {"ErrUnambiguousTimeout", &ErrUnambiguousTimeout, "unambiguous timeout", &ErrTimeout},
    {"ErrFeatureNotAvailable", &ErrFeatureNotAvailable, "feature is not available", nullptr},
    {"ErrScopeNotFound", &ErrScopeNotFound, "scope not found", nullptr},
    {"ErrIndexNotFound", &ErrIndexNotFound, "index not found", nullptr},
    {"ErrIndexExists", &ErrIndexExists, "index exists", nullptr},
    {"ErrRateLimitedFailure", &ErrRateLimitedFailure, "rate limited failure", nullptr},
    {"ErrQuotaLimitedFailure", &ErrQuotaLimitedFailure, "quota limited failure", nullptr},
    {"ErrDocumentNotFound", &ErrDocumentNotFound, "document not found", nullptr},
    {"ErrDocumentUnretrievable", &ErrDocumentUnretrievable, "document unretrievable", nullptr},
    {"ErrDocumentLocked", &ErrDocumentLocked, "document locked", nullptr},
    {"ErrValueTooLarge", &ErrValueTooLarge, "value too large", nullptr},
    {"ErrDocumentExists", &ErrDocumentExists, "document exists", nullptr},
    {"ErrValueNotJSON", &ErrValueNotJSON, "value not json", nullptr},
    {"ErrDurabilityLevelNotAvailable", &ErrDurabilityLevelNotAvailable,
     "durability level not available", nullptr},
    {"ErrDurabilityImpossible", &ErrDurabilityImpossible, "durability impossible", nullptr},
    {"ErrDurabilityAmbiguous", &ErrDurabilityAmbiguous, "durability ambiguous", nullptr},
    {"ErrDurableWriteInProgress", &ErrDurableWriteInProgress, "durable write in progress", nullptr},
    {"ErrDurableWriteRecommitInProgress", &ErrDurableWriteRecommitInProgress,
     "durable write recommit in progress", nullptr},
    {"ErrMutationLost", &ErrMutationLost, "mutation lost", nullptr},
    {"ErrPathNotFound", &ErrPathNotFound, "path not found", nullptr},
    {"ErrPathMismatch", &ErrPathMismatch, "path mismatch", nullptr},
    {"ErrPathInvalid", &ErrPathInvalid, "path invalid", nullptr},
    {"ErrPathTooBig", &ErrPathTooBig, "path too big", nullptr},
    {"ErrPathTooDeep", &ErrPathTooDeep, "path too deep", nullptr},
    {"ErrValueTooDeep", &ErrValueTooDeep, "value too deep", nullptr},
    {"ErrValueInvalid", &ErrValueInvalid, "value invalid", nullptr},
    {"ErrDocumentNotJSON", &ErrDocumentNotJSON, "document not json", nullptr},
    {"ErrNumberTooBig", &ErrNumberTooBig, "number too big", nullptr},
    {"ErrDeltaInvalid", &ErrDeltaInvalid, "delta invalid", nullptr},
    {"ErrPathExists", &ErrPathExists, "path exists", nullptr},
    {"ErrXattrUnknownMacro", &ErrXattrUnknownMacro, "xattr unknown macro", nullptr},
    {"ErrXattrInvalidFlagCombination", &ErrXattrInvalidFlagCombination,
     "xattr invalid flag combination", nullptr},
    {"ErrXattrInvalidKeyCombination", &ErrXattrInvalidKeyCombination,
     "xattr invalid key combination", nullptr},
    {"ErrXattrUnknownVirtualAttribute", &ErrXattrUnknownVirtualAttribute,
     "xattr unknown virtual attribute", nullptr},
    {"ErrXattrCannotModifyVirtualAttribute", &ErrXattrCannotModifyVirtualAttribute,
     "xattr cannot modify virtual attribute", nullptr},
    {"ErrXattrInvalidOrder", &ErrXattrInvalidOrder, "xattr invalid order", nullptr},
    {"ErrRangeScanVbUUIDMismatch", &ErrRangeScanVbUUIDMismatch, "range scan vb-uuid mismatch",
     nullptr},
    {"ErrDocumentNotLocked", &ErrDocumentNotLocked, "document not locked", nullptr},
    {"ErrPlanningFailure", &ErrPlanningFailure, "planning failure", nullptr},
    {"ErrIndexFailure", &ErrIndexFailure, "index failure", nullptr},
    {"ErrPreparedStatementFailure", &ErrPreparedStatementFailure, "prepared statement failure",
     nullptr},
    {"ErrCompilationFailure", &ErrCompilationFailure, "compilation failure", nullptr},
    {"ErrJobQueueFull", &ErrJobQueueFull, "job queue full", nullptr},
    {"ErrDatasetNotFound", &ErrDatasetNotFound, "dataset not found", nullptr},
    {"ErrDataverseNotFound", &ErrDataverseNotFound, "dataverse not found", nullptr},
    {"ErrDatasetExists", &ErrDatasetExists, "dataset exists", nullptr},
    {"ErrDataverseExists", &ErrDataverseExists, "dataverse exists", nullptr},
    {"ErrLinkNotFound", &ErrLinkNotFound, "link not found", nullptr},
    {"ErrViewNotFound", &ErrViewNotFound, "view not found", nullptr},
    {"ErrDesignDocumentNotFound", &ErrDesignDocumentNotFound, "design document not found", nullptr},
    {"ErrCollectionExists", &ErrCollectionExists, "collection exists", nullptr},
    {"ErrScopeExists", &ErrScopeExists, "scope exists", nullptr},
    {"ErrUserNotFound", &ErrUserNotFound, "user not found", nullptr},
    {"ErrGroupNotFound", &ErrGroupNotFound, "group not found", nullptr},
    {"ErrBucketExists", &ErrBucketExists, "bucket exists", nullptr},
    {"ErrUserExists", &ErrUserExists, "user exists", nullptr},
    {"ErrBucketNotFlushable", &ErrBucketNotFlushable, "bucket not flushable", nullptr},
    {"ErrEventingFunctionNotFound", &ErrEventingFunctionNotFound, "eventing function not found",
     nullptr},
    {"ErrEventingFunctionNotDeployed", &ErrEventingFunctionNotDeployed,
     "eventing function not deployed", nullptr},
    {"ErrEventingFunctionCompilationFailure", &ErrEventingFunctionCompilationFailure,
     "eventing function compilation failure", nullptr},
    {"ErrEventingFunctionIdenticalKeyspace", &ErrEventingFunctionIdenticalKeyspace,
     "eventing function identical keyspace", nullptr},
    {"ErrEventingFunctionNotBootstrapped", &ErrEventingFunctionNotBootstrapped,
     "eventing function not bootstrapped", nullptr},
    {"ErrEventingFunctionNotUndeployed", &ErrEventingFunctionNotUndeployed,
     "eventing function not undeployed", nullptr},
    {"ErrQueueOverflowed", &ErrQueueOverflowed, "queue overflowed", nullptr},
    {"ErrCircuitBreakerOpen", &ErrCircuitBreakerOpen, "circuit breaker open", nullptr},
    {"ErrOther", &ErrOther, "other error", nullptr},
    {"ErrTransient", &ErrTransient, "transient error", nullptr},
    {"ErrWriteWriteConflict", &ErrWriteWriteConflict, "write write conflict", nullptr},
    {"ErrHard", &ErrHard, "hard", nullptr},
    {"ErrAmbiguous", &ErrAmbiguous, "ambiguous error", nullptr},
    {"ErrAtrFull", &ErrAtrFull, "atr full", nullptr},
    {"ErrAttemptExpired", &ErrAttemptExpired, "attempt expired", nullptr},
    {"ErrAtrNotFound", &ErrAtrNotFound, "atr not found", nullptr},
    {"ErrAtrEntryNotFound", &ErrAtrEntryNotFound, "atr entry not found", nullptr},
    {"ErrDocAlreadyInTransaction", &ErrDocAlreadyInTransaction, "doc already in transaction",
     nullptr},
    {"ErrTransactionAbortedExternally", &ErrTransactionAbortedExternally,
     "transaction aborted externally", nullptr},
    {"ErrPreviousOperationFailed", &ErrPreviousOperationFailed, "previous operation failed",
     nullptr},
    {"ErrForwardCompatibilityFailure", &ErrForwardCompatibilityFailure,
     "forward compatibility error", nullptr},
    {"ErrIllegalState", &ErrIllegalState, "illegal State", nullptr},
    {"ErrCommitNotAllowed", &ErrCommitNotAllowed,
     "commit is not allowed in the current transaction state", &ErrPreviousOperationFailed},
    {"ErrRollbackNotAllowed", &ErrRollbackNotAllowed,
     "rollback is not allowed in the current transaction state", &ErrPreviousOperationFailed},
    {"ErrConcurrentKeyValueOperations", &ErrConcurrentKeyValueOperations,
     "concurrent Key-Value operations on the same document have been detected, which is an "
     "application error",
     nullptr},
};

TEST(ErrorValues, SharedValuesHaveTheirExactTexts) {
  ASSERT_EQ(std::size(kShared), 97u);
  for (const auto& c : kShared) {
    ASSERT_TRUE(*c.value) << c.name << " is unset";
    EXPECT_EQ(c.value->Message(), c.text) << c.name;
    if (c.inner != nullptr) {
      EXPECT_TRUE(base::Is(*c.value, *c.inner)) << c.name;
      EXPECT_FALSE(base::Is(*c.inner, *c.value)) << c.name;
    }
  }
}

TEST(ErrorValues, EachValueMatchesOnlyItselfAndWhatItWraps) {
  for (const auto& a : kShared) {
    for (const auto& b : kShared) {
      if (a.value == b.value) continue;
      EXPECT_EQ(base::Is(*a.value, *b.value), a.inner == b.value) << a.name << " vs " << b.name;
    }
  }
}

TEST(ErrorValues, CoreErrorsTestAsTheSdkValuesThroughWrapping) {
  // A core twin, inside a core record, inside two more layers.
  hdcore::KeyValueError kv;
  kv.InnerError = hdcore::Twin(hdcore::ErrDocumentNotFound);
  base::Error deep = base::Wrap(
      hdcore::WrapError(base::Make<hdcore::KeyValueError>(kv), "while reading"), "outer");
  EXPECT_TRUE(base::Is(deep, ErrDocumentNotFound));
  EXPECT_FALSE(base::Is(deep, ErrDocumentExists));

  EXPECT_TRUE(base::Is(hdcore::Twin(hdcore::ErrUnambiguousTimeout), ErrTimeout));
  EXPECT_TRUE(base::Is(hdcore::Twin(hdcore::ErrUnambiguousTimeout), ErrUnambiguousTimeout));
  EXPECT_TRUE(base::Is(hdcore::ErrAmbiguousTimeout, ErrTimeout));
  EXPECT_FALSE(base::Is(ErrTimeout, ErrAmbiguousTimeout));
  EXPECT_TRUE(base::Is(hdcore::ErrXattrInvalidFlagCombo, ErrXattrInvalidFlagCombination));
  EXPECT_TRUE(
      base::Is(hdcore::ErrDurableWriteReCommitInProgress, ErrDurableWriteRecommitInProgress));
  EXPECT_TRUE(base::Is(hdcore::ErrConcurrentOperationsDetected, ErrConcurrentKeyValueOperations));
}

TEST(ErrorValues, TransactionStateValuesMatchPreviousOperationFailed) {
  EXPECT_EQ(ErrCommitNotAllowed.Message(),
            "commit is not allowed in the current transaction state");
  EXPECT_TRUE(base::Is(ErrCommitNotAllowed, ErrPreviousOperationFailed));
  EXPECT_TRUE(base::Is(ErrRollbackNotAllowed, ErrPreviousOperationFailed));
  EXPECT_TRUE(base::Is(hdcore::ErrCommitNotAllowed, ErrCommitNotAllowed));
}

TEST(ErrorValues, SdkOwnValuesAreNotCoreValues) {
  const std::pair<const base::Error*, const char*> own[] = {
      {&ErrAnalyticsLinkExists, "analytics clink already exists"},
      {&ErrNoResult, "no result was available"},
      {&ErrDocumentTooDeep, "document too deep"},
      {&ErrClusterClosed, "cluster closed"},
      {&ErrTransactionAttemptNotFoundOnQuery, "transactionAttempt not found on query"},
  };
  for (const auto& [value, text] : own) {
    EXPECT_EQ(value->Message(), text);
    for (const auto& c : kShared) EXPECT_FALSE(base::Is(*c.value, *value)) << c.name;
  }
  EXPECT_FALSE(base::Is(hdcore::Twin(hdcore::ErrConnectionShutDown), ErrClusterClosed));
}

TEST(RetryReasons, NamesDescriptionsAndFlags) {
  struct Case {
    const RetryReason* reason;
    const char* description;
    bool non_idempotent;
    bool always;
  };
  const Case cases[] = {
      {&UnknownRetryReason, "UNKNOWN", false, false},
      {&SocketNotAvailableRetryReason, "SOCKET_NOT_AVAILABLE", true, false},
      {&ServiceNotAvailableRetryReason, "SERVICE_NOT_AVAILABLE", true, false},
      {&NodeNotAvailableRetryReason, "NODE_NOT_AVAILABLE", true, false},
      {&KVNotMyVBucketRetryReason, "KV_NOT_MY_VBUCKET", true, true},
      {&KVCollectionOutdatedRetryReason, "KV_COLLECTION_OUTDATED", true, true},
      {&KVErrorMapRetryIndicatedRetryReason, "KV_ERROR_MAP_RETRY_INDICATED", true, false},
      {&KVLockedRetryReason, "KV_LOCKED", true, false},
      {&KVTemporaryFailureRetryReason, "KV_TEMPORARY_FAILURE", true, false},
      {&KVSyncWriteInProgressRetryReason, "KV_SYNC_WRITE_IN_PROGRESS", true, false},
      {&KVSyncWriteRecommitInProgressRetryReason, "KV_SYNC_WRITE_RE_COMMIT_IN_PROGRESS", true,
       false},
      {&ServiceResponseCodeIndicatedRetryReason, "SERVICE_RESPONSE_CODE_INDICATED", true, false},
      {&SocketClosedWhileInFlightRetryReason, "SOCKET_CLOSED_WHILE_IN_FLIGHT", false, false},
      {&CircuitBreakerOpenRetryReason, "CIRCUIT_BREAKER_OPEN", true, false},
      {&QueryIndexNotFoundRetryReason, "QUERY_INDEX_NOT_FOUND", true, false},
      {&QueryPreparedStatementFailureRetryReason, "QUERY_PREPARED_STATEMENT_FAILURE", true, false},
      {&AnalyticsTemporaryFailureRetryReason, "ANALYTICS_TEMPORARY_FAILURE", true, false},
      {&SearchTooManyRequestsRetryReason, "SEARCH_TOO_MANY_REQUESTS", true, false},
      {&QueryErrorRetryableRetryReason, "QUERY_ERROR_RETRYABLE", true, false},
      {&NotReadyRetryReason, "NOT_READY", true, true},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    EXPECT_EQ(c.reason->Description(), c.description);
    EXPECT_EQ(c.reason->AllowsNonIdempotentRetry(), c.non_idempotent) << c.description;
    EXPECT_EQ(c.reason->AlwaysRetry(), c.always) << c.description;
    seen.insert(c.description);
  }
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(KVErrorMapRetryIndicatedRetryReason, hdcore::KVErrMapRetryReason);
  EXPECT_FALSE(KVLockedRetryReason == KVTemporaryFailureRetryReason);
}

}  // namespace
}  // namespace hdsdk
