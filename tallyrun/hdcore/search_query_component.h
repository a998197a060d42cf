#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/result.h"
#include "hdcore/config_manager.h"
#include "hdcore/http_component.h"
#include "hdcore/kv_mux_state.h"
#include "hdcore/route_config_watcher.h"
#include "hdcore/row_streamer.h"
#include "hdcore/service_exec.h"
#include "hdcore/task_group.h"
#include "hdcore/tracer_component.h"

namespace hdcore {

enum class SearchCapability : uint32_t { ScopedSearchIndex = 0, VectorSearch = 1 };

struct SearchQueryOptions {
  std::string BucketName;  // with ScopeName: a scoped index
  std::string ScopeName;
  std::string IndexName;
  std::string Payload;  // a JSON object
  std::shared_ptr<const hdcore::RetryStrategy> RetryStrategy;
  HTTPTimePoint Deadline{};  // the zero time: none
  std::string User;
  RequestSpanContext TraceContext;
};

using SearchRowReader = ServiceRowReader;

using SearchQueryCallback = std::function<void(std::shared_ptr<SearchRowReader>, base::Error)>;

// The search service's side of an agent: runs search requests, retrying
// the service's "too many requests" unless a quota caused it, and follows
// the cluster's search capabilities from each route configuration.
class SearchQueryComponent : public RouteConfigWatcher,
                             public std::enable_shared_from_this<SearchQueryComponent> {
 public:
  // Registers the component with `cfg_mgr`, which must outlive it or drop
  // it first.
  static std::shared_ptr<SearchQueryComponent> New(ConfigManager* cfg_mgr,
                                                   std::shared_ptr<HTTPComponentInterface> http,
                                                   std::shared_ptr<TracerComponent> tracer);

  void OnNewRouteConfig(const RouteConfig& cfg) override;
  // Unknown until the first configuration; a capability never set reads as
  // unsupported.
  CapabilityStatus capabilityStatus(SearchCapability cap) const;

  // Refuses at once (no callback) a payload that is not a JSON object, a
  // "ctl" member that is not one, and a scoped or vector request the
  // cluster cannot serve; otherwise the callback runs once, from the
  // request's own task.
  base::Result<std::shared_ptr<PendingOp>> SearchQuery(const SearchQueryOptions& opts,
                                                       SearchQueryCallback cb);

  struct Payload;

 private:
  SearchQueryComponent(std::shared_ptr<HTTPComponentInterface> http,
                       std::shared_ptr<TracerComponent> tracer);

  base::Result<std::shared_ptr<SearchRowReader>> Execute(
      const std::shared_ptr<HttpRequest>& req, Payload& payload,
      std::chrono::steady_clock::time_point start);

  std::shared_ptr<HTTPComponentInterface> http_;
  std::shared_ptr<TracerComponent> tracer_;
  mutable std::shared_mutex caps_lock_;  // guards caps_
  std::map<SearchCapability, CapabilityStatus> caps_;
  TaskGroup tasks_;  // last: the tasks use everything above
};

}  // namespace hdcore
