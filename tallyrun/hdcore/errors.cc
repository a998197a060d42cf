#include "hdcore/errors.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "hdcore/error_records.h"
#include "hdcore/memd/codes.h"

namespace hdcore {

const base::Error ErrTimeout = base::New("operation has timed out");
const base::Error ErrRequestCanceled = base::New("request canceled");
const base::Error ErrInvalidArgument = base::New("invalid argument");
const base::Error ErrServiceNotAvailable = base::New("service not available");
const base::Error ErrInternalServerFailure = base::New("internal server failure");
const base::Error ErrAuthenticationFailure = base::New(
    "authentication failure - possible reasons - incorrect authentication configuration, bucket "
    "doesn\xe2\x80\x99"
    "t exist or bucket may be hibernated");
const base::Error ErrTemporaryFailure = base::New("temporary failure");
const base::Error ErrBusy = base::New("busy");
const base::Error ErrParsingFailure = base::New("parsing failure");
const base::Error ErrCasMismatch = base::New("cas mismatch");
const base::Error ErrBucketNotFound = base::New("bucket not found");
const base::Error ErrCollectionNotFound = base::New("collection not found");
const base::Error ErrScopeNotFound = base::New("scope not found");
const base::Error ErrEncodingFailure = base::New("encoding failure");
const base::Error ErrDecodingFailure = base::New("decoding failure");
const base::Error ErrUnsupportedOperation = base::New("unsupported operation");
const base::Error ErrFeatureNotAvailable = base::New("feature is not available");
const base::Error ErrIndexNotFound = base::New("index not found");
const base::Error ErrIndexExists = base::New("index exists");
const base::Error ErrRateLimitedFailure = base::New("rate limited failure");
const base::Error ErrQuotaLimitedFailure = base::New("quota limited failure");
const base::Error ErrCircuitBreakerOpen = base::New("circuit breaker open");
const base::Error ErrGKVCPInUse =
    base::New("connected via gkvcp, kv operations are not supported, open a bucket first");
const base::Error ErrNotMyVBucket = base::New("not my vbucket");
const base::Error ErrMemdClientClosed = base::New("memdclient closed");
const base::Error ErrRequestAlreadyDispatched = base::New("request already dispatched");
const base::Error ErrAuthenticationStale = base::New("authentication stale");
const base::Error ErrNoSupportedMechanisms = base::New("no supported authentication mechanisms");
const base::Error ErrServerResponseParse = base::New("failed to parse server response");
const base::Error ErrClientInternal = base::New("client internal error");
const base::Error ErrInvalidCredentials = base::New("an invalid set of credentials was provided");
const base::Error ErrInvalidServer = base::New("specific server is invalid");
const base::Error ErrInvalidVBucket = base::New("specific vbucket index is invalid");
const base::Error ErrInvalidServerIndex = base::New("specific server index is invalid");
const base::Error ErrInvalidService = base::New("invalid service");
const base::Error ErrInvalidCertificate = base::New("certificate is invalid");
const base::Error ErrCollectionsNotEnabled = base::New("collections are not enabled");
const base::Error ErrConnectionShutDown = base::New("connection shut down");
const base::Error ErrQueueOverflowed = base::New("queue overflowed");
const base::Error ErrInvalidStreamID = base::New("stream ID invalid");
const base::Error ErrForcedReconnect = base::New("forced reconnect");
const base::Error ErrConnectionIDUnknown = base::New("connection id unknown");
const base::Error ErrNoKVCPHostsAvailable = base::New("no kvcp hosts available");
const base::Error ErrPipelineClosed = base::New("pipeline has been closed");
const base::Error ErrPipelineFull = base::New("pipeline is too full");
const base::Error ErrOpQueueClosed = base::New("queue is closed");
const base::Error ErrOpQueueFull = base::New("queue is full");
const base::Error ErrOpQueueAlreadyQueued = base::New("request was already queued somewhere else");
const base::Error ErrNoReplicasInServerGroup = base::New("no replicas in server group");
const base::Error ErrNoReplicaForVBucketInServerGroup =
    base::New("vbucket id does not have any replica in requested server group");
const base::Error ErrDocumentNotFound = base::New("document not found");
const base::Error ErrDocumentUnretrievable = base::New("document unretrievable");
const base::Error ErrDocumentLocked = base::New("document locked");
const base::Error ErrDocumentNotLocked = base::New("document not locked");
const base::Error ErrValueTooLarge = base::New("value too large");
const base::Error ErrDocumentExists = base::New("document exists");
const base::Error ErrDocumentNotStored = base::New("document was not stored");
const base::Error ErrValueNotJSON = base::New("value not json");
const base::Error ErrDocumentAlreadyAlive = base::New("document already alive");
const base::Error ErrDurabilityLevelNotAvailable = base::New("durability level not available");
const base::Error ErrDurabilityImpossible = base::New("durability impossible");
const base::Error ErrDurabilityAmbiguous = base::New("durability ambiguous");
const base::Error ErrDurableWriteInProgress = base::New("durable write in progress");
const base::Error ErrDurableWriteReCommitInProgress =
    base::New("durable write recommit in progress");
const base::Error ErrMutationLost = base::New("mutation lost");
const base::Error ErrRangeScanCancelled = base::New("range scan cancelled");
const base::Error ErrRangeScanMore = base::New("range scan more");
const base::Error ErrRangeScanComplete = base::New("range scan complete");
const base::Error ErrRangeScanVbUUIDMismatch = base::New("range scan vb-uuid mismatch");
const base::Error ErrPathNotFound = base::New("path not found");
const base::Error ErrPathMismatch = base::New("path mismatch");
const base::Error ErrPathInvalid = base::New("path invalid");
const base::Error ErrPathTooBig = base::New("path too big");
const base::Error ErrPathTooDeep = base::New("path too deep");
const base::Error ErrValueTooDeep = base::New("value too deep");
const base::Error ErrValueInvalid = base::New("value invalid");
const base::Error ErrDocumentNotJSON = base::New("document not json");
const base::Error ErrNumberTooBig = base::New("number too big");
const base::Error ErrDeltaInvalid = base::New("delta invalid");
const base::Error ErrPathExists = base::New("path exists");
const base::Error ErrXattrUnknownMacro = base::New("xattr unknown macro");
const base::Error ErrXattrInvalidFlagCombo = base::New("xattr invalid flag combination");
const base::Error ErrXattrInvalidKeyCombo = base::New("xattr invalid key combination");
const base::Error ErrXattrUnknownVirtualAttribute = base::New("xattr unknown virtual attribute");
const base::Error ErrXattrCannotModifyVirtualAttribute =
    base::New("xattr cannot modify virtual attribute");
const base::Error ErrXattrInvalidOrder = base::New("xattr invalid order");
const base::Error ErrPlanningFailure = base::New("planning failure");
const base::Error ErrIndexFailure = base::New("index failure");
const base::Error ErrPreparedStatementFailure = base::New("prepared statement failure");
const base::Error ErrDMLFailure =
    base::New("data service returned an error during execution of DML statement");
const base::Error ErrCompilationFailure = base::New("compilation failure");
const base::Error ErrJobQueueFull = base::New("job queue full");
const base::Error ErrDatasetNotFound = base::New("dataset not found");
const base::Error ErrDataverseNotFound = base::New("dataverse not found");
const base::Error ErrDatasetExists = base::New("dataset exists");
const base::Error ErrDataverseExists = base::New("dataverse exists");
const base::Error ErrLinkNotFound = base::New("link not found");
const base::Error ErrViewNotFound = base::New("view not found");
const base::Error ErrDesignDocumentNotFound = base::New("design document not found");
const base::Error ErrPreviousOperationFailed = base::New("previous operation failed");
const base::Error ErrAmbiguous = base::New("ambiguous error");
const base::Error ErrAtrEntryNotFound = base::New("atr entry not found");
const base::Error ErrAtrFull = base::New("atr full");
const base::Error ErrAtrNotFound = base::New("atr not found");
const base::Error ErrAttemptExpired = base::New("attempt expired");
const base::Error ErrAttemptNotStarted = base::New("attempt was not started");
const base::Error ErrConcurrentOperationsDetected = base::New(
    "concurrent Key-Value operations on the same document have been detected, which is an "
    "application error");
const base::Error ErrDocAlreadyInTransaction = base::New("doc already in transaction");
const base::Error ErrForwardCompatibilityFailure = base::New("forward compatibility error");
const base::Error ErrHard = base::New("hard");
const base::Error ErrIllegalState = base::New("illegal State");
const base::Error ErrOther = base::New("other error");
const base::Error ErrTransient = base::New("transient error");
const base::Error ErrWriteWriteConflict = base::New("write write conflict");
const base::Error ErrAmbiguousTimeout = base::Make<DwError>(ErrTimeout, "ambiguous timeout");
const base::Error ErrUnambiguousTimeout = base::Make<DwError>(ErrTimeout, "unambiguous timeout");
const base::Error ErrCommitNotAllowed = base::Make<DwError>(
    ErrPreviousOperationFailed, "commit is not allowed in the current transaction state");
const base::Error ErrRollbackNotAllowed = base::Make<DwError>(
    ErrPreviousOperationFailed, "rollback is not allowed in the current transaction state");

namespace {

using TwinMap = std::unordered_map<const base::ErrorInfo*, base::Error>;

const TwinMap& Twins() {
  static const TwinMap* twins = [] {
    auto* m = new TwinMap();
    for (const base::Error* e : {&ErrTimeout,
                                 &ErrRequestCanceled,
                                 &ErrInvalidArgument,
                                 &ErrServiceNotAvailable,
                                 &ErrInternalServerFailure,
                                 &ErrAuthenticationFailure,
                                 &ErrTemporaryFailure,
                                 &ErrBusy,
                                 &ErrParsingFailure,
                                 &ErrCasMismatch,
                                 &ErrBucketNotFound,
                                 &ErrCollectionNotFound,
                                 &ErrScopeNotFound,
                                 &ErrEncodingFailure,
                                 &ErrDecodingFailure,
                                 &ErrUnsupportedOperation,
                                 &ErrFeatureNotAvailable,
                                 &ErrIndexNotFound,
                                 &ErrIndexExists,
                                 &ErrRateLimitedFailure,
                                 &ErrQuotaLimitedFailure,
                                 &ErrCircuitBreakerOpen,
                                 &ErrGKVCPInUse,
                                 &ErrNotMyVBucket,
                                 &ErrMemdClientClosed,
                                 &ErrRequestAlreadyDispatched,
                                 &ErrAuthenticationStale,
                                 &ErrNoSupportedMechanisms,
                                 &ErrServerResponseParse,
                                 &ErrClientInternal,
                                 &ErrInvalidCredentials,
                                 &ErrInvalidServer,
                                 &ErrInvalidVBucket,
                                 &ErrInvalidServerIndex,
                                 &ErrInvalidService,
                                 &ErrInvalidCertificate,
                                 &ErrCollectionsNotEnabled,
                                 &ErrConnectionShutDown,
                                 &ErrQueueOverflowed,
                                 &ErrInvalidStreamID,
                                 &ErrForcedReconnect,
                                 &ErrConnectionIDUnknown,
                                 &ErrDocumentNotFound,
                                 &ErrDocumentUnretrievable,
                                 &ErrDocumentLocked,
                                 &ErrDocumentNotLocked,
                                 &ErrValueTooLarge,
                                 &ErrDocumentExists,
                                 &ErrDocumentNotStored,
                                 &ErrValueNotJSON,
                                 &ErrDocumentAlreadyAlive,
                                 &ErrDurabilityLevelNotAvailable,
                                 &ErrDurabilityImpossible,
                                 &ErrDurabilityAmbiguous,
                                 &ErrDurableWriteInProgress,
                                 &ErrDurableWriteReCommitInProgress,
                                 &ErrMutationLost,
                                 &ErrRangeScanCancelled,
                                 &ErrRangeScanMore,
                                 &ErrRangeScanComplete,
                                 &ErrRangeScanVbUUIDMismatch,
                                 &ErrPathNotFound,
                                 &ErrPathMismatch,
                                 &ErrPathInvalid,
                                 &ErrPathTooBig,
                                 &ErrPathTooDeep,
                                 &ErrValueTooDeep,
                                 &ErrValueInvalid,
                                 &ErrDocumentNotJSON,
                                 &ErrNumberTooBig,
                                 &ErrDeltaInvalid,
                                 &ErrPathExists,
                                 &ErrXattrUnknownMacro,
                                 &ErrXattrInvalidFlagCombo,
                                 &ErrXattrInvalidKeyCombo,
                                 &ErrXattrUnknownVirtualAttribute,
                                 &ErrXattrCannotModifyVirtualAttribute,
                                 &ErrXattrInvalidOrder,
                                 &ErrPlanningFailure,
                                 &ErrIndexFailure,
                                 &ErrPreparedStatementFailure,
                                 &ErrDMLFailure,
                                 &ErrCompilationFailure,
                                 &ErrJobQueueFull,
                                 &ErrDatasetNotFound,
                                 &ErrDataverseNotFound,
                                 &ErrDatasetExists,
                                 &ErrDataverseExists,
                                 &ErrLinkNotFound,
                                 &ErrViewNotFound,
                                 &ErrDesignDocumentNotFound,
                                 &ErrAmbiguousTimeout,
                                 &ErrUnambiguousTimeout}) {
      m->emplace(e->info(), base::Make<NcError>(*e));
    }
    return m;
  }();
  return *twins;
}

// The statuses with error values of their own, in the order they are made.
constexpr uint16_t kStatusErrorCodes[] = {
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0d, 0x0e, 0x1f, 0x20, 0x21, 0x22, 0x23,
    0x24, 0x25, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x88, 0x8c, 0x8d, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4,
    0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf,
    0xd0, 0xd1, 0xd2, 0xd3, 0xd6, 0x30, 0x31, 0x32, 0x33, 0x34, 0xa5, 0xa6, 0xa7, 0xa8};

using StatusTable = std::array<base::Error, 256>;

const StatusTable& StatusErrors() {
  static const StatusTable* table = [] {
    auto* t = new StatusTable();
    for (uint16_t code : kStatusErrorCodes) {
      if ((*t)[code]) {
        std::fprintf(stderr, "error handling setup failure\n");
        std::exit(1);
      }
      (*t)[code] = base::New(memd::StatusText(code));
    }
    return t;
  }();
  return *table;
}

// Made at start-up, before any agent exists.
[[maybe_unused]] const bool kTablesBuilt = (Twins(), StatusErrors(), true);

}  // namespace

const base::Error& Twin(const base::Error& fixed) {
  const TwinMap& twins = Twins();
  auto it = twins.find(fixed.info());
  return it == twins.end() ? fixed : it->second;
}

base::Error KvStatusError(uint16_t status) {
  if (status >= 256) return base::Error();
  return StatusErrors()[status];
}

}  // namespace hdcore
