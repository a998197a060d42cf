#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "hdcore/http_body.h"
#include "hdcore/http_request.h"
#include "hdsdk/request_tracer.h"
#include "hdsdk/retry.h"

// A management request of the SDK, its answer, and the errors built from
// them.
namespace hdsdk {

struct MgmtRequest {
  hdcore::ServiceType Service = hdcore::ServiceType::MgmtService;
  std::string Method;
  std::string Path;
  std::string Body;
  std::map<std::string, std::string> Headers;
  std::string ContentType;
  bool IsIdempotent = false;
  std::string UniqueID;
  std::string Endpoint;                                       // one node to use; empty for any
  std::chrono::nanoseconds Timeout{0};                        // zero: the management timeout
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;  // null: the default
  RequestSpanContext parentSpanCtx;
};

struct MgmtResponse {
  std::string Endpoint;
  uint32_t StatusCode = 0;
  std::shared_ptr<hdcore::ReadCloser> Body;  // open; the caller closes it
};

// What is left of `body`, or the first read failure.
base::Result<std::string> ReadAll(hdcore::ReadCloser& body);

// An HTTPError for a management request; `req` and `resp` may be null. A
// missing error becomes "unknown error", with an error-level log.
base::Error MakeGenericMgmtError(base::Error err, const MgmtRequest* req, const MgmtResponse* resp,
                                 std::string error_text);

// The error of a response with an unexpected status: `message`, with the
// whole response body as the error text (empty when it cannot be read). The
// body stays open.
base::Error MakeMgmtBadStatusError(const std::string& message, const MgmtRequest* req,
                                   const MgmtResponse* resp);
// The same with `err` as the inner error.
base::Error MakeMgmtStatusError(base::Error err, const MgmtRequest* req, const MgmtResponse* resp);

}  // namespace hdsdk
