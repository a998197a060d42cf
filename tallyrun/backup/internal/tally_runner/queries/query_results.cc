#include "backup/internal/tally_runner/queries/query_results.h"

#include <type_traits>
#include <unordered_set>
#include <vector>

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

// Calls fn(statement, context, list member) for the eight rankings, in the
// order the statements run and grouped as `rows` says, until one call fails.
template <typename Fn>
base::Error ForEachRanking(Rows rows, Fn fn) {
  base::Error err;
  auto each = [&](std::string_view statement, std::string_view context, auto member) {
    if (!err) err = fn(RankingStatement(statement, rows), context, member);
  };
  each(kElapsedTimeStatement, "failed to get queries by elapsed time", &QueryResults::elapsedTime);
  each(kCPUTimeStatement, "failed to get queries by CPU time", &QueryResults::cpuTime);
  each(kPrimaryScanTimeStatement, "failed to get queries by primary scan time",
       &QueryResults::primaryScanTime);
  each(kSequentialScanTimeStatement, "failed to get queries by sequential scan time",
       &QueryResults::sequentialScanTime);
  each(kMemUsageStatement, "failed to get queries by memory usage", &QueryResults::memUsage);
  each(kKVFetchTimeStatement, "failed to get queries by KV fetch time", &QueryResults::fetchTime);
  each(kExecutionsStatement, "failed to get queries by executions", &QueryResults::executionCount);
  each(kDocsSortedStatement, "failed to get queries by docs sorted",
       &QueryResults::docsSortedCount);
  return err;
}

}  // namespace

base::Result<QueryResults> GetQueryResults(QueryService& cluster, std::string_view keyspace,
                                           PeriodTime start, PeriodTime end, int64_t limit,
                                           Rows rows) {
  QueryResults results;
  auto summary = RunQuery<SummaryResult>(cluster, kSummaryStatement, keyspace, start, end, 0);
  if (!summary.ok()) return base::Wrap(summary.error(), "failed to get snapshots");
  if (summary->empty()) return base::New("no query snapshots found - is the time period correct?");
  results.summary = std::move(summary->front());

  if (base::Error err = ForEachRanking(
          rows, [&](std::string_view statement, std::string_view context, auto member) {
            return RunRanking(cluster, statement, keyspace, start, end, limit, context,
                              &(results.*member));
          })) {
    return err;
  }
  return results;
}

base::Error AddStatementsRankedByOther(QueryService& cluster, std::string_view keyspace,
                                       PeriodTime start, PeriodTime end, int64_t limit,
                                       const QueryResults& other, QueryResults* results,
                                       Rows rows) {
  if (limit <= 0) return base::Error();
  return ForEachRanking(
      rows, [&](std::string_view statement, std::string_view context, auto member) {
        auto& list = results->*member;
        // A list shorter than the limit holds every statement of the period.
        if (list.rows.size() < static_cast<uint64_t>(limit)) return base::Error();
        std::unordered_set<std::string_view> have;
        for (const auto& r : list.rows) have.insert(r.SQLID);
        std::vector<std::string_view> wanted;
        for (const auto& r : (other.*member).rows) {
          if (have.insert(r.SQLID).second) wanted.push_back(r.SQLID);
        }
        if (wanted.empty()) return base::Error();
        using Row = typename std::decay_t<decltype(list.rows)>::value_type;
        auto rows =
            RunFilledQuery<Row>(cluster, FillStatementFor(statement, keyspace, start, end, wanted));
        if (!rows.ok()) return base::Wrap(rows.error(), std::string(context));
        // Only the statements asked for: a row of any other would add a
        // statement that neither period ranks.
        const std::unordered_set<std::string_view> asked(wanted.begin(), wanted.end());
        for (Row& r : *rows) {
          if (asked.count(r.SQLID) != 0) list.rows.push_back(std::move(r));
        }
        return base::Error();
      });
}

}  // namespace queries
