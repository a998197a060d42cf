#include "hdcore/retry.h"

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "hdcore/logging.h"

namespace hdcore {

bool operator==(const RetryReason& a, const RetryReason& b) {
  return a.allows_non_idempotent_retry_ == b.allows_non_idempotent_retry_ &&
         a.always_retry_ == b.always_retry_ && std::strcmp(a.description_, b.description_) == 0;
}

std::string RetryReason::MarshalJSON() const { return nlohmann::json(description_).dump(); }

const RetryReason UnknownRetryReason(false, false, "UNKNOWN");
const RetryReason SocketNotAvailableRetryReason(true, false, "SOCKET_NOT_AVAILABLE");
const RetryReason ServiceNotAvailableRetryReason(true, false, "SERVICE_NOT_AVAILABLE");
const RetryReason NodeNotAvailableRetryReason(true, false, "NODE_NOT_AVAILABLE");
const RetryReason KVNotMyVBucketRetryReason(true, true, "KV_NOT_MY_VBUCKET");
const RetryReason KVCollectionOutdatedRetryReason(true, true, "KV_COLLECTION_OUTDATED");
const RetryReason KVErrMapRetryReason(true, false, "KV_ERROR_MAP_RETRY_INDICATED");
const RetryReason KVLockedRetryReason(true, false, "KV_LOCKED");
const RetryReason KVTemporaryFailureRetryReason(true, false, "KV_TEMPORARY_FAILURE");
const RetryReason KVSyncWriteInProgressRetryReason(true, false, "KV_SYNC_WRITE_IN_PROGRESS");
const RetryReason KVSyncWriteRecommitInProgressRetryReason(true, false,
                                                           "KV_SYNC_WRITE_RE_COMMIT_IN_PROGRESS");
const RetryReason ServiceResponseCodeIndicatedRetryReason(true, false,
                                                          "SERVICE_RESPONSE_CODE_INDICATED");
const RetryReason SocketCloseInFlightRetryReason(false, false, "SOCKET_CLOSED_WHILE_IN_FLIGHT");
const RetryReason CircuitBreakerOpenRetryReason(true, false, "CIRCUIT_BREAKER_OPEN");
const RetryReason QueryIndexNotFoundRetryReason(true, false, "QUERY_INDEX_NOT_FOUND");
const RetryReason QueryPreparedStatementFailureRetryReason(true, false,
                                                           "QUERY_PREPARED_STATEMENT_FAILURE");
const RetryReason QueryErrorRetryable(true, false, "QUERY_ERROR_RETRYABLE");
const RetryReason AnalyticsTemporaryFailureRetryReason(true, false, "ANALYTICS_TEMPORARY_FAILURE");
const RetryReason SearchTooManyRequestsRetryReason(true, false, "SEARCH_TOO_MANY_REQUESTS");
const RetryReason NotReadyRetryReason(true, true, "NOT_READY");
const RetryReason NoPipelineSnapshotRetryReason(true, false, "NO_PIPELINE_SNAPSHOT");
const RetryReason BucketNotFoundRetryReason(true, false, "BUCKET_NOT_FOUND");
const RetryReason ConnectionErrorRetryReason(true, false, "CONNECTION_ERROR");
const RetryReason MemdWriteFailure(true, true, "MEMD_WRITE_FAILURE");
const RetryReason CredentialsFetchFailedRetryReason(true, true, "CREDENTIALS_FETCH_FAILED");

std::shared_ptr<const RetryAction> FailFastRetryStrategy::RetryAfter(const RetryRequest&,
                                                                     const RetryReason&) const {
  static const auto action = std::make_shared<const NoRetryRetryAction>();
  return action;
}

namespace {

std::chrono::nanoseconds AlwaysRetryBackoff(uint32_t attempts) {
  using std::chrono::milliseconds;
  switch (attempts) {
    case 0:
      return milliseconds(1);
    case 1:
      return milliseconds(10);
    case 2:
      return milliseconds(50);
    case 3:
      return milliseconds(100);
    case 4:
      return milliseconds(500);
    default:
      return std::chrono::seconds(1);
  }
}

}  // namespace

RetryDecision RetryOrchMaybeRetry(RetryRequest& req, const RetryReason& reason) {
  const auto now = std::chrono::steady_clock::now();
  if (reason.AlwaysRetry()) {
    const auto backoff = AlwaysRetryBackoff(req.RetryAttempts());
    LogDebugf("Will retry request. Backoff={}, OperationID={}. Reason={}",
              base::FormatDuration(backoff), req.Identifier(), reason.String());
    req.RecordRetryAttempt(reason);
    return {true, now + backoff};
  }
  const RetryStrategy* strategy = req.retryStrategy();
  if (strategy == nullptr) return {};
  auto action = strategy->RetryAfter(req, reason);
  if (action && action->Duration() != std::chrono::nanoseconds(0)) {
    const auto d = action->Duration();
    LogDebugf("Will retry request. Backoff={}, OperationID={}. Reason={}", base::FormatDuration(d),
              req.Identifier(), reason.String());
    req.RecordRetryAttempt(reason);
    return {true, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d)};
  }
  LogDebugf("Won't retry request.  OperationID={}. Reason={}", req.Identifier(), reason.String());
  return {};
}

BackoffCalculator ExponentialBackoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max,
                                     double factor) {
  if (min <= std::chrono::nanoseconds(0)) min = std::chrono::milliseconds(1);
  if (max <= std::chrono::nanoseconds(0)) max = std::chrono::milliseconds(500);
  if (!(factor > 0)) factor = 2;
  return [min, max, factor](uint32_t attempts) {
    double d = std::pow(factor, static_cast<double>(attempts)) * static_cast<double>(min.count());
    d = std::min(d, static_cast<double>(max.count()));
    d = std::max(d, static_cast<double>(min.count()));
    return std::chrono::nanoseconds(static_cast<int64_t>(d));
  };
}

}  // namespace hdcore
