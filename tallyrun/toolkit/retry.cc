#include "toolkit/retry.h"

#include <cmath>

#include <fmt/format.h>

#include "toolkit/random.h"

namespace toolkit::retry {
namespace {

// The upper end of a random range that includes `d`: d + 1ns, saturating.
int64_t JustAbove(Duration d) { return d.count() == INT64_MAX ? INT64_MAX : d.count() + 1; }

}  // namespace

std::vector<base::Error> AttemptsError::Causes() const {
  if (!err_) return {};
  return {err_};
}

std::string AttemptsError::withCause(std::string text) const {
  if (err_) text += ": " + err_.Message();
  return text;
}

std::string RetriesExhaustedError::Message() const {
  return withCause(fmt::format("exhausted retry count after {} attempts", attempts()));
}

std::string RetriesAbortedError::Message() const {
  return withCause(fmt::format("retries aborted after {} attempt(s)", attempts()));
}

std::string AbortRetriesError::Message() const {
  return "retries aborted due to error: " + err_.Message();
}

base::Error AbortRetries(base::Error err) { return base::Make<AbortRetriesError>(std::move(err)); }

bool IsRetriesExhausted(const base::Error& err) {
  return base::As<RetriesExhaustedError>(err) != nullptr;
}

const Environment& SystemEnvironment() {
  static const auto* env =
      new Environment{[](int64_t min, int64_t max) { return random::Integer(min, max); },
                      [](const base::Context& ctx, Duration d) {
                        if (d <= Duration(0)) return ctx.Done();
                        return ctx.WaitFor(d);
                      }};
  return *env;
}

Backoff BackoffWithDefaults(Algorithm algorithm, int max_retries, Duration min_delay,
                            Duration max_delay, Duration min_jitter, Duration max_jitter,
                            bool reverse) {
  Backoff b;
  b.algorithm = algorithm;
  b.reverse = reverse;
  if (max_retries != 0) b.max_retries = max_retries;
  if (min_delay != Duration(0)) b.min_delay = min_delay;
  if (max_delay != Duration(0)) b.max_delay = max_delay;
  if (min_jitter != Duration(0)) b.min_jitter = min_jitter;
  if (max_jitter != Duration(0)) b.max_jitter = max_jitter;
  return b;
}

Duration Backoff::Step(int n) const {
  if (n > 50) n = 50;
  int64_t factor = 0;
  switch (algorithm) {
    case AlgorithmFibonacci: {
      constexpr double kPhi = 1.618033988749895;
      constexpr double kSqrt5 = 2.23606797749979;
      factor = static_cast<int64_t>(std::round(std::pow(kPhi, n) / kSqrt5));
      break;
    }
    case AlgorithmExponential:
      // A negative step has no place on this curve; it counts as 0.
      factor = n >= 0 ? int64_t{1} << n : 0;
      break;
    case AlgorithmLinear:
      factor = n;
      break;
    default:
      break;
  }
  int64_t product = 0;
  if (__builtin_mul_overflow(factor, min_delay.count(), &product)) return max_delay;
  return std::min(max_delay, std::max(min_delay, Duration(product)));
}

Duration Backoff::DelayAfter(int attempt, const RandomFn& random) const {
  if (algorithm == AlgorithmRandom) {
    base::Result<int64_t> d = random(min_delay.count(), JustAbove(max_delay));
    return d.ok() ? Duration(*d) : max_delay;
  }
  if (reverse) {
    const Duration peak = Step(50);
    int first_peak = 1;
    for (int n = 1; n <= 50; ++n) {
      if (Step(n) == peak) {
        first_peak = n;
        break;
      }
    }
    return Step(std::max(first_peak - attempt + 1, 1));
  }
  return Step(attempt);
}

base::Result<Duration> Backoff::Jitter(const RandomFn& random) const {
  base::Result<int64_t> j = random(min_jitter.count(), JustAbove(max_jitter));
  if (!j.ok()) return j.error();
  return Duration(*j);
}

}  // namespace toolkit::retry
