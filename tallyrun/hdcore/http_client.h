#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "hdcore/http_body.h"

namespace hdcore {

// Connection settings of the core's HTTP client. Counts of 0 leave the
// client's own default.
struct HTTPClientConfig {
  std::chrono::nanoseconds ConnectTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds IdleConnectionTimeout = std::chrono::seconds(1);
  int MaxIdleConns = 0;         // idle connections kept over all hosts
  int MaxIdleConnsPerHost = 0;  // see http_client.cc: bounded by MaxIdleConns
  int MaxConnsPerHost = 0;      // requests in flight to one host at a time
};

// How one TLS connection is made: the certificates to trust, the client
// certificate to present, and whether to verify the server at all.
struct TLSDialSettings {
  std::string RootCAs;  // PEM; empty trusts the system's roots
  std::string ServerName;
  bool SkipVerify = false;    // set only by the explicit skip-verify setting
  std::string ClientCertPEM;  // optional client certificate and its key
  std::string ClientKeyPEM;
};

// Decides the TLS settings for "host:port", or fails the connection.
using TLSDialer = std::function<base::Result<TLSDialSettings>(const std::string& addr)>;

using HTTPHeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientRequest {
  std::string Method = "GET";
  std::string URL;
  HTTPHeaderList Headers;
  std::string Body;  // sent chunked, with no declared length
  base::Context Context;
  // False: the request is written to the server at most once. A resend on
  // a fresh connection, after a reused one died with the request in flight,
  // could make the server act on it twice.
  bool Idempotent = false;
};

struct ClientResponse {
  int StatusCode = 0;
  int64_t ContentLength = -1;  // -1 when not announced
  HTTPHeaderList Headers;
  std::unique_ptr<ReadCloser> Body;

  std::string Header(std::string_view name) const;
};

// Matched, beside the context's error, by the error of a request cancelled
// before any of it was written: the server cannot have seen it.
extern const base::Error ErrRequestNotWritten;

// An HTTP/1.1 (HTTP/2 over TLS where offered) client with a shared
// connection pool. Do returns once the response header has arrived; the body
// streams from the connection as it is read, and cancelling the request's
// context ends a read in progress and drops the connection. Redirects are
// followed up to ten requests; "Authorization" only goes to the same scheme,
// host and port as the first request.
class HTTPClient {
 public:
  HTTPClient(HTTPClientConfig config, TLSDialer tls);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Transport failures: base::DNSError, base::OpError ("dial" for
  // connecting, also on a connect timeout), base::kUnexpectedEOF when the
  // connection ended before the full response, the context's error on
  // cancellation (also ErrRequestNotWritten when nothing was written yet);
  // each wrapped as `Post "<url>": <cause>`.
  base::Result<ClientResponse> Do(const ClientRequest& req);

  // Drops the idle connections of the pool.
  void CloseIdleConnections();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace hdcore
