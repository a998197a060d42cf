#pragma once

#include "hdcorerpc/routing_client.h"

namespace hdcorerpc {

// Dials a GrpcRoutingClient (grpc_routing_client.h) as the SDK's Dialer.
// Defined in tallyrun_hdcorerpc; this header brings in no gRPC headers.
Dialer GrpcDialer();

}  // namespace hdcorerpc
