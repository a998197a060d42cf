#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "hdcore/agent.h"
#include "hdcore/agent_group.h"
#include "hdcore/analytics_query_component.h"
#include "hdcore/dql_query_component.h"
#include "hdcore/http_request.h"
#include "hdcore/search_query_component.h"
#include "hdcore/view_query_component.h"
#include "hdsdk/mgmt_errors.h"
#include "hdsdk/retry.h"

// Blocking forms of the core's asynchronous operations, and the management
// request provider.
namespace hdsdk {

// A streaming row source of the query service (the core's reader, or a
// test's).
class QueryRowReader {
 public:
  virtual ~QueryRowReader() = default;
  virtual base::Error Close() = 0;
  virtual std::string Endpoint() const = 0;
  virtual base::Error Err() = 0;
  virtual base::Result<std::string> MetaData() = 0;
  // Null once no row is left; a zero-length row is a row.
  virtual std::optional<std::string> NextRow() = 0;
  // The next row, or null once no row is left. The row stays as it is until
  // the call after next, so that a result can hold one row while it reads
  // the following one. A reader that keeps its rows in the messages it
  // received hands them out without a copy; this one keeps the last two of
  // NextRow.
  virtual const std::string* NextRowView();
  virtual base::Result<std::string> PreparedName() = 0;

 private:
  std::string kept_[2];  // NextRow's last two rows
  bool flip_ = false;
};

// What the query provider needs of the core: both calls block until the core
// has answered.
class QueryProviderCoreProvider {
 public:
  virtual ~QueryProviderCoreProvider() = default;
  virtual base::Result<std::shared_ptr<hdcore::DQLRowReader>> DQLQuery(
      const base::Context& ctx, const hdcore::DQLQueryOptions& opts) = 0;
  virtual base::Result<std::shared_ptr<hdcore::DQLRowReader>> PreparedDQLQuery(
      const base::Context& ctx, const hdcore::DQLQueryOptions& opts) = 0;
};

// Over the agent group, which must outlive it.
class QueryProviderWrapper : public QueryProviderCoreProvider {
 public:
  explicit QueryProviderWrapper(hdcore::AgentGroup* group) : group_(group) {}
  base::Result<std::shared_ptr<hdcore::DQLRowReader>> DQLQuery(
      const base::Context& ctx, const hdcore::DQLQueryOptions& opts) override;
  base::Result<std::shared_ptr<hdcore::DQLRowReader>> PreparedDQLQuery(
      const base::Context& ctx, const hdcore::DQLQueryOptions& opts) override;

 private:
  hdcore::AgentGroup* group_;
};

// What the analytics, search and view providers need of the core; each
// call blocks until the core has answered.
class AnalyticsProviderCoreProvider {
 public:
  virtual ~AnalyticsProviderCoreProvider() = default;
  virtual base::Result<std::shared_ptr<hdcore::AnalyticsRowReader>> AnalyticsQuery(
      const base::Context& ctx, const hdcore::AnalyticsQueryOptions& opts) = 0;
};

class SearchProviderCoreProvider {
 public:
  virtual ~SearchProviderCoreProvider() = default;
  virtual base::Result<std::shared_ptr<hdcore::SearchRowReader>> SearchQuery(
      const base::Context& ctx, const hdcore::SearchQueryOptions& opts) = 0;
};

class ViewProviderCoreProvider {
 public:
  virtual ~ViewProviderCoreProvider() = default;
  virtual base::Result<std::shared_ptr<hdcore::ViewQueryRowReader>> ViewQuery(
      const base::Context& ctx, const hdcore::ViewQueryOptions& opts) = 0;
};

// Over the agent group, which must outlive it.
class AnalyticsProviderWrapper : public AnalyticsProviderCoreProvider {
 public:
  explicit AnalyticsProviderWrapper(hdcore::AgentGroup* group) : group_(group) {}
  base::Result<std::shared_ptr<hdcore::AnalyticsRowReader>> AnalyticsQuery(
      const base::Context& ctx, const hdcore::AnalyticsQueryOptions& opts) override;

