#include "hdsdk/ps_stream_call.h"

#include "hdcorerpc/status_error.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"

namespace hdsdk {

PsCallWatch::PsCallWatch(const base::Context& caller, std::chrono::nanoseconds timeout)
    : caller_(caller), state_(std::make_shared<State>()) {
  std::tie(call_ctx_, cancel_) = base::WithCancel(base::Context::Background());
  std::tie(deadline_ctx_, release_deadline_) =
      base::WithTimeout(base::Context::Background(), timeout);
  state_->cancel = cancel_;
  std::shared_ptr<State> state = state_;
  deadline_handle_ = deadline_ctx_.OnDone([state] { Fire(state, true); });
  // The callback reads the caller's context through its own copy; it is
  // removed once the call returns.
  caller_handle_ = caller_.OnDone(
      [state, caller] { Fire(state, base::Is(caller.Err(), base::kDeadlineExceeded)); });
}

PsCallWatch::~PsCallWatch() { Returned(); }

void PsCallWatch::Fire(const std::shared_ptr<State>& state, bool deadline) {
  std::lock_guard<std::mutex> lock(state->mu);
  if (state->returned) return;
  if (deadline) state->timed_out.store(true);
  state->cancel();
}

void PsCallWatch::Returned() {
  if (returned_) return;
  returned_ = true;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->returned = true;
  }
  (void)deadline_ctx_.RemoveOnDone(deadline_handle_);
  (void)caller_.RemoveOnDone(caller_handle_);
  release_deadline_();
}

PsStreamWaits::PsStreamWaits(base::CancelFunc cancel, std::chrono::nanoseconds idle)
    : idle_(idle), state_(std::make_shared<State>()) {
  state_->cancel = std::move(cancel);
}

PsStreamWaits::~PsStreamWaits() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->timer.Stop();
}

bool PsStreamWaits::Begin() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->closed) return false;
  state_->waiting = true;
  const uint64_t wait = ++state_->wait;
  std::weak_ptr<State> weak = state_;
  state_->timer = base::Timer::AfterFunc(idle_, [weak, wait] {
    if (void (*hook)() = timer_fires_hook.load()) hook();
    auto state = weak.lock();
    if (!state) return;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      // The timer of a wait that has ended, even one that runs late, leaves
      // the waits after it alone: a message that came in time wins.
      if (!state->waiting || state->wait != wait) return;
      state->stalled = true;
    }
    state->cancel();
  });
  return true;
}

void PsStreamWaits::End(const std::function<void(Outcome)>& settle) {
  std::lock_guard<std::mutex> ending(end_mu_);
  Outcome outcome;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->waiting = false;
    state_->timer.Stop();
    outcome = state_->closed    ? Outcome::kClosed
              : state_->stalled ? Outcome::kStalled
                                : Outcome::kReceived;
  }
  // Not under the lock the timer thread takes: the ending callbacks may
  // take long, and that thread serves every stream's timer.
  settle(outcome);
}

bool PsStreamWaits::Settle(Outcome outcome, base::Error err,
                           const std::function<base::Error()>& stall_error,
                           const std::function<void()>& end_clean,
                           const std::function<void(base::Error)>& end_error) {
  if (outcome == Outcome::kClosed || (err && outcome != Outcome::kStalled && IsEndOfStream(err))) {
    end_clean();
  } else if (err) {
    end_error(outcome == Outcome::kStalled ? stall_error() : std::move(err));
  } else {
    // Also a message that came just as the limit passed; the call is
    // cancelled now and the next wait ends stalled.
    return true;
  }
  return false;
}

void PsStreamWaits::Close(const std::function<void()>& end_now) {
  std::lock_guard<std::mutex> ending(end_mu_);
  bool waiting;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->closed = true;
    waiting = state_->waiting;
  }
  if (waiting) {
    state_->cancel();
    return;
  }
  end_now();
}

namespace {

TimeoutError StreamTimeout(base::Error inner, std::chrono::nanoseconds elapsed,
                           const RetriedRequestInfo* record) {
  TimeoutError t;
  t.InnerError = std::move(inner);
  t.TimeObserved = elapsed;
  if (record != nullptr) {
    t.OperationID = record->Operation();
    t.Opaque = record->Identifier();
    t.RetryReasons = record->RetryReasons();
    t.RetryAttempts = record->RetryAttempts();
    AddLastConnectionError(*record, &t);
  }
  return t;
}

}  // namespace

base::Error MakeStreamStallError(std::chrono::nanoseconds idle, bool ambiguous,
                                 std::chrono::nanoseconds elapsed,
                                 const RetriedRequestInfo* record) {
  base::Error inner = base::Wrapf(ambiguous ? ErrAmbiguousTimeout : ErrUnambiguousTimeout,
                                  "stream stalled: no message for {}ms",
                                  std::chrono::ceil<std::chrono::milliseconds>(idle).count());
  return base::Make<TimeoutError>(StreamTimeout(std::move(inner), elapsed, record));
}

bool IsEndOfStream(const base::Error& err) {
  const auto* status = base::As<hdcorerpc::StatusError>(err);
  return status != nullptr && status->Code == static_cast<int>(hdcorerpc::StatusCode::kOk);
}

base::Error WithGenericContext(const base::Error& err, const std::string& key,
                               const std::string& value) {
  const GenericError* generic = base::As<GenericError>(err);
  if (generic == nullptr) return err;
  GenericError out = *generic;
  out.Context[key] = value;
  return base::Make<GenericError>(std::move(out));
}

base::Error MakeStreamCallError(const base::Error& err, bool timed_out, bool ambiguous,
                                std::chrono::nanoseconds elapsed, const RetriedRequestInfo* record,
                                const std::string& key, const std::string& value) {
  if (base::As<GenericError>(err) == nullptr) return err;
  if (timed_out && base::Is(err, ErrRequestCanceled)) {
    // A request that never reached the service cannot have changed anything.
    const bool sent = record == nullptr || record->MayHaveBeenSent();
    return base::Make<TimeoutError>(StreamTimeout(
        ambiguous && sent ? ErrAmbiguousTimeout : ErrUnambiguousTimeout, elapsed, record));
  }
  return WithGenericContext(err, key, value);
}

}  // namespace hdsdk
