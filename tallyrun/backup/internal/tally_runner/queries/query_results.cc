#include "backup/internal/tally_runner/queries/query_results.h"

#include "backup/internal/tally_runner/queries/statements.h"

namespace queries {

namespace {

// Runs a ranking statement into the list, wrapping a failure in `context`.
template <typename T>
base::Error RunRanking(QueryService& cluster, std::string_view statement, std::string_view keyspace,
                       PeriodTime start, PeriodTime end, int64_t limit, std::string_view context,
                       ResultList<T>* list) {
  auto rows = RunQuery<T>(cluster, statement, keyspace, start, end, limit);
  if (!rows.ok()) return base::Wrap(rows.error(), std::string(context));
  list->rows = std::move(rows).value();
  return base::Error();
}

}  // namespace

base::Result<QueryResults> GetQueryResults(QueryService& cluster, std::string_view keyspace,
                                           PeriodTime start, PeriodTime end, int64_t limit) {
  QueryResults results;
  auto summary = RunQuery<SummaryResult>(cluster, kSummaryStatement, keyspace, start, end, 0);
  if (!summary.ok()) return base::Wrap(summary.error(), "failed to get snapshots");
  if (summary->empty()) return base::New("no query snapshots found - is the time period correct?");
  results.summary = std::move(summary->front());

  base::Error err;
  auto run = [&](std::string_view statement, std::string_view context, auto* list) {
    if (!err) err = RunRanking(cluster, statement, keyspace, start, end, limit, context, list);
  };
  run(kElapsedTimeStatement, "failed to get queries by elapsed time", &results.elapsedTime);
  run(kCPUTimeStatement, "failed to get queries by CPU time", &results.cpuTime);
  run(kPrimaryScanTimeStatement, "failed to get queries by primary scan time",
      &results.primaryScanTime);
  run(kSequentialScanTimeStatement, "failed to get queries by sequential scan time",
      &results.sequentialScanTime);
  run(kMemUsageStatement, "failed to get queries by memory usage", &results.memUsage);
  run(kKVFetchTimeStatement, "failed to get queries by KV fetch time", &results.fetchTime);
  run(kExecutionsStatement, "failed to get queries by executions", &results.executionCount);
  run(kDocsSortedStatement, "failed to get queries by docs sorted", &results.docsSortedCount);
  if (err) return err;
  return results;
}

}  // namespace queries
