#pragma once

// A generic retry loop: runs a function until it succeeds, decides per
// attempt whether to go on, waits a random jitter and a back-off delay that
// follows a curve, and stops early when the caller's context ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace toolkit::retry {

using Duration = std::chrono::nanoseconds;

enum Algorithm : int {
  AlgorithmFibonacci = 0,
  AlgorithmExponential = 1,
  AlgorithmLinear = 2,
  AlgorithmRandom = 3,
};

template <typename R>
class Retryer;

// The caller's context plus the number of the current attempt, from 1.
class Context {
 public:
  explicit Context(base::Context ctx, int attempt = 1) : ctx_(std::move(ctx)), attempt_(attempt) {}

  const base::Context& base() const { return ctx_; }
  bool Done() const { return ctx_.Done(); }
  base::Error Err() const { return ctx_.Err(); }
  std::optional<base::Context::Clock::time_point> Deadline() const { return ctx_.Deadline(); }
  int Attempt() const { return attempt_; }

 private:
  template <typename R>
  friend class Retryer;
  base::Context ctx_;
  int attempt_;
};

// What the loop returns: the attempts made and the last error (may be
// empty), which it hands out as its cause.
class AttemptsError : public base::ErrorInfo {
 public:
  AttemptsError(int attempts, base::Error err) : attempts_(attempts), err_(std::move(err)) {}
  std::vector<base::Error> Causes() const override;
  int attempts() const { return attempts_; }
  const base::Error& err() const { return err_; }

 protected:
  // `text`, then ": " and the error's text when there is one.
  std::string withCause(std::string text) const;

 private:
  int attempts_;
  base::Error err_;
};

// "exhausted retry count after %d attempts[: err]"
class RetriesExhaustedError : public AttemptsError {
 public:
  using AttemptsError::AttemptsError;
  std::string Message() const override;
};

// "retries aborted after %d attempt(s)[: err]"
class RetriesAbortedError : public AttemptsError {
 public:
  using AttemptsError::AttemptsError;
  std::string Message() const override;
};

// Returned by a retried function, around its real error, to stop the loop at
// once: "retries aborted due to error: %s".
class AbortRetriesError : public base::ErrorInfo {
 public:
  explicit AbortRetriesError(base::Error err) : err_(std::move(err)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {err_}; }
  const base::Error& err() const { return err_; }

 private:
  base::Error err_;
};

base::Error AbortRetries(base::Error err);
bool IsRetriesExhausted(const base::Error& err);

// Draws uniformly from min..max, both included; an empty range or a failing
// source is an error.
using RandomFn = std::function<base::Result<int64_t>(int64_t min, int64_t max)>;
// Waits `d`; returns true early when `ctx` ended.
using SleepFn = std::function<bool(const base::Context& ctx, Duration d)>;

// Where the loop gets its random numbers and how it waits: the system's
// cryptographic source and real time unless a test injects others.
struct Environment {
  RandomFn random;
  SleepFn sleep;
};
const Environment& SystemEnvironment();

// The numeric options that shape the waits.
struct Backoff {
  Algorithm algorithm = AlgorithmFibonacci;
  int max_retries = 3;
  Duration min_delay = std::chrono::milliseconds(50);
  Duration max_delay = std::chrono::milliseconds(2500);
  Duration min_jitter = std::chrono::milliseconds(50);
  Duration max_jitter = std::chrono::milliseconds(250);
  bool reverse = false;

  // The back-off delay after `attempt`, on the curve (random for
  // AlgorithmRandom, falling back to max_delay when the source fails).
  Duration DelayAfter(int attempt, const RandomFn& random) const;
  // The curve at step n (n above 50 counts as 50), clamped to the delays.
  Duration Step(int n) const;
  // A jitter between min_jitter and max_jitter + 1ns.
  base::Result<Duration> Jitter(const RandomFn& random) const;
};

