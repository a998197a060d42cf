#pragma once

// HTTP/1.1 on a raw connection: the request that turns a connection around,
// and the answer to it, read through a buffered reader so that the bytes that
// follow the answer stay for the next reader.

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/stream.h"
#include "hdauth/revrpc/conn.h"
#include "httpreq/httpreq.h"

namespace revrpc {

struct WireResponse {
  int StatusCode = 0;
  std::string Status;  // "401 Unauthorized"
  httpreq::HeaderMap Header;
};

// "<method> <target> HTTP/1.1", the headers in order, a blank line.
base::Error WriteRequest(base::Stream& out, std::string_view method, std::string_view target,
                         const httpreq::HeaderMap& headers);

// The status line and headers; at most 1 MiB of them.
base::Result<WireResponse> ReadResponse(BufferedReader& in);

// The body as Content-Length or chunked encoding say, else up to the end of
// the stream; a body over `limit` bytes is an error.
base::Result<std::string> ReadBody(BufferedReader& in, const WireResponse& resp, size_t limit);

}  // namespace revrpc
