#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "hdcore/dql_query_cache.h"
#include "hdcore/dql_row_reader.h"
#include "hdcore/http_component.h"
#include "hdcore/route_config_watcher.h"
#include "hdcore/task_group.h"
#include "hdcore/tracer_component.h"

namespace hdcore {

struct DQLQueryOptions {
  std::string Payload;  // a JSON object
  std::shared_ptr<const hdcore::RetryStrategy> RetryStrategy;
  HTTPTimePoint Deadline{};  // the zero time: none
  std::string User;
  std::string Endpoint;
  RequestSpanContext TraceContext;
};

using DQLQueryCallback = std::function<void(std::shared_ptr<DQLRowReader>, base::Error)>;

// Runs SQL++ requests against the query service: plain queries, with their
// own retries of retryable query errors, and prepared ones with a plan cache.
class DQLQueryComponent : public RouteConfigWatcher,
                          public std::enable_shared_from_this<DQLQueryComponent> {
 public:
  static std::shared_ptr<DQLQueryComponent> New(
      std::shared_ptr<HTTPComponentInterface> http, std::shared_ptr<TracerComponent> tracer,
      size_t plan_cache_capacity = DQLQueryCache::kDefaultCapacity);

  void OnNewRouteConfig(const RouteConfig& cfg) override;

  // Refuses at once (no callback) a payload that is not a JSON object and
  // "use_replica" towards a cluster without it; otherwise the callback runs
  // once, from the query's own task.
  base::Result<std::shared_ptr<PendingOp>> DQLQuery(const DQLQueryOptions& opts,
                                                    DQLQueryCallback cb);
  // Never refuses: every failure reaches the callback.
  std::shared_ptr<PendingOp> PreparedDQLQuery(const DQLQueryOptions& opts, DQLQueryCallback cb);

  const DQLQueryCache& plan_cache() const { return cache_; }

  struct Payload;

 private:
  DQLQueryComponent(std::shared_ptr<HTTPComponentInterface> http,
                    std::shared_ptr<TracerComponent> tracer, size_t plan_cache_capacity);

  base::Result<std::shared_ptr<DQLRowReader>> Execute(const std::shared_ptr<HttpRequest>& req,
                                                      Payload& payload,
                                                      const std::string& statement,
                                                      std::chrono::steady_clock::time_point start);
  base::Result<std::shared_ptr<DQLRowReader>> ExecutePrepared(const base::Context& ctx,
                                                              const base::CancelFunc& cancel,
                                                              const RequestSpanContext& root,
                                                              const DQLQueryOptions& opts);
  base::Result<std::shared_ptr<DQLRowReader>> ExecuteEnhPrepared(
      const std::shared_ptr<HttpRequest>& req, Payload& payload, const std::string& statement,
      const std::string& query_context, std::chrono::steady_clock::time_point start);
  base::Result<std::shared_ptr<DQLRowReader>> ExecuteOldPrepared(
      const std::shared_ptr<HttpRequest>& req, Payload& payload, const std::string& statement,
      const std::string& query_context, std::chrono::steady_clock::time_point start);
  base::Error MaybeEvictAndRetry(HttpRequest& req, base::Error err,
                                 std::chrono::steady_clock::time_point start,
                                 const std::string& statement, const std::string& query_context);

  std::shared_ptr<HTTPComponentInterface> http_;
  std::shared_ptr<TracerComponent> tracer_;
  DQLQueryCache cache_;
  std::atomic<uint32_t> enhanced_prepared_supported_{0};
  std::atomic<uint32_t> use_replica_supported_{0};
  // Each query's task holds the component, so the last one to end may be
  // the one that destroys it.
  TaskGroup tasks_;
};

}  // namespace hdcore
