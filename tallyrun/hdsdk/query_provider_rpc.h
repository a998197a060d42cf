#pragma once

#include <memory>

#include "base/result.h"
#include "hdcorerpc/routing_client.h"
#include "hdsdk/ps_op_manager.h"
#include "hdsdk/query.h"

// SQL++ queries over the gateway's streaming query service. Nothing here
// brings in the gRPC headers.
namespace hdsdk {

// A provider over `client`'s query service whose operations are made by
// `managers` (service "query"); ErrFeatureNotAvailable when `client` is no
// gRPC routing client.
base::Result<std::shared_ptr<QueryProvider>> NewQueryProviderRpc(
    const std::shared_ptr<hdcorerpc::RoutingClient>& client, PsOpManagerProvider managers);

}  // namespace hdsdk
