#include "hdsdk/retriable_request.h"

#include <algorithm>
#include <string>

#include "hdcore/ids.h"
#include "hdcorerpc/status_error.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/rpc_error_mapping.h"

namespace hdsdk {
namespace {

// An SDK request as the core's orchestration sees it, its strategy adapted.
class CoreViewOfRequest : public hdcore::RetryRequest {
 public:
  explicit CoreViewOfRequest(InternalRetryRequest& req) : req_(req) {
    if (const RetryStrategy* s = req.retryStrategy()) {
      // The request owns its strategy; the adapter only borrows it here.
      strategy_.emplace(std::shared_ptr<const RetryStrategy>(s, [](const RetryStrategy*) {}));
    }
  }
  bool Idempotent() const override { return req_.Idempotent(); }
  std::string Identifier() const override { return req_.Identifier(); }
  uint32_t RetryAttempts() const override { return req_.RetryAttempts(); }
  std::vector<hdcore::RetryReason> RetryReasons() const override { return req_.RetryReasons(); }
  void RecordRetryAttempt(const hdcore::RetryReason& reason) override {
    req_.RecordRetryAttempt(reason);
  }
  const hdcore::RetryStrategy* retryStrategy() const override {
    return strategy_ ? &*strategy_ : nullptr;
  }

 private:
  InternalRetryRequest& req_;
  std::optional<CoreRetryStrategyWrapper> strategy_;
};

base::Error MakeTimeout(const base::Error& inner, const RetriableRequestPs& req,
                        std::chrono::steady_clock::time_point start) {
  TimeoutError t;
  t.InnerError = inner;
  t.OperationID = req.Operation();
  t.Opaque = req.Identifier();
  t.TimeObserved = std::chrono::steady_clock::now() - start;
  t.RetryReasons = req.RetryReasons();
  t.RetryAttempts = req.RetryAttempts();
  AddLastConnectionError(req, &t);
  return base::Make<TimeoutError>(std::move(t));
}

// The end of a request with effects whose attempt failed with `translated`
// (a GenericError over ErrServiceNotAvailable) after it may have reached the
// server: its outcome is unknown. Keeps the cause's text and context.
base::Error MakeAmbiguous(const base::Error& translated) {
  GenericError g;
  std::string cause = translated.Message();
  if (const auto* mapped = base::As<GenericError>(translated)) {
    g.Context = mapped->Context;
    cause = mapped->InnerError.Message();
  }
  g.InnerError =
      WrapError(ErrAmbiguous, "the request may have reached the server before it failed with " +
                                  cause + ", so it was not sent again");
  return base::Make<GenericError>(std::move(g));
}

}  // namespace

RetriableRequestPs::RetriableRequestPs(std::string operation, bool idempotent,
                                       std::shared_ptr<RequestSpan> parent_span,
                                       std::string operation_id,
                                       std::shared_ptr<const RetryStrategy> strategy)
    : operation_(std::move(operation)),
      traceIdentifier_(operation_id),
      loggerIdentifier_(operation_id.empty() ? hdcore::RandomUUIDString().substr(0, 6)
                                             : std::move(operation_id)),
      idempotent_(idempotent),
      strategy_(std::move(strategy)),
      parentSpan_(std::move(parent_span)) {}

void RetriableRequestPs::NoteAttemptError(const base::Error& err) {
  const auto* status = base::As<hdcorerpc::StatusError>(err);
  if (status != nullptr && status->Code == static_cast<int>(hdcorerpc::StatusCode::kUnavailable)) {
    lastConnectionError_ = status->Msg;
  }
  // An UNAVAILABLE may also come from the gateway, or from a connection lost
  // after the request was written.
  if (!RpcCallNeverSent(err)) maybeSent_ = true;
}

void AddLastConnectionError(const RetriedRequestInfo& record, TimeoutError* t) {
  std::string why = record.LastConnectionError();
  if (!why.empty()) t->Context[TimeoutError::kLastConnectionError] = std::move(why);
}

void RetriableRequestPs::RecordRetryAttempt(const RetryReason& reason) {
  ++attempts_;
  if (std::find(reasons_.begin(), reasons_.end(), reason) == reasons_.end()) {
    reasons_.push_back(reason);
  }
}

hdcore::RetryDecision RetryOrchMaybeRetry(InternalRetryRequest& req, const RetryReason& reason) {
  CoreViewOfRequest view(req);
  return hdcore::RetryOrchMaybeRetry(view, reason);
}

base::Error HandleRetriableRequestError(const base::Context& ctx,
                                        std::chrono::steady_clock::time_point start,
                                        const base::Error& err, RetriableRequestPs& req,
                                        const RetryClassifier& classifier) {
  // A timeout that ends a run of refused connections says why they failed.
  req.NoteAttemptError(err);
  // A change none of whose attempts was written cannot have happened: its
  // deadline is unambiguous as a read's is.
  base::Error translated = MapRpcErrorToHdsdkError(err, req.Idempotent() || !req.MayHaveBeenSent());
  if (base::Is(translated, ErrTimeout)) return MakeTimeout(translated, req, start);
  const std::optional<RetryReason> reason = classifier ? classifier(translated) : std::nullopt;
  if (!reason) return translated;
  // UNAVAILABLE is also what a connection lost after the request was
  // written gives: a request with effects goes out again only when this
  // attempt cannot have reached the server, else a resend could apply it
  // twice or report its own success as a failure. A server's own refusal
  // (a locked document) says it was not applied and is retried.
  if (!req.Idempotent() && base::Is(translated, ErrServiceNotAvailable) && !RpcCallNeverSent(err)) {
    return MakeAmbiguous(translated);
  }
  const hdcore::RetryDecision decision = RetryOrchMaybeRetry(req, *reason);
  if (!decision.retry) return translated;
  const auto wait = decision.retry_time - std::chrono::steady_clock::now();
  if (!ctx.WaitFor(std::max(wait, std::chrono::steady_clock::duration::zero()))) {
    return base::Error();
  }
  if (base::Is(ctx.Err(), base::kDeadlineExceeded)) {
    // Unambiguous only when nothing with effects can have been applied.
    const bool unknown = !req.Idempotent() && req.MayHaveBeenSent();
    return MakeTimeout(unknown ? ErrAmbiguousTimeout : ErrUnambiguousTimeout, req, start);
  }
  GenericError g;
  g.InnerError = ErrRequestCanceled;
  return base::Make<GenericError>(std::move(g));
}

}  // namespace hdsdk
