#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "hdsdk/retriable_request.h"

// What the streaming services over the gRPC transport (query, search) share:
// the limits of a call while it opens, and how its errors read.
namespace hdsdk {

// The limits of one streaming call while it opens: its own deadline and the
// caller's context. The call runs under a context of its own, so that the
// stream it returns outlives both.

// Used by the one thread that makes the call; the events arrive on others.
class PsCallWatch {
 public:
  // `timeout` above zero. `caller` may be a background context.
  PsCallWatch(const base::Context& caller, std::chrono::nanoseconds timeout);
  // Returned, if that has not happened yet.
  ~PsCallWatch();
  PsCallWatch(const PsCallWatch&) = delete;
  PsCallWatch& operator=(const PsCallWatch&) = delete;

  // Cancelled at the deadline, or when the caller's context ends, until
  // Returned; never limited by a deadline of its own.
  const base::Context& CallContext() const { return call_ctx_; }
  // Ends the call context; may be called any number of times.
  const base::CancelFunc& CancelCall() const { return cancel_; }
  // The call returned: later events leave the call context alone.
  void Returned();
  // The call context was cancelled because a deadline passed (its own, or
  // the caller's).
  bool TimedOut() const { return state_->timed_out.load(); }

 private:
  struct State {
    std::mutex mu;  // guards returned; held while an event cancels
    bool returned = false;
    std::atomic<bool> timed_out{false};
    base::CancelFunc cancel;
  };
  static void Fire(const std::shared_ptr<State>& state, bool deadline);

  base::Context call_ctx_;
  base::CancelFunc cancel_;
  base::Context deadline_ctx_;
  base::CancelFunc release_deadline_;
  base::Context caller_;
  std::shared_ptr<State> state_;
  uint64_t deadline_handle_ = 0;
  uint64_t caller_handle_ = 0;
  bool returned_ = false;
};

// The waits of a stream's reader for its next message, after the call has
// opened. Each wait is bounded by `idle`: a peer that goes silent while the
// reader waits cancels the call (`cancel`), so a long stream that keeps
// flowing is never cut, and a stalled one never blocks the reader for ever.
// Another thread may close the stream meanwhile: a wait under way is then
// cancelled and the reading thread ends the stream when it returns.
class PsStreamWaits {
 public:
  enum class Outcome {
    kReceived,  // the wait ended as the receive said
    kStalled,   // the idle limit passed: the call was cancelled for it
    kClosed,    // closed from another thread while it waited
  };

  PsStreamWaits(base::CancelFunc cancel, std::chrono::nanoseconds idle);
  ~PsStreamWaits();
  PsStreamWaits(const PsStreamWaits&) = delete;
  PsStreamWaits& operator=(const PsStreamWaits&) = delete;

  // On the reading thread: one wait for the next message of `stream` (the
  // reader's own pointer, null once the stream has ended) into *msg. True
  // when a message came. Otherwise none is left: when the stream ended in
  // this wait, it was ended under the lock Close takes, by `end_clean()`
  // after a clean end of the stream or a close, else by `end_error` with
  // `stall_error()` once the idle limit passed or with the receive's error.
  template <typename Stream, typename Msg>
  bool Receive(const std::shared_ptr<Stream>& stream, Msg* msg,
               const std::function<base::Error()>& stall_error,
               const std::function<void()>& end_clean,
               const std::function<void(base::Error)>& end_error) {
    if (!Begin()) return false;
    // Read only once the wait has begun: a Close then leaves the pointer to
    // this thread.
    const bool open = stream != nullptr;
    base::Error err = open ? stream->Recv(msg) : base::Error();
    bool received = false;
    End([&](Outcome outcome) {
      received = open && Settle(outcome, std::move(err), stall_error, end_clean, end_error);
    });
    return received;
  }
  // From any thread. While a wait is under way, cancels the call and returns
  // at once; the reading thread ends the stream. Otherwise runs `end_now`,
  // with no wait beginning meanwhile.
  void Close(const std::function<void()>& end_now);

  // A reader's Close, from any thread: the error the stream ended with, as
  // it was received; else none, the stream ended by `end()` if still open
  // (`stream` not null), or by the reading thread while it waits.
  template <typename Stream>
  base::Error CloseReader(const base::Error& err, const std::shared_ptr<Stream>& stream,
                          const std::function<void()>& end) {
    base::Error out;
    Close([&] {
      if (err) {
        out = err;
      } else if (stream) {
        end();
      }
    });
    return out;
  }

  std::chrono::nanoseconds idle() const { return idle_; }

  // For tests only: when set, runs on the timer thread each time a wait's
  // timer fires, before it looks at the wait.
  static inline std::atomic<void (*)()> timer_fires_hook{nullptr};

 private:
  // Before a receive: false once the stream was closed, when there is
  // nothing to receive.
  bool Begin();
  // After it: runs `settle` with how the wait ended, under the lock Close
  // takes (not the timer's), so that a Close from another thread finds the
  // stream either open or ended. Once stalled, every later wait ends
  // kStalled too: the call is cancelled.
  void End(const std::function<void(Outcome)>& settle);
  // Whether the wait gave a message; else ends the stream as Receive says.
  static bool Settle(Outcome outcome, base::Error err,
                     const std::function<base::Error()>& stall_error,
                     const std::function<void()>& end_clean,
                     const std::function<void(base::Error)>& end_error);

  // What the timer's function shares; `mu` is held only briefly, since the
  // process's one timer thread takes it.
  struct State {
    std::mutex mu;  // guards the fields below but `cancel`
    bool waiting = false;
    uint64_t wait = 0;  // the number of the latest wait
    bool stalled = false;
    bool closed = false;
    base::Timer timer;
    base::CancelFunc cancel;  // set once, at construction
  };
  const std::chrono::nanoseconds idle_;
  // Held while the stream is ended, by End's callbacks or by Close; taken
  // before state_->mu and never by the timer.
  std::mutex end_mu_;
  std::shared_ptr<State> state_;  // shared with the timer's function
};

// The error of a stream that stalled: a TimeoutError around
// ErrUnambiguousTimeout, or ErrAmbiguousTimeout when `ambiguous`, that says
// for how long no message came, with `record`'s operation, identifier and
// retries. `record` may be null.
base::Error MakeStreamStallError(std::chrono::nanoseconds idle, bool ambiguous,
                                 std::chrono::nanoseconds elapsed,
                                 const RetriedRequestInfo* record);

// Whether a receive error is the clean end of the stream.
bool IsEndOfStream(const base::Error& err);

// `err` with the first GenericError of its chain in front, its context entry
// `key` set to the JSON text `value`; `err` unchanged without one.
base::Error WithGenericContext(const base::Error& err, const std::string& key,
                               const std::string& value);

// The error of a call that failed after the wrapper's retries. A request
// cancelled by the watch at a deadline is a TimeoutError around
// ErrUnambiguousTimeout, or ErrAmbiguousTimeout when `ambiguous` and the
// request may have been sent (`record` null, or its MayHaveBeenSent), carrying
// `record`'s operation, identifier and retries; otherwise as
// WithGenericContext. `record` may be null.
base::Error MakeStreamCallError(const base::Error& err, bool timed_out, bool ambiguous,
                                std::chrono::nanoseconds elapsed, const RetriedRequestInfo* record,
                                const std::string& key, const std::string& value);

}  // namespace hdsdk
