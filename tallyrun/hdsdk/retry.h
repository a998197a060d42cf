#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hdcore/retry.h"
#include "hdsdk/errors.h"

// The SDK's retry policy and its adapters to the core's retry interfaces.
// Strategies and adapters hold only settings and are shared by any number
// of requests and threads.
namespace hdsdk {

// How long to wait before the next attempt; zero means do not retry. The
// action values are the core's, so they pass between the two sides as is.
using RetryAction = hdcore::RetryAction;
using NoRetryRetryAction = hdcore::NoRetryRetryAction;
using WithDurationRetryAction = hdcore::WithDurationRetryAction;

// What a strategy sees of a request.
class RetryRequest {
 public:
  virtual ~RetryRequest() = default;
  virtual bool Idempotent() const = 0;
  virtual std::string Identifier() const = 0;
  virtual uint32_t RetryAttempts() const = 0;
  virtual std::vector<RetryReason> RetryReasons() const = 0;
};

// A strategy is asked on a thread of the SDK's own, never on a connection's
// reader, and never for an operation that has ended: while it runs (blocked,
// or calling the SDK itself) only its own operation waits. Close waits for a
// strategy that is running.
class RetryStrategy {
 public:
  virtual ~RetryStrategy() = default;
  // An action, or null for do not retry.
  virtual std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest& req,
                                                        const RetryReason& reason) const = 0;
};

// Attempts so far to the wait before the next one.
using BackoffCalculator = hdcore::BackoffCalculator;
// factor^n x min, bounded by max, then by min.
using hdcore::ExponentialBackoff;

// Retries idempotent requests, and others when the reason allows it, after
// the calculator's wait for the attempts so far.
class BestEffortRetryStrategy : public RetryStrategy {
 public:
  explicit BestEffortRetryStrategy(BackoffCalculator calculator)
      : calculator_(std::move(calculator)) {}
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest& req,
                                                const RetryReason& reason) const override;

 private:
  BackoffCalculator calculator_;
};

// Without a calculator: ExponentialBackoff(1 ms, 500 ms, 2).
std::shared_ptr<BestEffortRetryStrategy> NewBestEffortRetryStrategy(
    BackoffCalculator calculator = nullptr);

// Lets the core ask an SDK strategy.
class CoreRetryStrategyWrapper : public hdcore::RetryStrategy {
 public:
  // REQUIRES: `wrapped` is not null.
  explicit CoreRetryStrategyWrapper(std::shared_ptr<const hdsdk::RetryStrategy> wrapped)
      : wrapped_(std::move(wrapped)) {}
  std::shared_ptr<const RetryAction> RetryAfter(const hdcore::RetryRequest& req,
                                                const hdcore::RetryReason& reason) const override;
  const std::shared_ptr<const hdsdk::RetryStrategy>& wrapped() const { return wrapped_; }

 private:
  std::shared_ptr<const hdsdk::RetryStrategy> wrapped_;
};

// A core request seen through the SDK's interface. Borrows `req`, which must
// outlive it.
class WrappedCoreRetryRequest : public RetryRequest {
 public:
  explicit WrappedCoreRetryRequest(const hdcore::RetryRequest& req) : req_(req) {}
  bool Idempotent() const override { return req_.Idempotent(); }
  std::string Identifier() const override { return req_.Identifier(); }
  uint32_t RetryAttempts() const override { return req_.RetryAttempts(); }
  std::vector<RetryReason> RetryReasons() const override;

 private:
  const hdcore::RetryRequest& req_;
};

// The core's reasons as SDK reasons, in order.
std::vector<RetryReason> TranslateCoreRetryReasons(const std::vector<hdcore::RetryReason>& reasons);

}  // namespace hdsdk
