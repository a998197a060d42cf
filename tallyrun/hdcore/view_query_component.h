#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "hdcore/http_component.h"
#include "hdcore/row_streamer.h"
#include "hdcore/service_exec.h"
#include "hdcore/task_group.h"
#include "hdcore/tracer_component.h"

namespace hdcore {

struct ViewQueryOptions {
  std::string DesignDocumentName;
  std::string ViewType;  // "_view"
  std::string ViewName;
  std::map<std::string, std::vector<std::string>> Options;  // URL query values
  std::shared_ptr<const hdcore::RetryStrategy> RetryStrategy;
  HTTPTimePoint Deadline{};  // the zero time: none
  std::string User;
  RequestSpanContext TraceContext;
};

using ViewQueryRowReader = ServiceRowReader;

using ViewQueryCallback = std::function<void(std::shared_ptr<ViewQueryRowReader>, base::Error)>;

// "/_design/<ddoc>/<type>/<view>?<options>": each name escaped as one path
// segment, the options' keys in ascending order.
std::string ViewQueryPath(const ViewQueryOptions& opts);

// Runs view queries in one attempt; retries and deadlines are the HTTP
// component's.
class ViewQueryComponent : public std::enable_shared_from_this<ViewQueryComponent> {
 public:
  static std::shared_ptr<ViewQueryComponent> New(std::shared_ptr<HTTPComponentInterface> http,
                                                 std::shared_ptr<TracerComponent> tracer);

  // Never refuses: the callback runs once, from the request's own task.
  std::shared_ptr<PendingOp> ViewQuery(const ViewQueryOptions& opts, ViewQueryCallback cb);

 private:
  ViewQueryComponent(std::shared_ptr<HTTPComponentInterface> http,
                     std::shared_ptr<TracerComponent> tracer)
      : http_(std::move(http)), tracer_(std::move(tracer)) {}

  base::Result<std::shared_ptr<ViewQueryRowReader>> Execute(const std::shared_ptr<HttpRequest>& req,
                                                            const std::string& ddoc,
                                                            const std::string& view);

  std::shared_ptr<HTTPComponentInterface> http_;
  std::shared_ptr<TracerComponent> tracer_;
  TaskGroup tasks_;  // last: the tasks use everything above
};

}  // namespace hdcore
