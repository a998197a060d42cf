#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "hdcore/http_body.h"
#include "hdcore/http_request.h"
#include "hdcore/row_streamer.h"
#include "hdcore/tracer_component.h"

// Steps the query, analytics, search and views components share around one
// execution of their request.
namespace hdcore {

// What is left of `body`; a read failure ends it and goes to `*err`.
std::string ReadRest(ReadCloser& body, base::Error* err);

// An error answer's whole body, closed afterwards; `*err` as for ReadRest.
std::string ReadErrorBody(HTTPResponse& resp, base::Error* err);

// The rows of a successful answer, or the failure to open them with the
// rest of the body (a read failure of that rest is only logged).
struct OpenedRows {
  std::unique_ptr<QueryStreamer> streamer;
  base::Error err;
  std::string rest;
};
OpenedRows OpenRows(HTTPResponse& resp, const char* rows_attrib);

enum class RetryWait { kRetry, kDeadline, kCanceled };

// Waits for the retry time or the deadline, whichever comes first; a request
// without a deadline reaches it at once.
RetryWait WaitForRetry(const HttpRequest& req, std::chrono::steady_clock::time_point retry_time);

// The rows of a search or views answer as they arrive, then its metadata.
class ServiceRowReader {
 public:
  explicit ServiceRowReader(std::unique_ptr<QueryStreamer> streamer)
      : streamer_(std::move(streamer)) {}
  std::optional<std::string> NextRow() { return streamer_->NextRow(); }
  base::Error Err() const { return streamer_->Err(); }
  base::Result<std::string> MetaData() const { return streamer_->MetaData(); }
  base::Error Close() { return streamer_->Close(); }

 private:
  std::unique_ptr<QueryStreamer> streamer_;
};

// Ends a request's operation and hands its outcome to the callback; a
// failed request's context is cancelled first.
template <typename Reader, typename Callback>
void Deliver(HttpRequest& req, OpTelemetryHandler& handler,
             base::Result<std::shared_ptr<Reader>> reader, Callback& cb) {
  if (!reader.ok()) {
    req.Cancel();
    handler.Finish();
    cb(nullptr, reader.error());
    return;
  }
  handler.Finish();
  cb(std::move(*reader), base::Error());
}

}  // namespace hdcore
