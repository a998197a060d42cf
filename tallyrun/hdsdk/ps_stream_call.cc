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
    TimeoutError t;
    t.InnerError = ambiguous ? ErrAmbiguousTimeout : ErrUnambiguousTimeout;
    t.TimeObserved = elapsed;
    if (record != nullptr) {
      t.OperationID = record->Operation();
      t.Opaque = record->Identifier();
      t.RetryReasons = record->RetryReasons();
      t.RetryAttempts = record->RetryAttempts();
    }
    return base::Make<TimeoutError>(std::move(t));
  }
  return WithGenericContext(err, key, value);
}

}  // namespace hdsdk
