#include "hdsdk/wait_until_ready.h"

#include <algorithm>

#include "base/deadline.h"
#include "hdsdk/async_op.h"
#include "hdsdk/bucket.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/error_records.h"
#include "hdsdk/error_translation.h"
#include "hdsdk/op_control.h"
#include "hdsdk/retriable_request.h"

namespace hdsdk {

base::Error WaitUntilReadyProviderCore::WaitUntilReady(
    std::chrono::steady_clock::time_point deadline, const WaitUntilReadyOptions& opts) {
  hdcore::WaitUntilReadyOptions core;
  core.DesiredState =
      opts.DesiredState == ClusterState::Unset ? ClusterState::Online : opts.DesiredState;
  core.ServiceTypes = opts.ServiceTypes;
  core.RetryStrategy = opts.RetryStrategy
                           ? std::make_shared<CoreRetryStrategyWrapper>(opts.RetryStrategy)
                           : retryStrategyWrapper_;
  AsyncOpManager waiter(opts.Context.value_or(base::Context::Background()));
  // The callback may outlive this call only until the waiter returns, which
  // waits for it; the shared slot keeps its outcome alive either way.
  auto outcome = std::make_shared<base::Error>();
  auto signal = waiter.signal();
  auto op =
      provider_(deadline, std::move(core),
                [outcome, signal](const hdcore::WaitUntilReadyResult*, const base::Error& err) {
                  if (err) *outcome = MaybeEnhanceCoreErr(err);
                  signal->TrySend(true);
                });
  if (base::Error err = waiter.Wait(op)) return MaybeEnhanceCoreErr(err);
  if (!*outcome || !lastConnectionFailure_) return *outcome;
  return WithLastConnectionFailure(*outcome, lastConnectionFailure_());
}

namespace {

ClusterState StateOf(hdcorerpc::ConnState s) {
  switch (s) {
    case hdcorerpc::ConnState::kNoneUp:
      return ClusterState::Offline;
    case hdcorerpc::ConnState::kSomeUp:
      return ClusterState::Degraded;
    case hdcorerpc::ConnState::kAllUp:
      return ClusterState::Online;
  }
  return ClusterState::Unset;
}

}  // namespace

base::Error WaitUntilReadyProviderPs::WaitUntilReady(std::chrono::steady_clock::time_point deadline,
                                                     const WaitUntilReadyOptions& opts) {
  if (opts.DesiredState == ClusterState::Offline) {
    return MakeInvalidArgumentsError("cannot use offline as a desired state");
  }
  const auto start = std::chrono::steady_clock::now();
  const ClusterState desired =
      opts.DesiredState == ClusterState::Unset ? ClusterState::Online : opts.DesiredState;
  // The retry record of the wait: idempotent, identified as "WaitUntilReady".
  RetriableRequestPs req("WaitUntilReady", true, nullptr, "WaitUntilReady",
                         opts.RetryStrategy ? opts.RetryStrategy : defaultRetryStrategy_);
  auto [ctx, release] =
      base::WithDeadline(opts.Context.value_or(base::Context::Background()), deadline);
  for (;;) {
    if (StateOf(client_->ConnectionState()) == desired) {
      release();
      return base::Error();
    }
    const hdcore::RetryDecision decision = RetryOrchMaybeRetry(req, NotReadyRetryReason);
    if (!decision.retry) {
      release();
      return ErrRequestCanceled;
    }
    const auto wait = std::max(decision.retry_time - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    if (!ctx.WaitFor(wait)) continue;
    const bool timed_out = ctx.Err() == base::kDeadlineExceeded;
    release();
    if (!timed_out) return ErrRequestCanceled;
    TimeoutError t;
    t.InnerError = ErrUnambiguousTimeout;
    t.TimeObserved = std::chrono::steady_clock::now() - start;
    t.RetryReasons = req.RetryReasons();
    t.RetryAttempts = req.RetryAttempts();
    return base::Make<TimeoutError>(std::move(t));
  }
}

namespace {

base::Error ControlledWait(
    ConnectionManager* mgr,
    std::function<base::Result<std::shared_ptr<WaitUntilReadyProvider>>()> get,
    std::chrono::nanoseconds timeout, const WaitUntilReadyOptions* opts) {
  ProviderController<std::shared_ptr<WaitUntilReadyProvider>> ctl;
  ctl.get = std::move(get);
  ctl.opController = mgr;
  const WaitUntilReadyOptions o = opts ? *opts : WaitUntilReadyOptions{};
  const auto deadline = base::DeadlineAfter(timeout);
  return AutoOpControlErrorOnly(ctl, "", [&](std::shared_ptr<WaitUntilReadyProvider>& p) {
    return p->WaitUntilReady(deadline, o);
  });
}

}  // namespace

base::Error Cluster::WaitUntilReady(std::chrono::nanoseconds timeout,
                                    const WaitUntilReadyOptions* opts) const {
  ConnectionManager* mgr = mgr_.get();
  return ControlledWait(
      mgr, [mgr] { return mgr->getWaitUntilReadyProvider(""); }, timeout, opts);
}

base::Error Bucket::WaitUntilReady(std::chrono::nanoseconds timeout,
                                   const WaitUntilReadyOptions* opts) const {
  if (bootstrap_error_) return bootstrap_error_;
  ConnectionManager* mgr = mgr_.get();
  const std::string name = name_;
  return ControlledWait(
      mgr, [mgr, name] { return mgr->getWaitUntilReadyProvider(name); }, timeout, opts);
}

}  // namespace hdsdk
