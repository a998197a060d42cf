#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "hdcorerpc/routing_client.h"
#include "hdsdk/ps_op_manager.h"

// The management providers over the gateway's bucket, collection, query
// index and search index admin services: one unary call per operation, each
// under its own frame from `ops`. Settings a service cannot carry are
// refused before anything is sent. Each factory answers
// ErrFeatureNotAvailable when `client` is no gRPC routing client. The
// providers are stateless and thread-safe. No gRPC headers here.
namespace hdsdk {

class BucketManagementProvider;
class CollectionsManagementProvider;
class QueryIndexProvider;
class SearchIndexProvider;

base::Result<std::shared_ptr<BucketManagementProvider>> NewBucketManagementProviderRpc(
    const std::shared_ptr<hdcorerpc::RoutingClient>& client, PsOpManagerProvider ops);

// Every request names `bucket_name`.
base::Result<std::shared_ptr<CollectionsManagementProvider>> NewCollectionsManagementProviderRpc(
    const std::shared_ptr<hdcorerpc::RoutingClient>& client, std::string bucket_name,
    PsOpManagerProvider ops);

base::Result<std::shared_ptr<QueryIndexProvider>> NewQueryIndexProviderRpc(
    const std::shared_ptr<hdcorerpc::RoutingClient>& client, PsOpManagerProvider ops);

base::Result<std::shared_ptr<SearchIndexProvider>> NewSearchIndexProviderRpc(
    const std::shared_ptr<hdcorerpc::RoutingClient>& client, PsOpManagerProvider ops);

}  // namespace hdsdk
