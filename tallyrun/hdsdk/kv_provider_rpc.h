#pragma once

#include <memory>

#include "base/result.h"
#include "hdcorerpc/routing_client.h"
#include "hdsdk/bulk_ops.h"
#include "hdsdk/kv_provider.h"

// The key-value providers over the gateway's key-value service. Nothing here
// brings in the gRPC headers.
namespace hdsdk {

class MeterWrapper;
class TracerWrapper;

// A provider of single-document operations over `client`'s key-value
// service; ErrFeatureNotAvailable when `client` is no gRPC routing client.
base::Result<std::shared_ptr<KvProvider>> NewKvProviderRpc(
    const std::shared_ptr<hdcorerpc::RoutingClient>& client, std::shared_ptr<TracerWrapper> tracer);

// The bulk provider over the same service. `meter` may be null and must
// outlive the provider.
base::Result<std::shared_ptr<KvBulkProvider>> NewKvBulkProviderRpc(
    const std::shared_ptr<hdcorerpc::RoutingClient>& client, std::shared_ptr<TracerWrapper> tracer,
    MeterWrapper* meter);

}  // namespace hdsdk
