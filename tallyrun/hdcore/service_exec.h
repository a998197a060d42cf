#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/http_body.h"
#include "hdcore/http_component.h"
#include "hdcore/http_request.h"
#include "hdcore/retry.h"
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

// Wraps a service's error record as the error its request ends with.
template <typename Record>
base::Error RecordError(Record rec) {
  return base::Error(std::make_shared<const Record>(std::move(rec)));
}

// Sets the request's body from `encode()`; when it throws, the result is the
// record `make()` gives, with "failed to produce payload" as its cause.
template <typename Encode, typename MakeRecord>
base::Error EncodeBody(HttpRequest& req, Encode encode, MakeRecord make) {
  try {
    req.Body = encode();
  } catch (const std::exception& e) {
    auto rec = make();
    rec.InnerError = base::Make<WrappedError>("failed to produce payload", base::New(e.what()));
    return RecordError(std::move(rec));
  }
  return base::Error();
}

// How one attempt of a request was answered.
struct ServiceAnswer {
  base::Error err;                      // set: the request ends with it
  HTTPResponse resp;                    // the answer; another status's body is left unread
  std::unique_ptr<QueryStreamer> rows;  // the rows of a 200 answer
};

// Sends one attempt of `req`. A cancelled request ends with that error as
// is, a transport failure with the record `make()` gives holding the cause.
// The rows of a 200 answer are opened under `rows_attrib`; when they do not
// open, the record also holds the rest of the body and the status code.
template <typename MakeRecord>
ServiceAnswer SendAttempt(HTTPComponentInterface& http, const std::shared_ptr<HttpRequest>& req,
                          const char* rows_attrib, MakeRecord make) {
  ServiceAnswer out;
  base::Result<HTTPResponse> resp = http.DoInternalHTTPRequest(req, false);
  if (!resp.ok()) {
    if (base::Is(resp.error(), ErrRequestCanceled)) {
      out.err = resp.error();
      return out;
    }
    auto rec = make();
    rec.InnerError = resp.error();
    out.err = RecordError(std::move(rec));
    return out;
  }
  out.resp = std::move(*resp);
  if (out.resp.StatusCode != 200) return out;
  OpenedRows rows = OpenRows(out.resp, rows_attrib);
  if (rows.err) {
    auto rec = make();
    rec.InnerError = rows.err;
    rec.ErrorText = std::move(rows.rest);
    rec.HTTPResponseCode = out.resp.StatusCode;
    out.err = RecordError(std::move(rec));
    return out;
  }
  out.rows = std::move(rows.streamer);
  return out;
}

// After a failed attempt that may be retried for `reason`: none once the
// retry time has come, to send again; otherwise the error the request ends
// with: `refused` when no retry is granted, `on_deadline()` when the
// deadline comes first, request canceled when the request is cancelled.
base::Error RetryOrEnd(HttpRequest& req, const RetryReason& reason, base::Error refused,
                       const std::function<base::Error()>& on_deadline);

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
