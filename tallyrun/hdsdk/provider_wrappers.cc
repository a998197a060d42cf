#include "hdsdk/provider_wrappers.h"

#include <algorithm>
#include <optional>

#include "base/deadline.h"
#include "hdsdk/async_op.h"
#include "hdsdk/error_records.h"
#include "hdsdk/logging.h"

namespace hdsdk {

namespace {

using Reader = std::shared_ptr<hdcore::DQLRowReader>;

// The callback's outcome, written before the signal and read after Wait.
template <typename T>
struct Holder {
  std::optional<T> result;
  base::Error err;
};

template <typename T, typename Start>
base::Result<T> Blocking(const base::Context& ctx, Start&& start) {
  AsyncOpManager waiter(ctx);
  auto holder = std::make_shared<Holder<T>>();
  auto signal = waiter.signal();
  auto op = start([holder, signal](auto result, base::Error err) {
    if (err) {
      holder->err = std::move(err);
    } else {
      holder->result = std::move(result);
    }
    signal->TrySend(true);
  });
  if (base::Error err = waiter.Wait(op)) return err;
  if (holder->err) return holder->err;
  if (!holder->result) return base::New("core operation ended without a result");
  return std::move(*holder->result);
}

}  // namespace

base::Result<Reader> QueryProviderWrapper::DQLQuery(const base::Context& ctx,
                                                    const hdcore::DQLQueryOptions& opts) {
  return Blocking<Reader>(ctx, [&](auto cb) {
    return group_->DQLQuery(opts, [cb](Reader r, base::Error err) { cb(std::move(r), err); });
  });
}

base::Result<Reader> QueryProviderWrapper::PreparedDQLQuery(const base::Context& ctx,
                                                            const hdcore::DQLQueryOptions& opts) {
  return Blocking<Reader>(ctx, [&](auto cb) {
    return group_->PreparedDQLQuery(opts,
                                    [cb](Reader r, base::Error err) { cb(std::move(r), err); });
  });
}

base::Result<std::shared_ptr<hdcore::AnalyticsRowReader>> AnalyticsProviderWrapper::AnalyticsQuery(
    const base::Context& ctx, const hdcore::AnalyticsQueryOptions& opts) {
  using R = std::shared_ptr<hdcore::AnalyticsRowReader>;
  return Blocking<R>(ctx, [&](auto cb) {
    return group_->AnalyticsQuery(opts, [cb](R r, base::Error err) { cb(std::move(r), err); });
  });
}

base::Result<std::shared_ptr<hdcore::SearchRowReader>> SearchProviderWrapper::SearchQuery(
    const base::Context& ctx, const hdcore::SearchQueryOptions& opts) {
  using R = std::shared_ptr<hdcore::SearchRowReader>;
  return Blocking<R>(ctx, [&](auto cb) {
    return group_->SearchQuery(opts, [cb](R r, base::Error err) { cb(std::move(r), err); });
  });
}

base::Result<std::shared_ptr<hdcore::ViewQueryRowReader>> ViewProviderWrapper::ViewQuery(
    const base::Context& ctx, const hdcore::ViewQueryOptions& opts) {
  using R = std::shared_ptr<hdcore::ViewQueryRowReader>;
  return Blocking<R>(ctx, [&](auto cb) {
    return agent_->ViewQuery(opts, [cb](R r, base::Error err) { cb(std::move(r), err); });
  });
}

base::Result<hdcore::HTTPResponse> HTTPProviderWrapper::DoHTTPRequest(
    const base::Context& ctx, const hdcore::HTTPRequest& req) {
  return Blocking<hdcore::HTTPResponse>(ctx, [&](auto cb) {
    auto on_done = [cb](std::optional<hdcore::HTTPResponse> resp, base::Error err) {
      if (!err && !resp) err = base::New("HTTP request ended without a response");
      cb(resp ? std::move(*resp) : hdcore::HTTPResponse{}, err);
    };
    return group_ ? group_->DoHTTPRequest(req, on_done) : agent_->DoHTTPRequest(req, on_done);
  });
}

base::Result<MgmtResponse> MgmtProviderCore::executeMgmtRequest(const base::Context& ctx,
                                                                const MgmtRequest& req) {
  const auto timeout = req.Timeout.count() != 0 ? req.Timeout : mgmt_timeout_;
  std::shared_ptr<const hdcore::RetryStrategy> retry = retry_strategy_wrapper_;
  if (req.RetryStrategy) retry = std::make_shared<CoreRetryStrategyWrapper>(req.RetryStrategy);
  hdcore::HTTPRequest core;
  core.Service = req.Service;
  core.Method = req.Method;
  core.Path = req.Path;
  core.Body = req.Body;
  core.Headers = req.Headers;
  core.ContentType = req.ContentType;
  core.IsIdempotent = req.IsIdempotent;
  core.UniqueID = req.UniqueID;
  core.Endpoint = req.Endpoint;
  core.Deadline = base::DeadlineAfter(timeout);
  core.RetryStrategy = std::move(retry);
  core.TraceContext = req.parentSpanCtx;
  auto resp = provider_->DoHTTPRequest(ctx, core);
  if (!resp.ok()) return MakeGenericHTTPError(resp.error(), &core, nullptr);
  return MgmtResponse{resp->Endpoint, static_cast<uint32_t>(resp->StatusCode),
                      std::move(resp->Body)};
}

void EnsureBodyClosed(const std::shared_ptr<hdcore::ReadCloser>& body, BodyCloseLog log) {
  if (!body) return;
  if (base::Error err = body->Close()) {
    if (log == BodyCloseLog::kParenthesised) {
      LogExf(LogDebug, 1, "Failed to close socket ({})", err.Message());
    } else {
      LogExf(LogDebug, 1, "Failed to close socket: {}", err.Message());
    }
  }
}

base::Error CheckForRateLimitError(uint32_t status_code, std::string_view body) {
  if (status_code != 429) return base::Error();
  std::string lower(body);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("limit(s) exceeded") != std::string::npos) return ErrRateLimitedFailure;
  if (lower.find("maximum number of collections has been reached for scope") != std::string::npos) {
    return ErrQuotaLimitedFailure;
  }
  return base::Error();
}

}  // namespace hdsdk
