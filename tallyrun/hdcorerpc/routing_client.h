#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "hdcore/cert_pool.h"
#include "hdcorerpc/call_telemetry.h"
#include "hdcorerpc/transport_log.h"

// What the SDK uses of the core's gRPC routing client. The transport itself
// (the connection pool behind it and its dialling) plugs in behind this
// interface; nothing here brings in the gRPC headers.
namespace hdcorerpc {

// How a routing client is dialled. Transport security is, in this order:
// TLS verified against ClientCertificate when given; TLS without
// verification when InsecureSkipVerify; plain when PlainText; otherwise TLS
// verified against the system's roots.
struct DialOptions {
  // The pool with which the gateway's certificate is verified; none: the
  // system's.
  std::shared_ptr<const hdcore::CertPool> ClientCertificate;
  std::string Username;
  std::string Password;
  // Receives the transport's log entries; empty: dropped.
  TransportLogSink Logger;
  bool InsecureSkipVerify = false;
  // An unencrypted connection. Only an explicit choice gives one, since the
  // credentials then travel in clear (a warning says so).
  bool PlainText = false;
  uint32_t PoolSize = 0;  // 0 means 1
  // Call instrumentation; either may be null.
  std::shared_ptr<TracerProvider> Tracer;
  std::shared_ptr<MeterProvider> Meter;
};

// How many of the pool's connections are up: offline, degraded, online.
enum class ConnState : int { kNoneUp = 0, kSomeUp = 1, kAllUp = 2 };

// The gateway client. Thread-safe.
class RoutingClient {
 public:
  virtual ~RoutingClient() = default;
  // The state of the current pool; without a pool, kNoneUp.
  virtual ConnState ConnectionState() const = 0;
  // Closes the pool; the result is the pool's close error. A second call
  // does nothing.
  virtual base::Error Close() = 0;
};

// Dials `target` ("host:port"); the first dial error is returned.
using Dialer = std::function<base::Result<std::shared_ptr<RoutingClient>>(
    const base::Context& ctx, const std::string& target, const DialOptions& opts)>;

}  // namespace hdcorerpc
