#include "base/context.h"

#include <thread>

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "base/deadline.h"
#include "base/timer.h"

namespace base {

const Error kCanceled = New("context canceled");
const Error kDeadlineExceeded = New("context deadline exceeded");

struct Context::State : std::enable_shared_from_this<Context::State> {
  mutable std::mutex mu;  // guards err, cause, callbacks, next_id, timer
  std::condition_variable cv;
  Error err;
  Error cause;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  std::optional<Clock::time_point> deadline;  // fixed at creation
  std::shared_ptr<State> parent;
  uint64_t parent_handle = 0;
  Timer timer;

  // Ends the context with `e` and `why` (e when empty); only the first call
  // has an effect.
  void Cancel(const Error& e, const Error& why = Error()) {
    std::map<uint64_t, std::function<void()>> run;
    Timer armed;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = e;
      cause = why ? why : e;
      run.swap(callbacks);
      std::swap(armed, timer);
    }
    cv.notify_all();
    armed.Stop();
    if (parent) {
      std::lock_guard<std::mutex> lock(parent->mu);
      parent->callbacks.erase(parent_handle);
    }
    for (auto& [id, fn] : run) fn();
  }
};

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return *d - Clock::now();
}

void Context::Wait() const {
  if (!state_) {
    // Background never ends: block for good, as the caller asked.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
}

bool Context::WaitFor(Clock::duration timeout) const {
  if (!state_) {
    // Background never ends: the whole timeout passes.
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  // wait_for adds the timeout to the clock unchecked; a far one would overflow.
  return state_->cv.wait_until(lock, DeadlineAfter(timeout),
                               [&] { return static_cast<bool>(state_->err); });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!state_) return 0;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->err) {
      const uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool Context::RemoveOnDone(uint64_t handle) const {
  if (!state_ || handle == 0) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->callbacks.erase(handle) > 0;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Context::Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  auto state = std::make_shared<Context::State>();
  std::optional<Context::Clock::time_point> parent_deadline = parent.Deadline();
  if (deadline != Context::Clock::time_point::max()) state->deadline = deadline;
  if (parent_deadline && (!state->deadline || *parent_deadline < *state->deadline)) {
    state->deadline = parent_deadline;
  }
  std::weak_ptr<Context::State> weak = state;
  if (parent.state_) {
    state->parent = parent.state_;
    state->parent_handle = parent.OnDone([weak, parent_state = parent.state_.get()] {
      if (auto s = weak.lock()) {
        Error e, why;
        {
          std::lock_guard<std::mutex> lock(parent_state->mu);
          e = parent_state->err;
          why = parent_state->cause;
        }
        s->Cancel(e, why);
      }
    });
  }
  if (state->deadline) {
    std::lock_guard<std::mutex> lock(state->mu);
    if (!state->err) {
      state->timer = Timer::AfterFunc(*state->deadline - Context::Clock::now(), [weak] {
        if (auto s = weak.lock()) s->Cancel(kDeadlineExceeded);
      });
    }
  }
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(kCanceled);
  };
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  std::weak_ptr<Context::State> weak = ctx.state_;
  CancelCauseFunc cancel_cause = [weak](Error cause) {
    if (auto s = weak.lock()) s->Cancel(kCanceled, cause);
  };
  return {std::move(ctx), std::move(cancel_cause)};
}

Error Cause(const Context& ctx) {
  if (!ctx.state_) return Error();
  std::lock_guard<std::mutex> lock(ctx.state_->mu);
  return ctx.state_->cause;
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::Clock::duration timeout) {
  return WithDeadline(parent, DeadlineAfter(timeout));
}

}  // namespace base
