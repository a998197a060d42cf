#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "backup/internal/tally_runner/queries/query_service.h"
#include "backup/internal/tally_runner/queries/records.h"
#include "backup/internal/tally_runner/queries/statements.h"
#include "base/result.h"

namespace queries {

// Runs one filled statement as an ad hoc query and decodes every row into a T.
template <typename T>
base::Result<std::vector<T>> RunFilledQuery(QueryService& cluster, const std::string& statement) {
  QueryOptions options;
  options.Adhoc = true;
  auto rows = cluster.Query(statement, options);
  if (!rows.ok()) return base::Wrap(rows.error(), "failed to execute query");
  QueryRows& result = **rows;
  std::vector<T> records;
  while (result.Next()) {
    T record;
    if (base::Error err = DecodeRow(result.Row(), &record)) {
      return base::Wrap(err, "failed to read row");
    }
    records.push_back(std::move(record));
  }
  if (base::Error err = result.Err()) return base::Wrap(err, "query error");
  return records;
}

// Runs one statement, filled for the keyspace, period and limit, as an ad hoc
// query and decodes every row into a T.
template <typename T>
base::Result<std::vector<T>> RunQuery(QueryService& cluster, std::string_view statement,
                                      std::string_view keyspace, PeriodTime start, PeriodTime end,
                                      int64_t limit) {
  return RunFilledQuery<T>(cluster, FillStatement(statement, keyspace, start, end, limit));
}

// Reads one period: the summary (never limited), then the eight rankings with
// `limit` rows at most (0: all), grouped as `rows` says. The first failure
// ends it.
base::Result<QueryResults> GetQueryResults(QueryService& cluster, std::string_view keyspace,
                                           PeriodTime start, PeriodTime end, int64_t limit,
                                           Rows rows = Rows::kPerText);

// Before two periods read with `limit` are compared: for each ranking of
// `results` that the limit cut (it holds `limit` rows), reads this period's
// rows of the statements that `other`'s list holds and this one lacks, and
// appends them. The comparison then shows every statement that either
// period ranks with each period's own figures; a statement that this period
// did not run gets no row and keeps its zeros. Departure from joining the
// two limited lists alone, which shows 0 and a 0.00% change for a statement
// that ran in a period but outside its top `limit`.
// The rows are grouped as `rows` says, as `results` were read.
base::Error AddStatementsRankedByOther(QueryService& cluster, std::string_view keyspace,
                                       PeriodTime start, PeriodTime end, int64_t limit,
                                       const QueryResults& other, QueryResults* results,
                                       Rows rows = Rows::kPerText);

}  // namespace queries
