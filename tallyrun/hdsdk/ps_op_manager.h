#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "hdsdk/meter.h"
#include "hdsdk/request_tracer.h"
#include "hdsdk/retriable_request.h"
#include "hdsdk/retry.h"
#include "hdsdk/tracer_adapters.h"

// The per-operation state of an operation over the gRPC transport: its
// timeout, retry strategy, idempotence, context, span and retry record.
namespace hdsdk {

// What the gRPC operation wrappers see of an operation's manager.
class PsOpManager {
 public:
  virtual ~PsOpManager() = default;
  virtual const base::Context& Context() const = 0;
  virtual std::chrono::steady_clock::time_point CreatedAt() const = 0;
  virtual bool IsIdempotent() const = 0;
  virtual const std::string& OpName() const = 0;
  virtual const std::string& OperationID() const = 0;
  // The retry record set by SetRetryRequest; null before.
  virtual const RetriedRequestInfo* RetryInfo() const = 0;
  // The retry reason of a failure already in the SDK's terms, or none.
  virtual std::optional<RetryReason> RetryReasonFor(const base::Error& err) const = 0;
  virtual std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy() const = 0;
  virtual void SetRetryRequest(std::shared_ptr<RetriableRequestPs> req) = 0;
  virtual std::chrono::nanoseconds Timeout() const = 0;
  virtual const std::shared_ptr<RequestSpan>& TraceSpan() const = 0;
  virtual const std::shared_ptr<TracerWrapper>& Tracer() const = 0;
};

// The manager of query, search and management operations. Belongs to one
// operation and its thread.
class PsOpManagerDefault : public PsOpManager {
 public:
  PsOpManagerDefault(std::shared_ptr<const hdsdk::RetryStrategy> default_retry_strategy,
                     std::shared_ptr<TracerWrapper> tracer,
                     std::chrono::nanoseconds default_timeout, std::string service,
                     std::chrono::steady_clock::time_point created,
                     std::shared_ptr<RequestSpan> span, std::string op_name);

  // Zero or below: the default timeout.
  void SetTimeout(std::chrono::nanoseconds timeout) { timeout_ = timeout; }
  // None: the default strategy.
  void SetRetryStrategy(std::shared_ptr<const hdsdk::RetryStrategy> strategy);
  // None: a background context.
  void SetContext(std::optional<base::Context> ctx);
  void SetIsIdempotent(bool idempotent) { isIdempotent_ = idempotent; }
  void SetOperationID(std::string id) { operationID_ = std::move(id); }
  // A child of the operation's span, for the manager's service.
  std::shared_ptr<RequestSpan> NewSpan(const std::string& name) const;
  // Sets "db.halden.retries" to the record's attempts (0 without a record)
  // and ends the span.
  void Finish();
  // "op manager had no timeout specified" or "op manager had no span
  // specified", else none.
  base::Error CheckReadyForOp() const;
  std::chrono::nanoseconds ElapsedTime() const;

  const base::Context& Context() const override { return ctx_; }
  std::chrono::steady_clock::time_point CreatedAt() const override { return createdTime_; }
  bool IsIdempotent() const override { return isIdempotent_; }
  const std::string& OpName() const override { return opName_; }
  const std::string& OperationID() const override { return operationID_; }
  const RetriedRequestInfo* RetryInfo() const override { return req_.get(); }
  // SERVICE_NOT_AVAILABLE for ErrServiceNotAvailable, else none.
  std::optional<RetryReason> RetryReasonFor(const base::Error& err) const override;
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy() const override {
    return retryStrategy_;
  }
  void SetRetryRequest(std::shared_ptr<RetriableRequestPs> req) override { req_ = std::move(req); }
  std::chrono::nanoseconds Timeout() const override;
  const std::shared_ptr<RequestSpan>& TraceSpan() const override { return span_; }
  const std::shared_ptr<TracerWrapper>& Tracer() const override { return tracer_; }

 private:
  const std::shared_ptr<const hdsdk::RetryStrategy> defaultRetryStrategy_;
  const std::shared_ptr<TracerWrapper> tracer_;
  const std::chrono::nanoseconds defaultTimeout_;
  const std::string service_;
  const std::chrono::steady_clock::time_point createdTime_;
  const std::shared_ptr<RequestSpan> span_;
  const std::string opName_;
  std::string operationID_;
  std::shared_ptr<const hdsdk::RetryStrategy> retryStrategy_;
  std::chrono::nanoseconds timeout_{0};
  base::Context ctx_;
  bool isIdempotent_ = false;
  std::shared_ptr<RetriableRequestPs> req_;
};

// Makes the managers of one service's provider. Read-only; shared freely.
class PsOpManagerProvider {
 public:
  PsOpManagerProvider(std::shared_ptr<const hdsdk::RetryStrategy> default_retry_strategy,
                      std::shared_ptr<TracerWrapper> tracer,
                      std::chrono::nanoseconds default_timeout, MeterWrapper* meter,
                      std::string service)
      : defaultRetryStrategy_(std::move(default_retry_strategy)),
        tracer_(std::move(tracer)),
        defaultTimeout_(default_timeout),
        meter_(meter),
        service_(std::move(service)) {}

  // A manager whose span is a child of `parent` (may be null) named
  // `op_name`, carrying `attributes`.
  std::unique_ptr<PsOpManagerDefault> NewManager(
      const std::shared_ptr<RequestSpan>& parent, const std::string& op_name,
      const std::map<std::string, SpanAttributeValue>& attributes) const;

  MeterWrapper* meter() const { return meter_; }

 private:
  const std::shared_ptr<const hdsdk::RetryStrategy> defaultRetryStrategy_;
  const std::shared_ptr<TracerWrapper> tracer_;
  const std::chrono::nanoseconds defaultTimeout_;
  MeterWrapper* const meter_;  // not owned; may be null
  const std::string service_;
};

}  // namespace hdsdk
