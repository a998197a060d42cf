#pragma once

#include <memory>

#include "base/result.h"
#include "hdcorerpc/routing_client.h"
#include "hdsdk/ps_op_manager.h"
#include "hdsdk/search.h"

// Full-text searches over the gateway's streaming search service. Nothing
// here brings in the gRPC headers.
namespace hdsdk {

// A provider over `client`'s search service whose operations are made by
// `managers` (service "search"); ErrFeatureNotAvailable when `client` is no
// gRPC routing client. Vector searches are not offered.
base::Result<std::shared_ptr<SearchProvider>> NewSearchProviderRpc(
    const std::shared_ptr<hdcorerpc::RoutingClient>& client, PsOpManagerProvider managers);

}  // namespace hdsdk
