#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "hdcorerpc/call_telemetry.h"
#include "hdsdk/logging.h"
#include "hdsdk/ps_op_manager.h"
#include "hdsdk/request_tracer.h"
#include "hdsdk/retriable_request.h"

// The wrappers every operation over the gRPC transport sends its request
// through: a retry record per call, a retry loop that turns transport
// failures into SDK errors and retries what the operation's rules allow,
// and a deadline over the whole loop. Generic over the request and the
// response (a message, or a stream for streaming calls); no gRPC headers.
namespace hdsdk {

// One attempt: sends `req` under `ctx` and returns the response or the
// transport's error. Called again, with the same request, for each retry.
template <typename Req, typename Resp>
using PsCallFn = std::function<base::Result<Resp>(const base::Context& ctx, const Req& req)>;

// For streaming calls: reads the first message into the caller's keeping and
// returns the read's error, so a failure reported there is retried too.
template <typename Resp>
using PsPeekFn = std::function<base::Error(Resp& response)>;

// The loop: one attempt per pass until a response, or until the error step
// (HandleRetriableRequestError) ends it. Blocks through back-off waits.
// REQUIRES: `ctx` ends (a deadline, or a watcher that cancels it).
template <typename Req, typename Resp>
base::Result<Resp> HandleRetriableRequest(const base::Context& ctx,
                                          std::chrono::steady_clock::time_point start,
                                          const Req& req, RetriableRequestPs& record,
                                          const PsCallFn<Req, Resp>& call,
                                          const RetryClassifier& reason_for,
                                          const PsPeekFn<Resp>& peek) {
  std::shared_ptr<hdcorerpc::CallSpan> otel_span;
  if (auto* aware = dynamic_cast<OtelAwareRequestSpan*>(record.ParentSpan().get())) {
    otel_span = aware->Wrapped();
  }
  for (;;) {
    LogExf(LogTrace, 1, "Writing request ID={}, OP={}", record.Identifier(), record.Operation());
    base::Result<Resp> resp = [&] {
      // The attempt's calls start on this thread and take this span as
      // their parent.
      hdcorerpc::CurrentCallSpanScope scope(otel_span);
      return call(ctx, req);
    }();
    LogExf(LogTrace, 1, "Handling response ID={}, OP={}", record.Identifier(), record.Operation());
    base::Error err = resp.ok() ? (peek ? peek(resp.value()) : base::Error()) : resp.error();
    if (!err) return resp;
    // A failed stream is dropped; the next attempt opens a new one.
    if (base::Error final_err = HandleRetriableRequestError(ctx, start, err, record, reason_for)) {
      return final_err;
    }
  }
}

// Runs the loop under `ctx` with a new retry record handed to `mgr`. When
// `ctx` has no deadline, the loop runs under one at the manager's creation
// plus its timeout: the loop itself has no attempt limit. `peek` may be
// empty.
// The loop under `ctx` as it is, with a new retry record handed to `mgr`.
// For streams that must outlive the operation's deadline.
// REQUIRES: `ctx` ends, or is cancelled by a watcher of the caller's.
template <typename Req, typename Resp>
base::Result<Resp> WrapPSOpCtxWithPeekUnbounded(const base::Context& ctx, PsOpManager& mgr,
                                                const Req& req,
                                                std::shared_ptr<RequestSpan> parent_span,
                                                const PsCallFn<Req, Resp>& call,
                                                const PsPeekFn<Resp>& peek) {
  auto record =
      std::make_shared<RetriableRequestPs>(mgr.OpName(), mgr.IsIdempotent(), std::move(parent_span),
                                           mgr.OperationID(), mgr.RetryStrategy());
  mgr.SetRetryRequest(record);
  const RetryClassifier reason_for = [&mgr](const base::Error& err) {
    return mgr.RetryReasonFor(err);
  };
  return HandleRetriableRequest(ctx, mgr.CreatedAt(), req, *record, call, reason_for, peek);
}

template <typename Req, typename Resp>
base::Result<Resp> WrapPSOpCtxWithPeek(const base::Context& ctx, PsOpManager& mgr, const Req& req,
                                       std::shared_ptr<RequestSpan> parent_span,
                                       const PsCallFn<Req, Resp>& call,
                                       const PsPeekFn<Resp>& peek) {
  if (ctx.Deadline()) {
    return WrapPSOpCtxWithPeekUnbounded(ctx, mgr, req, std::move(parent_span), call, peek);
  }
  if (mgr.Timeout().count() <= 0) return base::New("op manager had no timeout specified");
  // A stream read after the return still runs under this context, so it is
  // left to end at its deadline, not released here.
  auto bounded = base::WithDeadline(ctx, mgr.CreatedAt() + mgr.Timeout());
  return WrapPSOpCtxWithPeekUnbounded(bounded.first, mgr, req, std::move(parent_span), call, peek);
}

// The loop under `ctx`, below the manager's span, without a peek.
template <typename Req, typename Resp>
base::Result<Resp> WrapPSOpCtx(const base::Context& ctx, PsOpManager& mgr, const Req& req,
                               const PsCallFn<Req, Resp>& call) {
  return WrapPSOpCtxWithPeek<Req, Resp>(ctx, mgr, req, mgr.TraceSpan(), call, nullptr);
}

// A unary call under the manager's context and timeout.
template <typename Req, typename Resp>
base::Result<Resp> WrapPSOp(PsOpManager& mgr, const Req& req, const PsCallFn<Req, Resp>& call) {
  auto [ctx, release] = base::WithTimeout(mgr.Context(), mgr.Timeout());
  base::Result<Resp> out = WrapPSOpCtx<Req, Resp>(ctx, mgr, req, call);
  release();
  return out;
}

}  // namespace hdsdk
