#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "base/error.h"
#include "hdcore/task_group.h"

namespace hdcore {

inline constexpr uint32_t CircuitBreakerStateDisabled = 0;
inline constexpr uint32_t CircuitBreakerStateClosed = 1;
inline constexpr uint32_t CircuitBreakerStateHalfOpen = 2;
inline constexpr uint32_t CircuitBreakerStateOpen = 3;

// Classifies a completion: true counts as a success.
using CircuitBreakerCallback = std::function<bool(const base::Error&)>;

struct CircuitBreakerConfig {
  bool Enabled = false;
  int64_t VolumeThreshold = 0;
  double ErrorThresholdPercentage = 0;
  std::chrono::nanoseconds SleepWindow{0};
  std::chrono::nanoseconds RollingWindow{0};
  CircuitBreakerCallback CompletionCallback;
  std::chrono::nanoseconds CanaryTimeout{0};
};

// Guards one KV connection. All operations may run on any task at once.
class CircuitBreaker {
 public:
  virtual ~CircuitBreaker() = default;
  virtual bool AllowsRequest() = 0;
  virtual std::chrono::nanoseconds CanaryTimeout() const = 0;
  virtual bool CompletionCallback(const base::Error& err) const = 0;
  virtual void MarkFailure() = 0;
  virtual void MarkSuccessful() = 0;
  virtual void Reset() = 0;
  virtual uint32_t State() const = 0;
};

class NoopCircuitBreaker : public CircuitBreaker {
 public:
  bool AllowsRequest() override { return true; }
  std::chrono::nanoseconds CanaryTimeout() const override { return {}; }
  bool CompletionCallback(const base::Error&) const override { return true; }
  void MarkFailure() override {}
  void MarkSuccessful() override {}
  void Reset() override {}
  uint32_t State() const override { return CircuitBreakerStateDisabled; }
};

// Opens when the failure share in a rolling window reaches the threshold;
// after the sleep window one canary decides whether it closes again.
class LazyCircuitBreaker : public CircuitBreaker {
 public:
  using Clock = std::function<int64_t()>;  // nanoseconds since the epoch

  // `send_canary` runs on a thread of its own when the breaker probes, and
  // the destructor waits for it, so it must hold only what it keeps alive
  // itself (a weak reference to the connection, not a raw pointer). Zero settings take their
  // defaults; `Enabled` is not read here.
  LazyCircuitBreaker(const CircuitBreakerConfig& config, std::function<void()> send_canary,
                     Clock now = nullptr);

  bool AllowsRequest() override;
  std::chrono::nanoseconds CanaryTimeout() const override { return canary_timeout_; }
  bool CompletionCallback(const base::Error& err) const override;
  void MarkFailure() override;
  void MarkSuccessful() override;
  void Reset() override;
  uint32_t State() const override { return state_.load(); }

 private:
  void MaybeResetRollingWindow();
  void MaybeOpenCircuit();

  const Clock now_;
  const int64_t sleep_window_;
  const int64_t rolling_window_;
  const int64_t volume_threshold_;
  const double error_percentage_threshold_;
  const std::chrono::nanoseconds canary_timeout_;
  const std::function<void()> send_canary_;
  const CircuitBreakerCallback completion_callback_;
  std::atomic<int64_t> window_start_{0};
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> failed_{0};
  std::atomic<int64_t> opened_at_{0};
  std::atomic<uint32_t> state_{CircuitBreakerStateClosed};
  TaskGroup canaries_;  // last: joined before the fields above go
};

}  // namespace hdcore
