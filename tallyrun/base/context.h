#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

// Err() of a context that was cancelled, or whose deadline passed.
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

// A cancellation signal with an optional deadline, handed down a call chain.
// Copies share one state; a child ends when its parent ends.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never ends. A default-constructed Context is the same.
  static Context Background() { return Context(); }
  Context() = default;

  bool Done() const;
  // No error while running; kCanceled or kDeadlineExceeded once done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (none when there is no deadline).
  std::optional<Clock::duration> Remaining() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;

  // Calls `fn` once when the context ends: on the thread that ends it, or at
  // once on this thread when it has already ended. Returns a handle for
  // RemoveOnDone; Background never calls `fn` and returns 0.
  uint64_t OnDone(std::function<void()> fn) const;
  // True when `fn` of that handle was removed before it ran.
  bool RemoveOnDone(uint64_t handle) const;

  struct State;

 private:
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context&);
  friend Error Cause(const Context&);
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;

// A child that ends when `cancel` is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` (or the parent's earlier one).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

// Cancels with a cause that Cause() reports; Err() still says kCanceled. An
// empty cause stands for kCanceled.
using CancelCauseFunc = std::function<void(Error cause)>;
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);

// Why `ctx` ended: the cause it (or the ancestor that ended it) was cancelled
// with, else Err(). No error while it runs.
Error Cause(const Context& ctx);

}  // namespace base
