#include "backup/internal/tally_runner/queries/statements.h"

#include <fmt/format.h>
#include <time.h>

#include <nlohmann/json.hpp>

namespace queries {

// Each statement starts with a line end; the two scan statements end with one.
const std::string_view kSummaryStatement = R"sql(
SELECT millis_to_str(MIN(awr.`from`)) snapshot_start
      ,millis_to_str(MAX(awr.`to`)) snapshot_end
      ,(MAX(awr.`to`)-MIN(awr.`from`))*1000000 elapsed_time
      ,SUM(sts[0]) total_db_time
      ,SUM(cnt) total_requests
      ,SUM(sts[15]) total_errors
      ,COUNT(DISTINCT sqlID) total_unique_stmts
      ,SUM(sts[45]) num_pri_scans
      ,SUM(sts[48]) num_seq_scans
      ,ROUND(AVG(sts[0]/cnt)) avg_elapsed_time
      ,ROUND(AVG(sts[3]/cnt)) avg_cpu_time
      ,ROUND(AVG(sts[9]/cnt),3) avg_result_count
      ,ROUND(AVG(sts[12]/cnt),3) avg_result_size
FROM {keyspace} as awr
WHERE meta(awr).id BETWEEN "awrs::{start_time}" AND "awrs::{end_time}"
GROUP BY "{start_time}", "{end_time}")sql";

const std::string_view kElapsedTimeStatement = R"sql(
SELECT el_time total_elapsed_time
    ,total_cnt executions
    ,SUM(sts[15]) errors
    ,ROUND(MIN(sts[1])) min_elapsed_time
    ,ROUND(MAX(sts[2])) max_elapsed_time
    ,ROUND(el_time/total_cnt) avg_elapsed_time
    ,ROUND(MIN(sts[19])) min_run_time
    ,ROUND(MAX(sts[20])) max_run_time
    ,ROUND(SUM(sts[18])/total_cnt) avg_run_time
    ,ROUND(c_time/el_time*100,2) cpu_perc
    ,ROUND(f_time/el_time*100,2) fetch_perc
    ,sqlID
    ,uncompress(txt) statement
FROM {keyspace} as awr
WHERE meta(awr).id BETWEEN "awrs::{start_time}" AND "awrs::{end_time}"
GROUP BY sqlID, txt
LETTING el_time = SUM(sts[0]), f_time = SUM(sts[21]), c_time = SUM(sts[3]), total_cnt = SUM(cnt)
ORDER BY el_time DESC, sqlID)sql";

const std::string_view kCPUTimeStatement = R"sql(
SELECT c_time total_cpu_time
      ,total_cnt executions
      ,SUM(sts[15]) errors
      ,ROUND(MIN(sts[4])) min_cpu_time
      ,ROUND(MAX(sts[5])) max_cpu_time
      ,ROUND(SUM(sts[3])/total_cnt) avg_cpu_time
      ,ROUND(el_time) total_elapsed_time
      ,round(c_time/el_time*100,2) cpu_perc
      ,round(f_time/el_time*100,2) fetch_perc
      ,sqlID
      ,uncompress(txt) statement
FROM {keyspace} as awr
WHERE meta(awr).id BETWEEN "awrs::{start_time}" AND "awrs::{end_time}"
GROUP BY sqlID, txt
LETTING el_time = SUM(sts[0]), f_time = SUM(sts[21]), c_time = SUM(sts[3]), total_cnt = SUM(cnt)
ORDER BY c_time DESC, sqlID)sql";

const std::string_view kPrimaryScanTimeStatement = R"sql(
SELECT SUM(sts[24]) total_primary_scan_time,
       total_cnt executions,
       SUM(sts[15]) errors,
       ROUND(MIN(sts[25])) min_primary_scan_time,
       ROUND(MAX(sts[26])) max_primary_scan_time,
       ROUND(SUM(sts[24])/total_cnt) avg_primary_scan_time,
       ROUND(MIN(sts[31])) min_primary_scan_docs,
       ROUND(MAX(sts[32])) max_primary_scan_docs,
       ROUND(SUM(sts[30])/total_cnt) avg_primary_scan_docs,
       ROUND(el_time) total_elapsed_time,
       round(SUM(sts[24])/el_time*100,2) cpu_perc,
       round(fetch_time/el_time*100,2) fetch_perc,
       sqlID,
       uncompress(txt) statement
FROM {keyspace} as awr
WHERE meta(awr).id BETWEEN "awrs::{start_time}" AND "awrs::{end_time}"
GROUP BY sqlID, txt
LETTING el_time = SUM(sts[0]), fetch_time = SUM(sts[21]), total_cnt = SUM(cnt)
ORDER BY SUM(sts[24]) DESC, sqlID
)sql";

