#include "hdcore/service_exec.h"

#include "hdcore/logging.h"

namespace hdcore {

using Clock = std::chrono::steady_clock;

std::string ReadRest(ReadCloser& body, base::Error* err) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    base::Result<size_t> n = body.Read(buf, sizeof(buf));
    if (!n.ok()) {
      *err = n.error();
      break;
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::string ReadErrorBody(HTTPResponse& resp, base::Error* err) {
  std::string body = ReadRest(*resp.Body, err);
  resp.Body->Close();
  return body;
}

OpenedRows OpenRows(HTTPResponse& resp, const char* rows_attrib) {
  OpenedRows out;
  base::Result<std::unique_ptr<QueryStreamer>> streamer =
      QueryStreamer::New(resp.Body, rows_attrib);
  if (streamer.ok()) {
    out.streamer = std::move(*streamer);
    return out;
  }
  out.err = streamer.error();
  base::Error read_err;
  out.rest = ReadRest(*resp.Body, &read_err);
  if (read_err) LogExf(LogDebug, 1, "Failed to read response body: {}", read_err.Message());
  return out;
}

namespace {

enum class RetryWait { kRetry, kDeadline, kCanceled };

// Waits for the retry time or the deadline, whichever comes first; a request
// without a deadline reaches it at once.
RetryWait WaitForRetry(const HttpRequest& req, Clock::time_point retry_time) {
  if (!req.HasDeadline() || req.Deadline < retry_time) {
    if (req.HasDeadline() && req.Context.WaitFor(req.Deadline - Clock::now())) {
      return RetryWait::kCanceled;
    }
    return RetryWait::kDeadline;
  }
  if (req.Context.WaitFor(retry_time - Clock::now())) return RetryWait::kCanceled;
  return RetryWait::kRetry;
}

}  // namespace

base::Error RetryOrEnd(HttpRequest& req, const RetryReason& reason, base::Error refused,
                       const std::function<base::Error()>& on_deadline) {
  RetryDecision d = RetryOrchMaybeRetry(req, reason);
  if (!d.retry) return refused;
  switch (WaitForRetry(req, d.retry_time)) {
    case RetryWait::kRetry:
      return base::Error();
    case RetryWait::kDeadline:
      return on_deadline();
    case RetryWait::kCanceled:
      break;
  }
  return Twin(ErrRequestCanceled);
}

}  // namespace hdcore
