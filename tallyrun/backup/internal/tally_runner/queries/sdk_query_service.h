#pragma once

#include <memory>

#include "backup/internal/tally_runner/queries/query_service.h"

namespace hdsdk {
class Cluster;
}  // namespace hdsdk

namespace queries {

// The report's query service over the SDK's Cluster::Query: rows are handed
// over as their JSON text, the options copied field by field.
class SdkQueryService : public QueryService {
 public:
  // `cluster` must outlive the service and every result it returns.
  explicit SdkQueryService(hdsdk::Cluster* cluster) : cluster_(cluster) {}

  base::Result<std::unique_ptr<QueryRows>> Query(std::string_view statement,
                                                 const QueryOptions& options) override;

 private:
  hdsdk::Cluster* cluster_;
};

}  // namespace queries