const std::string_view kSequentialScanTimeStatement = R"sql(
SELECT SUM(sts[27]) total_sequential_scan_time,
       total_cnt executions,
       SUM(sts[15]) errors,
       ROUND(MIN(sts[28])) min_sequential_scan_time,
       ROUND(MAX(sts[29])) max_sequential_scan_time,
       ROUND(SUM(sts[27])/total_cnt) avg_sequential_scan_time,
       ROUND(MIN(sts[34])) min_sequential_scan_docs,
       ROUND(MAX(sts[35])) max_sequential_scan_docs,
       ROUND(SUM(sts[33])/total_cnt) avg_sequential_scan_docs,
       ROUND(el_time) total_elapsed_time,
       round(SUM(sts[27])/el_time*100,2) cpu_perc,
       round(fetch_time/el_time*100,2) fetch_perc,
       sqlID,
       uncompress(txt) statement
FROM {keyspace} as awr
WHERE meta(awr).id BETWEEN "awrs::{start_time}" AND "awrs::{end_time}"
GROUP BY sqlID, txt
LETTING el_time = SUM(sts[0]), fetch_time = SUM(sts[21]), total_cnt = SUM(cnt)
ORDER BY SUM(sts[27]) DESC, sqlID
)sql";

const std::string_view kMemUsageStatement = R"sql(
SELECT total_mem_mb
      ,ROUND(MIN(sts[7])/1000000,2) min_mem_mb
      ,ROUND(MAX(sts[8])/1000000,2) max_mem_mb
      ,ROUND((SUM(sts[6])/total_cnt)/1000000,2) avg_mem_mb
      ,SUM(cnt) executions
      ,SUM(sts[15]) errors
      ,sqlID
      ,uncompress(txt) statement
FROM {keyspace} as awr
WHERE meta(awr).id BETWEEN "awrs::{start_time}" AND "awrs::{end_time}"
GROUP BY sqlID, txt
LETTING total_mem_mb = round(SUM(sts[6]/cnt)/1000000,2), total_cnt = SUM(cnt)
ORDER BY total_mem_mb DESC, sqlID)sql";

const std::string_view kKVFetchTimeStatement = R"sql(
SELECT ROUND(fetch_time) total_fetch_time
      ,SUM(cnt) executions
      ,SUM(sts[15]) errors
      ,ROUND(MIN(sts[22])) min_fetch_time
      ,ROUND(MAX(sts[23])) max_fetch_time
      ,ROUND(SUM(sts[21])/total_cnt) avg_fetch_time
      ,ROUND(fetch_time/el_time*100,2) fetch_perc
      ,ROUND(el_time) total_elapsed_time
      ,sqlID
      ,uncompress(txt) statement
FROM {keyspace} as awr
WHERE meta(awr).id BETWEEN "awrs::{start_time}" AND "awrs::{end_time}"
GROUP BY sqlID, txt
LETTING fetch_time = SUM(sts[21]), el_time = SUM(sts[0]), total_cnt = SUM(cnt)
ORDER BY total_fetch_time DESC, sqlID)sql";

const std::string_view kExecutionsStatement = R"sql(
SELECT SUM(cnt) executions
      ,SUM(sts[15]) errors
      ,SUM(sts[9]) total_result_docs
      ,MIN(sts[10]) min_result_docs
      ,MAX(sts[11]) max_result_docs
      ,ROUND(SUM(sts[9])/total_cnt) avg_result_docs
      ,MIN(sts[40]) min_fetched_docs
      ,MAX(sts[41]) max_fetched_docs
      ,ROUND(SUM(sts[39])/total_cnt) avg_fetched_docs
      ,round(c_time/el_time*100,2) cpu_perc
      ,round(fetch_time/el_time*100,2) fetch_perc
      ,ROUND(el_time) total_elapsed_time
      ,sqlID
      ,uncompress(txt) statement
FROM {keyspace} as awr
WHERE meta(awr).id BETWEEN "awrs::{start_time}" AND "awrs::{end_time}"
GROUP BY sqlID, txt
LETTING fetch_time = SUM(sts[21]), el_time = SUM(sts[0]), c_time = SUM(sts[3]), total_cnt = SUM(cnt)
ORDER BY SUM(cnt) DESC, sqlID)sql";

