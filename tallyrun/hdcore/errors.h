#pragma once

#include "base/error.h"

// The core's fixed error values. Callers test an error by kind with
// base::Is(err, ErrTimeout), never by text. Values that the core hands out
// through a twin (Twin) keep their text and stay recognisable through it.
namespace hdcore {

// General.
extern const base::Error ErrTimeout;
extern const base::Error ErrRequestCanceled;
extern const base::Error ErrInvalidArgument;
extern const base::Error ErrServiceNotAvailable;
extern const base::Error ErrInternalServerFailure;
extern const base::Error ErrAuthenticationFailure;
extern const base::Error ErrTemporaryFailure;
extern const base::Error ErrBusy;
extern const base::Error ErrParsingFailure;
extern const base::Error ErrCasMismatch;
extern const base::Error ErrBucketNotFound;
extern const base::Error ErrCollectionNotFound;
extern const base::Error ErrScopeNotFound;
extern const base::Error ErrEncodingFailure;
extern const base::Error ErrDecodingFailure;
extern const base::Error ErrUnsupportedOperation;
extern const base::Error ErrFeatureNotAvailable;
extern const base::Error ErrIndexNotFound;
extern const base::Error ErrIndexExists;
extern const base::Error ErrRateLimitedFailure;
extern const base::Error ErrQuotaLimitedFailure;
extern const base::Error ErrCircuitBreakerOpen;

// Cluster-level agent and connections.
extern const base::Error ErrGKVCPInUse;
extern const base::Error ErrNotMyVBucket;
extern const base::Error ErrMemdClientClosed;
extern const base::Error ErrRequestAlreadyDispatched;
extern const base::Error ErrAuthenticationStale;
extern const base::Error ErrNoSupportedMechanisms;
extern const base::Error ErrServerResponseParse;
extern const base::Error ErrClientInternal;
extern const base::Error ErrInvalidCredentials;
extern const base::Error ErrInvalidServer;
extern const base::Error ErrInvalidVBucket;
extern const base::Error ErrInvalidServerIndex;
extern const base::Error ErrInvalidService;
extern const base::Error ErrInvalidCertificate;
extern const base::Error ErrCollectionsNotEnabled;
extern const base::Error ErrConnectionShutDown;
extern const base::Error ErrQueueOverflowed;
extern const base::Error ErrInvalidStreamID;
extern const base::Error ErrForcedReconnect;
extern const base::Error ErrConnectionIDUnknown;
extern const base::Error ErrNoKVCPHostsAvailable;
extern const base::Error ErrPipelineClosed;
extern const base::Error ErrPipelineFull;
extern const base::Error ErrOpQueueClosed;
extern const base::Error ErrOpQueueFull;
extern const base::Error ErrOpQueueAlreadyQueued;
extern const base::Error ErrNoReplicasInServerGroup;
extern const base::Error ErrNoReplicaForVBucketInServerGroup;

// Documents and durability.
extern const base::Error ErrDocumentNotFound;
extern const base::Error ErrDocumentUnretrievable;
extern const base::Error ErrDocumentLocked;
extern const base::Error ErrDocumentNotLocked;
extern const base::Error ErrValueTooLarge;
extern const base::Error ErrDocumentExists;
extern const base::Error ErrDocumentNotStored;
extern const base::Error ErrValueNotJSON;
extern const base::Error ErrDocumentAlreadyAlive;
extern const base::Error ErrDurabilityLevelNotAvailable;
extern const base::Error ErrDurabilityImpossible;
extern const base::Error ErrDurabilityAmbiguous;
extern const base::Error ErrDurableWriteInProgress;
extern const base::Error ErrDurableWriteReCommitInProgress;
extern const base::Error ErrMutationLost;
extern const base::Error ErrRangeScanCancelled;
extern const base::Error ErrRangeScanMore;
extern const base::Error ErrRangeScanComplete;
extern const base::Error ErrRangeScanVbUUIDMismatch;

// Sub-documents.
extern const base::Error ErrPathNotFound;
extern const base::Error ErrPathMismatch;
extern const base::Error ErrPathInvalid;
extern const base::Error ErrPathTooBig;
extern const base::Error ErrPathTooDeep;
extern const base::Error ErrValueTooDeep;
extern const base::Error ErrValueInvalid;
extern const base::Error ErrDocumentNotJSON;
extern const base::Error ErrNumberTooBig;
extern const base::Error ErrDeltaInvalid;
extern const base::Error ErrPathExists;
extern const base::Error ErrXattrUnknownMacro;
extern const base::Error ErrXattrInvalidFlagCombo;
extern const base::Error ErrXattrInvalidKeyCombo;
extern const base::Error ErrXattrUnknownVirtualAttribute;
extern const base::Error ErrXattrCannotModifyVirtualAttribute;
extern const base::Error ErrXattrInvalidOrder;

// Query, analytics, views.
extern const base::Error ErrPlanningFailure;
extern const base::Error ErrIndexFailure;
extern const base::Error ErrPreparedStatementFailure;
extern const base::Error ErrDMLFailure;
extern const base::Error ErrCompilationFailure;
extern const base::Error ErrJobQueueFull;
extern const base::Error ErrDatasetNotFound;
extern const base::Error ErrDataverseNotFound;
extern const base::Error ErrDatasetExists;
extern const base::Error ErrDataverseExists;
extern const base::Error ErrLinkNotFound;
extern const base::Error ErrViewNotFound;
extern const base::Error ErrDesignDocumentNotFound;

// Transactions.
extern const base::Error ErrPreviousOperationFailed;
extern const base::Error ErrAmbiguous;
extern const base::Error ErrAtrEntryNotFound;
extern const base::Error ErrAtrFull;
extern const base::Error ErrAtrNotFound;
extern const base::Error ErrAttemptExpired;
extern const base::Error ErrAttemptNotStarted;
extern const base::Error ErrConcurrentOperationsDetected;
extern const base::Error ErrDocAlreadyInTransaction;
extern const base::Error ErrForwardCompatibilityFailure;
extern const base::Error ErrHard;
extern const base::Error ErrIllegalState;
extern const base::Error ErrOther;
extern const base::Error ErrTransient;
extern const base::Error ErrWriteWriteConflict;

// Derived values: both timeouts match ErrTimeout, the two transaction values
// match ErrPreviousOperationFailed.
extern const base::Error ErrAmbiguousTimeout;
extern const base::Error ErrUnambiguousTimeout;
extern const base::Error ErrCommitNotAllowed;
extern const base::Error ErrRollbackNotAllowed;

// The wrapped twin of a fixed value: same text, unwraps to the value, a
// different identity. Values without a twin come back unchanged.
const base::Error& Twin(const base::Error& fixed);

// The error value of a failing KV status, or no error for statuses without
// one (those are reported as UnknownKvStatusCodeError).
base::Error KvStatusError(uint16_t status);

}  // namespace hdcore
