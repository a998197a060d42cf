#pragma once

#include "base/error.h"
#include "hdcore/retry.h"

// The SDK's error values and retry reasons. Callers test an error by kind,
// base::Is(err, hdsdk::ErrDocumentNotFound), through any depth of wrapping.
// Where the core has a value with the same text, the SDK's name is bound to
// that very value, so a core error needs no translation to test as the SDK's.
namespace hdsdk {

extern const base::Error& ErrTimeout;
extern const base::Error& ErrRequestCanceled;
extern const base::Error& ErrInvalidArgument;
extern const base::Error& ErrServiceNotAvailable;
extern const base::Error& ErrInternalServerFailure;
extern const base::Error& ErrAuthenticationFailure;
extern const base::Error& ErrTemporaryFailure;
extern const base::Error& ErrParsingFailure;
extern const base::Error& ErrCasMismatch;
extern const base::Error& ErrBucketNotFound;
extern const base::Error& ErrCollectionNotFound;
extern const base::Error& ErrEncodingFailure;
extern const base::Error& ErrDecodingFailure;
extern const base::Error& ErrUnsupportedOperation;
extern const base::Error& ErrAmbiguousTimeout;    // matches ErrTimeout
extern const base::Error& ErrUnambiguousTimeout;  // matches ErrTimeout
extern const base::Error& ErrFeatureNotAvailable;
extern const base::Error& ErrScopeNotFound;
extern const base::Error& ErrIndexNotFound;
extern const base::Error& ErrIndexExists;
extern const base::Error& ErrRateLimitedFailure;
extern const base::Error& ErrQuotaLimitedFailure;
extern const base::Error& ErrDocumentNotFound;
extern const base::Error& ErrDocumentUnretrievable;
extern const base::Error& ErrDocumentLocked;
extern const base::Error& ErrValueTooLarge;
extern const base::Error& ErrDocumentExists;
extern const base::Error& ErrValueNotJSON;
extern const base::Error& ErrDurabilityLevelNotAvailable;
extern const base::Error& ErrDurabilityImpossible;
extern const base::Error& ErrDurabilityAmbiguous;
extern const base::Error& ErrDurableWriteInProgress;
extern const base::Error& ErrDurableWriteRecommitInProgress;
extern const base::Error& ErrMutationLost;
extern const base::Error& ErrPathNotFound;
extern const base::Error& ErrPathMismatch;
extern const base::Error& ErrPathInvalid;
extern const base::Error& ErrPathTooBig;
extern const base::Error& ErrPathTooDeep;
extern const base::Error& ErrValueTooDeep;
extern const base::Error& ErrValueInvalid;
extern const base::Error& ErrDocumentNotJSON;
extern const base::Error& ErrNumberTooBig;
extern const base::Error& ErrDeltaInvalid;
extern const base::Error& ErrPathExists;
extern const base::Error& ErrXattrUnknownMacro;
extern const base::Error& ErrXattrInvalidFlagCombination;
extern const base::Error& ErrXattrInvalidKeyCombination;
extern const base::Error& ErrXattrUnknownVirtualAttribute;
extern const base::Error& ErrXattrCannotModifyVirtualAttribute;
extern const base::Error& ErrXattrInvalidOrder;
extern const base::Error& ErrRangeScanVbUUIDMismatch;
extern const base::Error& ErrDocumentNotLocked;
extern const base::Error& ErrPlanningFailure;
extern const base::Error& ErrIndexFailure;
extern const base::Error& ErrPreparedStatementFailure;
extern const base::Error& ErrCompilationFailure;
extern const base::Error& ErrJobQueueFull;
extern const base::Error& ErrDatasetNotFound;
extern const base::Error& ErrDataverseNotFound;
extern const base::Error& ErrDatasetExists;
extern const base::Error& ErrDataverseExists;
extern const base::Error& ErrLinkNotFound;
extern const base::Error& ErrViewNotFound;
extern const base::Error& ErrDesignDocumentNotFound;
extern const base::Error& ErrCollectionExists;
extern const base::Error& ErrScopeExists;
extern const base::Error& ErrUserNotFound;
extern const base::Error& ErrGroupNotFound;
extern const base::Error& ErrBucketExists;
extern const base::Error& ErrUserExists;
extern const base::Error& ErrBucketNotFlushable;
extern const base::Error& ErrEventingFunctionNotFound;
extern const base::Error& ErrEventingFunctionNotDeployed;
extern const base::Error& ErrEventingFunctionCompilationFailure;
extern const base::Error& ErrEventingFunctionIdenticalKeyspace;
extern const base::Error& ErrEventingFunctionNotBootstrapped;
extern const base::Error& ErrEventingFunctionNotUndeployed;
extern const base::Error& ErrQueueOverflowed;
extern const base::Error& ErrCircuitBreakerOpen;
extern const base::Error& ErrOther;
extern const base::Error& ErrTransient;
extern const base::Error& ErrWriteWriteConflict;
extern const base::Error& ErrHard;
extern const base::Error& ErrAmbiguous;
extern const base::Error& ErrAtrFull;
extern const base::Error& ErrAttemptExpired;
extern const base::Error& ErrAtrNotFound;
extern const base::Error& ErrAtrEntryNotFound;
extern const base::Error& ErrDocAlreadyInTransaction;
extern const base::Error& ErrTransactionAbortedExternally;
extern const base::Error& ErrPreviousOperationFailed;
extern const base::Error& ErrForwardCompatibilityFailure;
extern const base::Error& ErrIllegalState;
extern const base::Error& ErrCommitNotAllowed;    // matches ErrPreviousOperationFailed
extern const base::Error& ErrRollbackNotAllowed;  // matches ErrPreviousOperationFailed
extern const base::Error& ErrConcurrentKeyValueOperations;

// The SDK's own values; no core error tests as one of them.
extern const base::Error ErrAnalyticsLinkExists;
extern const base::Error ErrNoResult;
extern const base::Error ErrDocumentTooDeep;
extern const base::Error ErrClusterClosed;
extern const base::Error ErrTransactionAttemptNotFoundOnQuery;

// Retry reasons: the core's reasons under the SDK's names.
using RetryReason = hdcore::RetryReason;

extern const RetryReason& UnknownRetryReason;
extern const RetryReason& SocketNotAvailableRetryReason;
extern const RetryReason& ServiceNotAvailableRetryReason;
extern const RetryReason& NodeNotAvailableRetryReason;
extern const RetryReason& KVNotMyVBucketRetryReason;
extern const RetryReason& KVCollectionOutdatedRetryReason;
extern const RetryReason& KVErrorMapRetryIndicatedRetryReason;
extern const RetryReason& KVLockedRetryReason;
extern const RetryReason& KVTemporaryFailureRetryReason;
extern const RetryReason& KVSyncWriteInProgressRetryReason;
extern const RetryReason& KVSyncWriteRecommitInProgressRetryReason;
extern const RetryReason& ServiceResponseCodeIndicatedRetryReason;
extern const RetryReason& SocketClosedWhileInFlightRetryReason;
extern const RetryReason& CircuitBreakerOpenRetryReason;
extern const RetryReason& QueryIndexNotFoundRetryReason;
extern const RetryReason& QueryPreparedStatementFailureRetryReason;
extern const RetryReason& AnalyticsTemporaryFailureRetryReason;
extern const RetryReason& SearchTooManyRequestsRetryReason;
extern const RetryReason& QueryErrorRetryableRetryReason;
extern const RetryReason& NotReadyRetryReason;

}  // namespace hdsdk