 private:
  hdcore::AgentGroup* group_;
};

// Over the agent group, which must outlive it.
class SearchProviderWrapper : public SearchProviderCoreProvider {
 public:
  explicit SearchProviderWrapper(hdcore::AgentGroup* group) : group_(group) {}
  base::Result<std::shared_ptr<hdcore::SearchRowReader>> SearchQuery(
      const base::Context& ctx, const hdcore::SearchQueryOptions& opts) override;

 private:
  hdcore::AgentGroup* group_;
};

// Over one bucket's agent.
class ViewProviderWrapper : public ViewProviderCoreProvider {
 public:
  explicit ViewProviderWrapper(std::shared_ptr<hdcore::Agent> agent) : agent_(std::move(agent)) {}
  base::Result<std::shared_ptr<hdcore::ViewQueryRowReader>> ViewQuery(
      const base::Context& ctx, const hdcore::ViewQueryOptions& opts) override;

 private:
  std::shared_ptr<hdcore::Agent> agent_;
};

class HTTPProvider {
 public:
  virtual ~HTTPProvider() = default;
  virtual base::Result<hdcore::HTTPResponse> DoHTTPRequest(const base::Context& ctx,
                                                           const hdcore::HTTPRequest& req) = 0;
};

// Over the agent group (cluster-level calls) or one bucket's agent; the one
// given must outlive it.
class HTTPProviderWrapper : public HTTPProvider {
 public:
  explicit HTTPProviderWrapper(hdcore::AgentGroup* group) : group_(group) {}
  explicit HTTPProviderWrapper(std::shared_ptr<hdcore::Agent> agent) : agent_(std::move(agent)) {}
  base::Result<hdcore::HTTPResponse> DoHTTPRequest(const base::Context& ctx,
                                                   const hdcore::HTTPRequest& req) override;

 private:
  hdcore::AgentGroup* group_ = nullptr;
  std::shared_ptr<hdcore::Agent> agent_;
};

class MgmtProvider {
 public:
  virtual ~MgmtProvider() = default;
  virtual base::Result<MgmtResponse> executeMgmtRequest(const base::Context& ctx,
                                                        const MgmtRequest& req) = 0;
};

class MgmtProviderCore : public MgmtProvider {
 public:
  MgmtProviderCore(std::shared_ptr<HTTPProvider> provider, std::chrono::nanoseconds mgmt_timeout,
                   std::shared_ptr<const hdcore::RetryStrategy> retry_strategy_wrapper)
      : provider_(std::move(provider)),
        mgmt_timeout_(mgmt_timeout),
        retry_strategy_wrapper_(std::move(retry_strategy_wrapper)) {}

  // A failure is an HTTPError; a failing status is not (the caller reads it).
  base::Result<MgmtResponse> executeMgmtRequest(const base::Context& ctx,
                                                const MgmtRequest& req) override;

 private:
  std::shared_ptr<HTTPProvider> provider_;
  std::chrono::nanoseconds mgmt_timeout_;
  std::shared_ptr<const hdcore::RetryStrategy> retry_strategy_wrapper_;
};

// Closes the stream; a failure is only logged.
// How a failure to close a response body is logged (at debug level).
enum class BodyCloseLog {
  kColon,          // "Failed to close socket: <error>"
  kParenthesised,  // "Failed to close socket (<error>)"
};
void EnsureBodyClosed(const std::shared_ptr<hdcore::ReadCloser>& body,
                      BodyCloseLog log = BodyCloseLog::kColon);

// For status 429: ErrRateLimitedFailure when the body speaks of exceeded
// limits, ErrQuotaLimitedFailure for the collection quota; otherwise none.
base::Error CheckForRateLimitError(uint32_t status_code, std::string_view body);

}  // namespace hdsdk