const std::string_view kDocsSortedStatement = R"sql(
SELECT SUM(sts[42]) total_sorted_docs
      ,SUM(cnt) executions
      ,SUM(sts[15]) errors
      ,MIN(sts[43]) min_sorted_docs
      ,MAX(sts[44]) max_sorted_docs
      ,ROUND(SUM(sts[42])/total_cnt) avg_sorted_docs
      ,ROUND(el_time) total_elapsed_time
      ,round(c_time/el_time*100,2) cpu_perc
      ,sqlID
      ,uncompress(txt) statement
FROM {keyspace} as awr
WHERE meta(awr).id BETWEEN "awrs::{start_time}" AND "awrs::{end_time}"
GROUP BY sqlID, txt
LETTING el_time = SUM(sts[0]), c_time = SUM(sts[3]), total_cnt = SUM(cnt)
ORDER BY SUM(sts[43]) DESC, sqlID)sql";

namespace {

void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  for (size_t pos = s->find(from); pos != std::string::npos; pos = s->find(from, pos + to.size())) {
    s->replace(pos, from.size(), to);
  }
}

// YYYY-MM-DDTHH:MM:SS in UTC, the fraction of a second dropped.
std::string UTCSeconds(PeriodTime t) {
  const time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  struct tm utc {};
  gmtime_r(&secs, &utc);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string UTCText(PeriodTime t) { return UTCSeconds(t) + "Z"; }

// The period's bounds as every statement writes them.
constexpr std::string_view kPeriodBounds =
    R"(meta(awr).id BETWEEN "awrs::{start_time}" AND "awrs::{end_time}")";

// The snapshots whose time lies within the period, whether or not their ids
// carry a fraction of a second. Departure from bounds written with "Z": ids
// compare as text and "." sorts below "Z", so "awrs::...10:00:00Z" would
// leave out a snapshot at 10:00:00.250 and "awrs::...10:15:00Z" would take
// one at 10:15:00.250. The range runs from the start's second with nothing
// after it to the end's second followed by "~", which sorts above whatever an
// id holds after its time; of the end's second, an id with a fraction above
// zero is left out.
std::string PeriodCondition(PeriodTime start, PeriodTime end) {
  const std::string first = UTCSeconds(start), last = UTCSeconds(end);
  return fmt::format(
      R"(meta(awr).id BETWEEN "awrs::{}" AND "awrs::{}~" AND NOT REGEXP_LIKE(meta(awr).id, "^awrs::{}[.][0-9]*[1-9].*$"))",
      first, last, last);
}

}  // namespace

std::string RankingStatement(std::string_view statement, Rows rows) {
  std::string s(statement);
  if (rows == Rows::kPerText) return s;
  // Departure for the comparison of two periods: grouped by id and text, a
  // statement whose text changed within a period has a row per text, and the
  // join by id would keep one text's row beside the other's figures. Grouped
  // by id, each period's row sums, bounds and averages every execution of
  // the statement.
  ReplaceAll(&s, "GROUP BY sqlID, txt", "GROUP BY sqlID");
  ReplaceAll(&s, "uncompress(txt) statement",
             "uncompress(MIN(txt)) statement, COUNT(DISTINCT txt) texts");
  return s;
}

std::string escapeKeyspace(std::string_view keyspace) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t dot = keyspace.find('.', start);
    // The keyspace flag admits no backquote; should one reach here all the
    // same, doubling it keeps it inside the identifier.
    std::string part(keyspace.substr(start, dot - start));
    ReplaceAll(&part, "`", "``");
    out += "`" + part + "`";
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

std::string FillStatement(std::string_view statement, std::string_view keyspace, PeriodTime start,
                          PeriodTime end, int64_t limit) {
  std::string s(statement);
  ReplaceAll(&s, "{keyspace}", escapeKeyspace(keyspace));
  ReplaceAll(&s, kPeriodBounds, PeriodCondition(start, end));
  ReplaceAll(&s, "{start_time}", UTCText(start));
  ReplaceAll(&s, "{end_time}", UTCText(end));
  if (limit > 0) s = fmt::format("{} LIMIT {}", s, limit);
  return s;
}

std::string FillStatementFor(std::string_view statement, std::string_view keyspace,
                             PeriodTime start, PeriodTime end,
                             const std::vector<std::string_view>& sql_ids) {
  // A JSON string is a string literal of the query language, so no id can
  // end the list early or add to the statement; the ids go in after the
  // placeholders are filled, so none of them is filled.
  nlohmann::json ids = nlohmann::json::array();
  for (const std::string_view id : sql_ids) ids.push_back(id);
  std::string s = FillStatement(statement, keyspace, start, end, 0);
  const std::string period = PeriodCondition(start, end);
  const size_t at = s.rfind(period);
  if (at != std::string::npos) {
    s.insert(at + period.size(),
             " AND sqlID IN " + ids.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return s;
}

}  // namespace queries
