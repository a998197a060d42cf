#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backup/internal/tally_runner/queries/query_service.h"

namespace queries {

// A query service for tests that posts each statement to a query node over
// HTTP (the fake cluster's /query/service) and hands back the rows of its
// answer as the node wrote them.
class HttpQueryService : public QueryService {
 public:
  HttpQueryService(uint16_t port, std::string user, std::string password)
      : port_(port), user_(std::move(user)), password_(std::move(password)) {}

  base::Result<std::unique_ptr<QueryRows>> Query(std::string_view statement,
                                                 const QueryOptions& options) override;

 private:
  uint16_t port_;
  std::string user_;
  std::string password_;
};

// A cluster description for the fake cluster holding snapshot documents of
// four statements in keyspace "awr.stats.snapshots": two periods,
// 2024-03-01T09:00:00Z to 11:00:00Z and 2024-03-02T09:00:00Z to 11:00:00Z.
// Two statements run in both, one only in the first and one only in the
// second; one text holds "<" and "&".
std::string AwrClusterConfig();

}  // namespace queries
