#pragma once

// The HTTP transport of the tools: pooled connections with the time limits of
// HTTPTimeouts, cancellation through a context, and transport failures as
// error records that IsTemporaryError understands.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net_error.h"
#include "base/result.h"
#include "toolkit/http_timeouts.h"
#include "toolkit/tls.h"

namespace toolkit {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string Method = "GET";
  std::string URL;
  HTTPHeaders Header;
  std::string Body;
  // Whether the transport may send the request again by itself when a pooled
  // connection turns out dead. Always true for GET, HEAD, OPTIONS and TRACE;
  // other requests go out on a fresh connection unless this is set.
  bool Replayable = false;
};

struct HTTPResponse {
  int StatusCode = 0;
  HTTPHeaders Header;
  // As announced by Content-Length; -1 when unknown.
  int64_t ContentLength = -1;
  std::string Body;
  // Set when the body could not be read whole; holds base::kUnexpectedEOF
  // when the peer closed before the announced end.
  base::Error BodyError;

  // The first value of a header, by case-insensitive name; "" when absent.
  std::string Get(std::string_view name) const;
};

class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  // One exchange. `timeout` limits all of it, the body included; 0 means no
  // limit beyond the transport's own.
  virtual base::Result<HTTPResponse> RoundTrip(const base::Context& ctx, const HTTPRequest& req,
                                               std::chrono::nanoseconds timeout) const = 0;
};

// Absent limits: dial 30s, keep-alive 30s, idle connections 90s, 100-continue
// 5s, response headers 10s, TLS handshake 10s. At most 100 idle connections,
// HTTP/2 over TLS when the server offers it, no proxy. No TLS configuration
// means the system's roots and the library's defaults.
std::shared_ptr<HTTPTransport> NewHTTPTransport(const tls::Config* tls,
                                                const HTTPTimeouts& timeouts);

// The network failure records every HTTP client shares.
using base::DNSError;
using base::OpError;
using base::TemporaryError;

// A network address family the transport does not know.
class UnknownNetworkError : public base::ErrorInfo {
 public:
  explicit UnknownNetworkError(std::string network) : Network(std::move(network)) {}
  std::string Message() const override { return "unknown network " + Network; }
  std::string Network;
};

// The exchange's own time limit passed.
class ClientTimeoutError : public base::ErrorInfo, public TemporaryError {
 public:
  std::string Message() const override {
    return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  }
  bool Temporary() const override { return true; }
};

// "x509: certificate signed by unknown authority".
extern const base::Error kUnknownAuthority;

// Whether a transport failure is worth trying again: end of stream, name
// look-ups, unknown networks, failed dials, errors that call themselves
// temporary, and the texts of resets, timeouts and closed connections.
bool IsTemporaryError(const base::Error& err);

}  // namespace toolkit
