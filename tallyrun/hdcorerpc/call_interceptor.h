#pragma once

// The instrumentation of every call on a gateway connection: credentials,
// trace context, client span and duration. Brings in the gRPC headers:
// include it only from .cc files.

#include <grpcpp/support/client_interceptor.h>

#include <memory>
#include <string>

#include "hdcorerpc/call_telemetry.h"

namespace hdcorerpc {

struct CallInterceptorSettings {
  // Sent as "authorization" on every call; empty: nothing is sent.
  std::string authorization;
  std::shared_ptr<TracerProvider> tracer;  // may be null
  std::shared_ptr<MeterProvider> meter;    // may be null
};

// "Basic " + the standard Base64 (padded) of "user:password"; empty when
// either is empty.
std::string BasicAuthorization(const std::string& username, const std::string& password);

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewCallInterceptorFactory(
    CallInterceptorSettings settings);

}  // namespace hdcorerpc
