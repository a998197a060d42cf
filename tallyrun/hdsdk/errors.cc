#include "hdsdk/errors.h"

#include "hdcore/errors.h"

namespace hdsdk {
namespace {

// Shared values the core has no use for; the SDK makes them itself.
const base::Error kCollectionExists = base::New("collection exists");
const base::Error kScopeExists = base::New("scope exists");
const base::Error kUserNotFound = base::New("user not found");
const base::Error kGroupNotFound = base::New("group not found");
const base::Error kBucketExists = base::New("bucket exists");
const base::Error kUserExists = base::New("user exists");
const base::Error kBucketNotFlushable = base::New("bucket not flushable");
const base::Error kEventingFunctionNotFound = base::New("eventing function not found");
const base::Error kEventingFunctionNotDeployed = base::New("eventing function not deployed");
const base::Error kEventingFunctionCompilationFailure =
    base::New("eventing function compilation failure");
const base::Error kEventingFunctionIdenticalKeyspace =
    base::New("eventing function identical keyspace");
const base::Error kEventingFunctionNotBootstrapped =
    base::New("eventing function not bootstrapped");
const base::Error kEventingFunctionNotUndeployed = base::New("eventing function not undeployed");
const base::Error kTransactionAbortedExternally = base::New("transaction aborted externally");

}  // namespace

const base::Error& ErrTimeout = hdcore::ErrTimeout;
const base::Error& ErrRequestCanceled = hdcore::ErrRequestCanceled;
const base::Error& ErrInvalidArgument = hdcore::ErrInvalidArgument;
const base::Error& ErrServiceNotAvailable = hdcore::ErrServiceNotAvailable;
const base::Error& ErrInternalServerFailure = hdcore::ErrInternalServerFailure;
const base::Error& ErrAuthenticationFailure = hdcore::ErrAuthenticationFailure;
const base::Error& ErrTemporaryFailure = hdcore::ErrTemporaryFailure;
const base::Error& ErrParsingFailure = hdcore::ErrParsingFailure;
const base::Error& ErrCasMismatch = hdcore::ErrCasMismatch;
const base::Error& ErrBucketNotFound = hdcore::ErrBucketNotFound;
const base::Error& ErrCollectionNotFound = hdcore::ErrCollectionNotFound;
const base::Error& ErrEncodingFailure = hdcore::ErrEncodingFailure;
const base::Error& ErrDecodingFailure = hdcore::ErrDecodingFailure;
const base::Error& ErrUnsupportedOperation = hdcore::ErrUnsupportedOperation;
const base::Error& ErrAmbiguousTimeout = hdcore::ErrAmbiguousTimeout;
const base::Error& ErrUnambiguousTimeout = hdcore::ErrUnambiguousTimeout;
const base::Error& ErrFeatureNotAvailable = hdcore::ErrFeatureNotAvailable;
const base::Error& ErrScopeNotFound = hdcore::ErrScopeNotFound;
const base::Error& ErrIndexNotFound = hdcore::ErrIndexNotFound;
const base::Error& ErrIndexExists = hdcore::ErrIndexExists;
const base::Error& ErrRateLimitedFailure = hdcore::ErrRateLimitedFailure;
const base::Error& ErrQuotaLimitedFailure = hdcore::ErrQuotaLimitedFailure;
const base::Error& ErrDocumentNotFound = hdcore::ErrDocumentNotFound;
const base::Error& ErrDocumentUnretrievable = hdcore::ErrDocumentUnretrievable;
const base::Error& ErrDocumentLocked = hdcore::ErrDocumentLocked;
const base::Error& ErrValueTooLarge = hdcore::ErrValueTooLarge;
const base::Error& ErrDocumentExists = hdcore::ErrDocumentExists;
const base::Error& ErrValueNotJSON = hdcore::ErrValueNotJSON;
const base::Error& ErrDurabilityLevelNotAvailable = hdcore::ErrDurabilityLevelNotAvailable;
const base::Error& ErrDurabilityImpossible = hdcore::ErrDurabilityImpossible;
const base::Error& ErrDurabilityAmbiguous = hdcore::ErrDurabilityAmbiguous;
const base::Error& ErrDurableWriteInProgress = hdcore::ErrDurableWriteInProgress;
const base::Error& ErrDurableWriteRecommitInProgress = hdcore::ErrDurableWriteReCommitInProgress;
const base::Error& ErrMutationLost = hdcore::ErrMutationLost;
const base::Error& ErrPathNotFound = hdcore::ErrPathNotFound;
const base::Error& ErrPathMismatch = hdcore::ErrPathMismatch;
const base::Error& ErrPathInvalid = hdcore::ErrPathInvalid;
const base::Error& ErrPathTooBig = hdcore::ErrPathTooBig;
const base::Error& ErrPathTooDeep = hdcore::ErrPathTooDeep;
const base::Error& ErrValueTooDeep = hdcore::ErrValueTooDeep;
const base::Error& ErrValueInvalid = hdcore::ErrValueInvalid;
const base::Error& ErrDocumentNotJSON = hdcore::ErrDocumentNotJSON;
const base::Error& ErrNumberTooBig = hdcore::ErrNumberTooBig;
const base::Error& ErrDeltaInvalid = hdcore::ErrDeltaInvalid;
const base::Error& ErrPathExists = hdcore::ErrPathExists;
const base::Error& ErrXattrUnknownMacro = hdcore::ErrXattrUnknownMacro;
const base::Error& ErrXattrInvalidFlagCombination = hdcore::ErrXattrInvalidFlagCombo;
const base::Error& ErrXattrInvalidKeyCombination = hdcore::ErrXattrInvalidKeyCombo;
const base::Error& ErrXattrUnknownVirtualAttribute = hdcore::ErrXattrUnknownVirtualAttribute;
const base::Error& ErrXattrCannotModifyVirtualAttribute =
    hdcore::ErrXattrCannotModifyVirtualAttribute;
const base::Error& ErrXattrInvalidOrder = hdcore::ErrXattrInvalidOrder;
const base::Error& ErrRangeScanVbUUIDMismatch = hdcore::ErrRangeScanVbUUIDMismatch;
const base::Error& ErrDocumentNotLocked = hdcore::ErrDocumentNotLocked;
const base::Error& ErrPlanningFailure = hdcore::ErrPlanningFailure;
const base::Error& ErrIndexFailure = hdcore::ErrIndexFailure;
const base::Error& ErrPreparedStatementFailure = hdcore::ErrPreparedStatementFailure;
const base::Error& ErrCompilationFailure = hdcore::ErrCompilationFailure;
const base::Error& ErrJobQueueFull = hdcore::ErrJobQueueFull;
const base::Error& ErrDatasetNotFound = hdcore::ErrDatasetNotFound;
const base::Error& ErrDataverseNotFound = hdcore::ErrDataverseNotFound;
const base::Error& ErrDatasetExists = hdcore::ErrDatasetExists;
const base::Error& ErrDataverseExists = hdcore::ErrDataverseExists;
const base::Error& ErrLinkNotFound = hdcore::ErrLinkNotFound;
const base::Error& ErrViewNotFound = hdcore::ErrViewNotFound;
const base::Error& ErrDesignDocumentNotFound = hdcore::ErrDesignDocumentNotFound;
const base::Error& ErrCollectionExists = kCollectionExists;
const base::Error& ErrScopeExists = kScopeExists;
const base::Error& ErrUserNotFound = kUserNotFound;
const base::Error& ErrGroupNotFound = kGroupNotFound;
const base::Error& ErrBucketExists = kBucketExists;
const base::Error& ErrUserExists = kUserExists;
const base::Error& ErrBucketNotFlushable = kBucketNotFlushable;
const base::Error& ErrEventingFunctionNotFound = kEventingFunctionNotFound;
const base::Error& ErrEventingFunctionNotDeployed = kEventingFunctionNotDeployed;
const base::Error& ErrEventingFunctionCompilationFailure = kEventingFunctionCompilationFailure;
const base::Error& ErrEventingFunctionIdenticalKeyspace = kEventingFunctionIdenticalKeyspace;
const base::Error& ErrEventingFunctionNotBootstrapped = kEventingFunctionNotBootstrapped;
const base::Error& ErrEventingFunctionNotUndeployed = kEventingFunctionNotUndeployed;
const base::Error& ErrQueueOverflowed = hdcore::ErrQueueOverflowed;
const base::Error& ErrCircuitBreakerOpen = hdcore::ErrCircuitBreakerOpen;
const base::Error& ErrOther = hdcore::ErrOther;
const base::Error& ErrTransient = hdcore::ErrTransient;
const base::Error& ErrWriteWriteConflict = hdcore::ErrWriteWriteConflict;
const base::Error& ErrHard = hdcore::ErrHard;
const base::Error& ErrAmbiguous = hdcore::ErrAmbiguous;
const base::Error& ErrAtrFull = hdcore::ErrAtrFull;
const base::Error& ErrAttemptExpired = hdcore::ErrAttemptExpired;
const base::Error& ErrAtrNotFound = hdcore::ErrAtrNotFound;
const base::Error& ErrAtrEntryNotFound = hdcore::ErrAtrEntryNotFound;
const base::Error& ErrDocAlreadyInTransaction = hdcore::ErrDocAlreadyInTransaction;
const base::Error& ErrTransactionAbortedExternally = kTransactionAbortedExternally;
const base::Error& ErrPreviousOperationFailed = hdcore::ErrPreviousOperationFailed;
const base::Error& ErrForwardCompatibilityFailure = hdcore::ErrForwardCompatibilityFailure;
const base::Error& ErrIllegalState = hdcore::ErrIllegalState;
const base::Error& ErrCommitNotAllowed = hdcore::ErrCommitNotAllowed;
const base::Error& ErrRollbackNotAllowed = hdcore::ErrRollbackNotAllowed;
const base::Error& ErrConcurrentKeyValueOperations = hdcore::ErrConcurrentOperationsDetected;

const base::Error ErrAnalyticsLinkExists = base::New("analytics clink already exists");
const base::Error ErrNoResult = base::New("no result was available");
const base::Error ErrDocumentTooDeep = base::New("document too deep");
const base::Error ErrClusterClosed = base::New("cluster closed");
const base::Error ErrTransactionAttemptNotFoundOnQuery =
    base::New("transactionAttempt not found on query");

const RetryReason& UnknownRetryReason = hdcore::UnknownRetryReason;
const RetryReason& SocketNotAvailableRetryReason = hdcore::SocketNotAvailableRetryReason;
const RetryReason& ServiceNotAvailableRetryReason = hdcore::ServiceNotAvailableRetryReason;
const RetryReason& NodeNotAvailableRetryReason = hdcore::NodeNotAvailableRetryReason;
const RetryReason& KVNotMyVBucketRetryReason = hdcore::KVNotMyVBucketRetryReason;
const RetryReason& KVCollectionOutdatedRetryReason = hdcore::KVCollectionOutdatedRetryReason;
const RetryReason& KVErrorMapRetryIndicatedRetryReason = hdcore::KVErrMapRetryReason;
const RetryReason& KVLockedRetryReason = hdcore::KVLockedRetryReason;
const RetryReason& KVTemporaryFailureRetryReason = hdcore::KVTemporaryFailureRetryReason;
const RetryReason& KVSyncWriteInProgressRetryReason = hdcore::KVSyncWriteInProgressRetryReason;
const RetryReason& KVSyncWriteRecommitInProgressRetryReason =
    hdcore::KVSyncWriteRecommitInProgressRetryReason;
const RetryReason& ServiceResponseCodeIndicatedRetryReason =
    hdcore::ServiceResponseCodeIndicatedRetryReason;
const RetryReason& SocketClosedWhileInFlightRetryReason = hdcore::SocketCloseInFlightRetryReason;
const RetryReason& CircuitBreakerOpenRetryReason = hdcore::CircuitBreakerOpenRetryReason;
const RetryReason& QueryIndexNotFoundRetryReason = hdcore::QueryIndexNotFoundRetryReason;
const RetryReason& QueryPreparedStatementFailureRetryReason =
    hdcore::QueryPreparedStatementFailureRetryReason;
const RetryReason& AnalyticsTemporaryFailureRetryReason =
    hdcore::AnalyticsTemporaryFailureRetryReason;
const RetryReason& SearchTooManyRequestsRetryReason = hdcore::SearchTooManyRequestsRetryReason;
const RetryReason& QueryErrorRetryableRetryReason = hdcore::QueryErrorRetryable;
const RetryReason& NotReadyRetryReason = hdcore::NotReadyRetryReason;

}  // namespace hdsdk
