#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/deadline.h"

namespace base {

// A bounded multi-producer, multi-consumer queue that can be closed. After
// Close, sends fail and receivers drain what is left, then get nothing.
template <typename T>
class Channel {
 public:
  // REQUIRES: capacity >= 1.
  explicit Channel(size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  // Blocks while full. False when the channel is closed.
  bool Send(T value) { return SendUntil(std::move(value), Context()); }
  // Also gives up when `ctx` ends; returns ctx.Err() then, kClosed when closed.
  Error Send(T value, const Context& ctx) {
    if (SendUntil(std::move(value), ctx)) return Error();
    return ctx.Done() ? ctx.Err() : kClosed();
  }
  bool TrySend(T value) {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->closed || state_->items.size() >= state_->capacity) return false;
    state_->items.push_back(std::move(value));
    state_->cv.notify_all();
    return true;
  }

  // Blocks until a value arrives; nothing once closed and drained.
  std::optional<T> Recv() { return RecvUntil(Context(), std::nullopt); }
  // Also gives up when `ctx` ends.
  std::optional<T> Recv(const Context& ctx) { return RecvUntil(ctx, std::nullopt); }
  std::optional<T> RecvFor(std::chrono::nanoseconds timeout) {
    return RecvUntil(Context(), DeadlineAfter(timeout));
  }
  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> lock(state_->mu);
    return PopLocked();
  }

  void Close() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->closed = true;
    state_->cv.notify_all();
  }
  bool closed() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->closed;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->items.size();
  }

  static const Error& kClosed() {
    static const Error e = New("send on closed channel");
    return e;
  }

 private:
  struct State {
    explicit State(size_t cap) : capacity(cap) {}
    mutable std::mutex mu;  // guards items and closed
    std::condition_variable cv;
    std::deque<T> items;
    const size_t capacity;
    bool closed = false;
  };

  // Wakes the waiters when `ctx` ends; the state outlives the callback's use.
  class CtxWaker {
   public:
    CtxWaker(const Context& ctx, const std::shared_ptr<State>& state) : ctx_(ctx) {
      std::weak_ptr<State> weak = state;
      handle_ = ctx_.OnDone([weak] {
        if (auto s = weak.lock()) {
          std::lock_guard<std::mutex> lock(s->mu);
          s->cv.notify_all();
        }
      });
    }
    ~CtxWaker() { ctx_.RemoveOnDone(handle_); }

   private:
    Context ctx_;
    uint64_t handle_;
  };

  bool SendUntil(T value, const Context& ctx) {
    CtxWaker waker(ctx, state_);
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait(lock, [&] {
      return state_->closed || state_->items.size() < state_->capacity || ctx.Done();
    });
    if (state_->closed || state_->items.size() >= state_->capacity) return false;
    state_->items.push_back(std::move(value));
    state_->cv.notify_all();
    return true;
  }

  std::optional<T> RecvUntil(const Context& ctx,
                             std::optional<std::chrono::steady_clock::time_point> until) {
    CtxWaker waker(ctx, state_);
    std::unique_lock<std::mutex> lock(state_->mu);
    auto ready = [&] { return !state_->items.empty() || state_->closed || ctx.Done(); };
    if (until) {
      state_->cv.wait_until(lock, *until, ready);
    } else {
      state_->cv.wait(lock, ready);
    }
    return PopLocked();
  }

  std::optional<T> PopLocked() {
    if (state_->items.empty()) return std::nullopt;
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    state_->cv.notify_all();
    return value;
  }

  std::shared_ptr<State> state_;
};

}  // namespace base
