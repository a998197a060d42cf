#include "hdcore/circuit_breaker.h"

#include <thread>

#include "hdcore/errors.h"
#include "hdcore/logging.h"

namespace hdcore {
namespace {

int64_t WallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t OrDefault(std::chrono::nanoseconds v, std::chrono::nanoseconds d) {
  return (v.count() == 0 ? d : v).count();
}

}  // namespace

LazyCircuitBreaker::LazyCircuitBreaker(const CircuitBreakerConfig& config,
                                       std::function<void()> send_canary, Clock now)
    : now_(now ? std::move(now) : Clock(WallNanos)),
      sleep_window_(OrDefault(config.SleepWindow, std::chrono::seconds(5))),
      rolling_window_(OrDefault(config.RollingWindow, std::chrono::seconds(60))),
      volume_threshold_(config.VolumeThreshold == 0 ? 20 : config.VolumeThreshold),
      error_percentage_threshold_(
          config.ErrorThresholdPercentage == 0 ? 50 : config.ErrorThresholdPercentage),
      canary_timeout_(
          std::chrono::nanoseconds(OrDefault(config.CanaryTimeout, std::chrono::seconds(5)))),
      send_canary_(std::move(send_canary)),
      completion_callback_(config.CompletionCallback ? config.CompletionCallback
                                                     : [](const base::Error& err) {
                                                         return !base::Is(err, ErrTimeout);
                                                       }) {
  Reset();
}

void LazyCircuitBreaker::Reset() {
  state_.store(CircuitBreakerStateClosed);
  total_.store(0);
  failed_.store(0);
  opened_at_.store(0);
  window_start_.store(now_());
}

bool LazyCircuitBreaker::CompletionCallback(const base::Error& err) const {
  return completion_callback_(err);
}

bool LazyCircuitBreaker::AllowsRequest() {
  if (state_.load() == CircuitBreakerStateClosed) return true;
  if (now_() - opened_at_.load() > sleep_window_) {
    uint32_t expected = CircuitBreakerStateOpen;
    if (state_.compare_exchange_strong(expected, CircuitBreakerStateHalfOpen) && send_canary_) {
      canaries_.Go(send_canary_);
    }
  }
  return false;
}

void LazyCircuitBreaker::MarkSuccessful() {
  uint32_t expected = CircuitBreakerStateHalfOpen;
  if (state_.compare_exchange_strong(expected, CircuitBreakerStateClosed)) {
    LogDebugf("Moving circuit breaker to closed");
    Reset();
    return;
  }
  MaybeResetRollingWindow();
  total_.fetch_add(1);
}

void LazyCircuitBreaker::MarkFailure() {
  uint32_t expected = CircuitBreakerStateHalfOpen;
  if (state_.compare_exchange_strong(expected, CircuitBreakerStateOpen)) {
    LogDebugf("Moving circuit breaker from half open to open");
    opened_at_.store(now_());
    return;
  }
  MaybeResetRollingWindow();
  total_.fetch_add(1);
  failed_.fetch_add(1);
  MaybeOpenCircuit();
}

void LazyCircuitBreaker::MaybeResetRollingWindow() {
  const int64_t now = now_();
  if (now - window_start_.load() <= rolling_window_) return;
  window_start_.store(now);
  total_.store(0);
  failed_.store(0);
}

void LazyCircuitBreaker::MaybeOpenCircuit() {
  const int64_t total = total_.load();
  if (total < volume_threshold_) return;
  const double share = static_cast<double>(failed_.load()) / static_cast<double>(total) * 100;
  if (share >= error_percentage_threshold_) {
    LogDebugf("Moving circuit breaker to open");
    state_.store(CircuitBreakerStateOpen);
    opened_at_.store(now_());
  }
}

}  // namespace hdcore
