#include "hdcorerpc/call.h"

#include <chrono>

namespace hdcorerpc {

base::Error ToError(const grpc::Status& status) {
  if (status.ok()) return base::Error();
  return base::Make<StatusError>(static_cast<int>(status.error_code()), status.error_message());
}

base::Error EndedError(const base::Context& ctx) {
  base::Error ended = ctx.Err();
  const auto remaining = ctx.Remaining();
  if (!ended && remaining && *remaining <= std::chrono::steady_clock::duration::zero()) {
    ended = base::kDeadlineExceeded;
  }
  if (!ended) return base::Error();
  const StatusCode code =
      ended == base::kDeadlineExceeded ? StatusCode::kDeadlineExceeded : StatusCode::kCancelled;
  return base::Make<StatusError>(static_cast<int>(code), ended.Message());
}

CallBinding::CallBinding(const base::Context& ctx, grpc::ClientContext* call)
    : ctx_(ctx), canceller_(std::make_shared<Canceller>()) {
  if (const auto remaining = ctx.Remaining()) {
    call->set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(*remaining));
  }
  canceller_->call = call;
  // The context may end on another thread at any moment; the destructor
  // forgets the call under the lock before the call goes away.
  handle_ = ctx.OnDone([canceller = canceller_, ctx] {
    if (ctx.Err() == base::kDeadlineExceeded) return;
    std::lock_guard<std::mutex> lock(canceller->mu);
    if (canceller->call != nullptr) canceller->call->TryCancel();
  });
}

CallBinding::~CallBinding() {
  ctx_.RemoveOnDone(handle_);
  std::lock_guard<std::mutex> lock(canceller_->mu);
  canceller_->call = nullptr;
}

}  // namespace hdcorerpc
