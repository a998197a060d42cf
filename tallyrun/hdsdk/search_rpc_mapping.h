#pragma once

// The search queries, sorts and facets as the gateway's search service takes
// them. Brings in the schema's headers: include it only from .cc files.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "halden/search/v1/search.pb.h"
#include "hdsdk/search_kinds.h"

namespace hdsdk::search {

namespace rpc = halden::search::v1;

// Unset settings leave their fields absent; coordinates go out as LatLng
// (latitude first). Errors are plain: "invalid query option specified" for
// a null or unknown kind, at any depth.
base::Result<rpc::Query> MapQueryToRpc(const Query* query);
// In order; "invalid sort option specified" for a null or unknown kind.
base::Result<std::vector<rpc::Sorting>> MapSortToRpc(
    const std::vector<std::shared_ptr<const Sort>>& sorts);
// "invalid facet option specified" for a null or unknown kind, or the
// narrowing error of a size.
base::Result<std::map<std::string, rpc::Facet>> MapFacetsToRpc(
    const std::map<std::string, std::shared_ptr<const Facet>>& facets);
// "value: <v> overflows uint32" above 4294967295.
base::Result<uint32_t> ConvertUint64ToUint32(uint64_t v);

}  // namespace hdsdk::search
