#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hdcore {

// Why a request may be sent again. Reasons compare by all three fields.
class RetryReason {
 public:
  constexpr RetryReason(bool allows_non_idempotent_retry, bool always_retry,
                        const char* description)
      : allows_non_idempotent_retry_(allows_non_idempotent_retry),
        always_retry_(always_retry),
        description_(description) {}

  bool AllowsNonIdempotentRetry() const { return allows_non_idempotent_retry_; }
  // Retried without asking the request's strategy.
  bool AlwaysRetry() const { return always_retry_; }
  std::string Description() const { return description_; }
  std::string String() const { return description_; }
  // The description as a JSON string.
  std::string MarshalJSON() const;

  friend bool operator==(const RetryReason& a, const RetryReason& b);

 private:
  bool allows_non_idempotent_retry_;
  bool always_retry_;
  const char* description_;
};

extern const RetryReason UnknownRetryReason;
extern const RetryReason SocketNotAvailableRetryReason;
extern const RetryReason ServiceNotAvailableRetryReason;
extern const RetryReason NodeNotAvailableRetryReason;
extern const RetryReason KVNotMyVBucketRetryReason;
extern const RetryReason KVCollectionOutdatedRetryReason;
extern const RetryReason KVErrMapRetryReason;
extern const RetryReason KVLockedRetryReason;
extern const RetryReason KVTemporaryFailureRetryReason;
extern const RetryReason KVSyncWriteInProgressRetryReason;
extern const RetryReason KVSyncWriteRecommitInProgressRetryReason;
extern const RetryReason ServiceResponseCodeIndicatedRetryReason;
extern const RetryReason SocketCloseInFlightRetryReason;
extern const RetryReason CircuitBreakerOpenRetryReason;
extern const RetryReason QueryIndexNotFoundRetryReason;
extern const RetryReason QueryPreparedStatementFailureRetryReason;
extern const RetryReason QueryErrorRetryable;
extern const RetryReason AnalyticsTemporaryFailureRetryReason;
extern const RetryReason SearchTooManyRequestsRetryReason;
extern const RetryReason NotReadyRetryReason;
extern const RetryReason NoPipelineSnapshotRetryReason;
extern const RetryReason BucketNotFoundRetryReason;
extern const RetryReason ConnectionErrorRetryReason;
extern const RetryReason MemdWriteFailure;
extern const RetryReason CredentialsFetchFailedRetryReason;

// How long to wait before the next attempt; zero means "do not retry".
class RetryAction {
 public:
  virtual ~RetryAction() = default;
  virtual std::chrono::nanoseconds Duration() const = 0;
};

class NoRetryRetryAction : public RetryAction {
 public:
  std::chrono::nanoseconds Duration() const override { return std::chrono::nanoseconds(0); }
};

class WithDurationRetryAction : public RetryAction {
 public:
  explicit WithDurationRetryAction(std::chrono::nanoseconds d) : d_(d) {}
  std::chrono::nanoseconds Duration() const override { return d_; }

 private:
  std::chrono::nanoseconds d_;
};

class RetryRequest;

class RetryStrategy {
 public:
  virtual ~RetryStrategy() = default;
  // An action, or none for "do not retry".
  virtual std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest& req,
                                                        const RetryReason& reason) const = 0;
};

// Never retries; the agent's default strategy.
class FailFastRetryStrategy : public RetryStrategy {
 public:
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest& req,
                                                const RetryReason& reason) const override;
};

// What the orchestration needs of a request. Implementations make
// RecordRetryAttempt safe against concurrent readers.
class RetryRequest {
 public:
  virtual ~RetryRequest() = default;
  virtual bool Idempotent() const = 0;
  virtual std::string Identifier() const = 0;
  virtual uint32_t RetryAttempts() const = 0;
  virtual std::vector<RetryReason> RetryReasons() const = 0;
  virtual void RecordRetryAttempt(const RetryReason& reason) = 0;
  // May be null.
  virtual const RetryStrategy* retryStrategy() const = 0;
};

struct RetryDecision {
  bool retry = false;
  std::chrono::steady_clock::time_point retry_time;  // meaningful when retry
};

// Decides whether and when `req` goes out again for `reason`; records the
// attempt on the request when it says yes. Never sleeps.
RetryDecision RetryOrchMaybeRetry(RetryRequest& req, const RetryReason& reason);

using BackoffCalculator = std::function<std::chrono::nanoseconds(uint32_t retry_attempts)>;

// factor^n x minimum, bounded by maximum and then by minimum. Non-positive
// settings take 1 ms, 500 ms and 2.
BackoffCalculator ExponentialBackoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max,
                                     double factor);

}  // namespace hdcore
