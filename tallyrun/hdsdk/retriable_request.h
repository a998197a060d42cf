#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hdcore/retry.h"
#include "hdsdk/request_tracer.h"
#include "hdsdk/retry.h"

// Retry state the SDK keeps itself, for transports that do not retry.
namespace hdsdk {

// A request the SDK's retry orchestration can record attempts on.
class InternalRetryRequest : public RetryRequest {
 public:
  virtual void RecordRetryAttempt(const RetryReason& reason) = 0;
  // May be null.
  virtual const RetryStrategy* retryStrategy() const = 0;
};

// What error records and spans read of a retried request.
class RetriedRequestInfo {
 public:
  virtual ~RetriedRequestInfo() = default;
  virtual std::string Identifier() const = 0;
  virtual std::string Operation() const = 0;
  virtual uint32_t RetryAttempts() const = 0;
  virtual std::vector<RetryReason> RetryReasons() const = 0;
  // The text of the last attempt that failed because no connection could be
  // made; empty when none did.
  virtual std::string LastConnectionError() const { return std::string(); }
  // False while every attempt ended before it was written (no connection
  // was ready for it): nothing of the request was sent.
  virtual bool MayHaveBeenSent() const { return true; }
};

// The retry state of one operation. Used by the one thread that runs it.
class RetriableRequestPs : public InternalRetryRequest, public RetriedRequestInfo {
 public:
  // An empty `operation_id` gives a logger identifier of 6 random
  // characters.
  RetriableRequestPs(std::string operation, bool idempotent,
                     std::shared_ptr<RequestSpan> parent_span, std::string operation_id,
                     std::shared_ptr<const RetryStrategy> strategy);

  bool Idempotent() const override { return idempotent_; }
  std::string Identifier() const override { return loggerIdentifier_; }
  std::string Operation() const override { return operation_; }
  uint32_t RetryAttempts() const override { return attempts_; }
  std::vector<RetryReason> RetryReasons() const override { return reasons_; }
  // Counts the attempt; a reason already seen is kept once.
  void RecordRetryAttempt(const RetryReason& reason) override;
  // Keeps the text of a failed attempt's transport error when it says that
  // no connection could be made. Any error but one of a call the client
  // never wrote may have come after the request was sent.
  void NoteAttemptError(const base::Error& err);
  std::string LastConnectionError() const override { return lastConnectionError_; }
  bool MayHaveBeenSent() const override { return maybeSent_; }
  const RetryStrategy* retryStrategy() const override { return strategy_.get(); }

  const std::string& TraceIdentifier() const { return traceIdentifier_; }
  const std::shared_ptr<RequestSpan>& ParentSpan() const { return parentSpan_; }

 private:
  std::vector<RetryReason> reasons_;  // each once, in the order first seen
  uint32_t attempts_ = 0;
  std::string lastConnectionError_;
  bool maybeSent_ = false;
  std::string operation_;
  std::string traceIdentifier_;
  std::string loggerIdentifier_;
  bool idempotent_;
  std::shared_ptr<const RetryStrategy> strategy_;
  std::shared_ptr<RequestSpan> parentSpan_;
};

class TimeoutError;
// Puts `record`'s last connection error, if any, into `t`'s context.
void AddLastConnectionError(const RetriedRequestInfo& record, TimeoutError* t);

// Whether and when `req` goes out again for `reason`. Always-retry reasons
// follow the fixed table (1, 10, 50, 100, 500 ms, then 1 s); others ask the
// request's strategy. The attempt is recorded only when a retry follows.
hdcore::RetryDecision RetryOrchMaybeRetry(InternalRetryRequest& req, const RetryReason& reason);

// Names the retry reason of a failure already in the SDK's terms, or none
// when it is final.
using RetryClassifier = std::function<std::optional<RetryReason>(const base::Error&)>;

// After a failed send of `req`: none when the request should go out again
// (after waiting for its back-off here), else the error to return. A timeout
// or a deadline reached while waiting gives a TimeoutError with the retry
// record; a cancelled `ctx` gives a GenericError around ErrRequestCanceled.
base::Error HandleRetriableRequestError(const base::Context& ctx,
                                        std::chrono::steady_clock::time_point start,
                                        const base::Error& err, RetriableRequestPs& req,
                                        const RetryClassifier& classifier);

}  // namespace hdsdk
