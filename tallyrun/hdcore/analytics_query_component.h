#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hdcore/error_records.h"
#include "hdcore/http_component.h"
#include "hdcore/row_streamer.h"
#include "hdcore/task_group.h"
#include "hdcore/tracer_component.h"

namespace hdcore {

struct AnalyticsQueryOptions {
  std::string Payload;  // a JSON object
  int Priority = 0;     // sent as "Analytics-Priority", 0 included
  std::shared_ptr<const hdcore::RetryStrategy> RetryStrategy;
  HTTPTimePoint Deadline{};  // the zero time: none
  std::string User;
  RequestSpanContext TraceContext;
};

// The rows of one analytics answer as they arrive, then its metadata. Used
// by one task at a time.
class AnalyticsRowReader {
 public:
  AnalyticsRowReader(std::unique_ptr<QueryStreamer> streamer, std::string statement,
                     int status_code)
      : streamer_(std::move(streamer)),
        statement_(std::move(statement)),
        status_code_(status_code) {}

  std::optional<std::string> NextRow() { return streamer_->NextRow(); }
  // The stream's failure, or the one the metadata's "errors" report (as an
  // AnalyticsError); needs the rows read to the end.
  base::Error Err() const;
  base::Result<std::string> MetaData() const { return streamer_->MetaData(); }
  base::Error Close() { return streamer_->Close(); }

 private:
  std::unique_ptr<QueryStreamer> streamer_;
  std::string statement_;
  int status_code_;
};

using AnalyticsQueryCallback =
    std::function<void(std::shared_ptr<AnalyticsRowReader>, base::Error)>;

// What an analytics error body says.
struct ParsedAnalyticsError {
  std::string ErrorText;  // the raw "errors" member when no value was chosen
  std::vector<AnalyticsErrorDesc> Errors;
  base::Error Err;  // the core's value for the first code, or none
};
// Never fails: unreadable input gives nothing.
ParsedAnalyticsError ParseAnalyticsError(std::string_view body);

// Runs analytics requests, retrying the service's temporary failures.
class AnalyticsQueryComponent : public std::enable_shared_from_this<AnalyticsQueryComponent> {
 public:
  static std::shared_ptr<AnalyticsQueryComponent> New(std::shared_ptr<HTTPComponentInterface> http,
                                                      std::shared_ptr<TracerComponent> tracer);

  // Refuses at once (no callback) a payload that is not a JSON object;
  // otherwise the callback runs once, from the request's own task.
  base::Result<std::shared_ptr<PendingOp>> AnalyticsQuery(const AnalyticsQueryOptions& opts,
                                                          AnalyticsQueryCallback cb);

  struct Payload;

 private:
  AnalyticsQueryComponent(std::shared_ptr<HTTPComponentInterface> http,
                          std::shared_ptr<TracerComponent> tracer)
      : http_(std::move(http)), tracer_(std::move(tracer)) {}

  base::Result<std::shared_ptr<AnalyticsRowReader>> Execute(
      const std::shared_ptr<HttpRequest>& req, Payload& payload, const std::string& statement,
      std::chrono::steady_clock::time_point start);

  std::shared_ptr<HTTPComponentInterface> http_;
  std::shared_ptr<TracerComponent> tracer_;
  TaskGroup tasks_;  // last: the tasks use everything above
};

}  // namespace hdcore