template <typename R>
struct RetryerOptions {
  // Zero values take the defaults of Backoff.
  retry::Algorithm Algorithm = AlgorithmFibonacci;
  int MaxRetries = 0;  // attempts in all, the first included
  Duration MinDelay{0};
  Duration MaxDelay{0};
  Duration MinJitter{0};
  Duration MaxJitter{0};
  bool Reverse = false;
  // Whether an attempt is repeated; without it, exactly when it failed.
  std::function<bool(const Context&, const R&, const base::Error&)> ShouldRetry;
  // Called after each attempt that will be repeated, after its wait.
  std::function<void(const Context&, const R&, const base::Error&)> Log;
  // Called with the result of an attempt that is being discarded.
  std::function<void(R&)> Cleanup;
};

Backoff BackoffWithDefaults(Algorithm algorithm, int max_retries, Duration min_delay,
                            Duration max_delay, Duration min_jitter, Duration max_jitter,
                            bool reverse);

// A value holding only its options; safe to use from many tasks at once.
template <typename R>
class Retryer {
 public:
  using Fn = std::function<std::pair<R, base::Error>(const Context&)>;

  explicit Retryer(RetryerOptions<R> options, const Environment& env = SystemEnvironment())
      : options_(std::move(options)),
        backoff_(BackoffWithDefaults(options_.Algorithm, options_.MaxRetries, options_.MinDelay,
                                     options_.MaxDelay, options_.MinJitter, options_.MaxJitter,
                                     options_.Reverse)),
        env_(env) {}

  const Backoff& backoff() const { return backoff_; }

  std::pair<R, base::Error> Do(const Fn& fn) const { return DoWithContext(base::Context(), fn); }

  std::pair<R, base::Error> DoWithContext(const base::Context& ctx, const Fn& fn) const {
    Context rctx(ctx);
    R result{};
    base::Error err;
    for (; rctx.attempt_ <= backoff_.max_retries; ++rctx.attempt_) {
      bool done = false;
      std::tie(result, done, err) = attempt(rctx, fn);
      if (done) return {std::move(result), std::move(err)};
      if (options_.Log && rctx.attempt_ != backoff_.max_retries) options_.Log(rctx, result, err);
    }
    return {std::move(result),
            base::Make<RetriesExhaustedError>(backoff_.max_retries, std::move(err))};
  }

  Duration DelayAfter(int attempt) const { return backoff_.DelayAfter(attempt, env_.random); }
  base::Result<Duration> Jitter() const { return backoff_.Jitter(env_.random); }

 private:
  // One attempt: (result, done, error).
  std::tuple<R, bool, base::Error> attempt(const Context& ctx, const Fn& fn) const {
    if (ctx.Done()) {
      return {R{}, true, base::Make<RetriesAbortedError>(ctx.Attempt() - 1, ctx.Err())};
    }
    auto [result, err] = fn(ctx);
    bool repeat = false;
    base::Error outcome = err;
    if (const auto* abort = base::As<AbortRetriesError>(err)) {
      outcome = base::Make<RetriesAbortedError>(ctx.Attempt(), abort->err());
    } else if (options_.ShouldRetry) {
      repeat = options_.ShouldRetry(ctx, result, err);
    } else {
      repeat = static_cast<bool>(err);
    }
    if (!repeat) return {std::move(result), true, std::move(outcome)};
    if (options_.Cleanup && ctx.Attempt() < backoff_.max_retries) options_.Cleanup(result);
    base::Result<Duration> jitter = Jitter();
    if (base::Error e = sleep(ctx, jitter.ok() ? *jitter : Duration(0))) return {R{}, true, e};
    if (base::Error e = sleep(ctx, DelayAfter(ctx.Attempt()))) return {R{}, true, e};
    return {std::move(result), false, std::move(err)};
  }

  base::Error sleep(const Context& ctx, Duration d) const {
    if (!env_.sleep(ctx.base(), d)) return base::Error();
    return base::Make<RetriesAbortedError>(ctx.Attempt(), ctx.Err());
  }

  RetryerOptions<R> options_;
  Backoff backoff_;
  Environment env_;
};

}  // namespace toolkit::retry
