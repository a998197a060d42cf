#include "backup/internal/tally_runner/queries/query_results.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "backup/internal/tally_runner/queries/fake_cluster_query_service.h"
#include "backup/internal/tally_runner/queries/fake_query_service.h"
#include "testing/fake_cluster.h"

namespace queries {
namespace {

using std::chrono::system_clock;

PeriodTime UTC(const char* rfc3339) {
  return PeriodTime(std::chrono::seconds(ParseRFC3339(rfc3339)->unix_seconds));
}

std::string Golden(const std::string& name) {
  const char* root = getenv("HD_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") +
                   "/tallyrun/backup/internal/tally_runner/queries/testdata/statements/" + name +
                   ".sql");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr const char* kSummaryRow = R"({"snapshot_start":"2024-03-01T09:30:00Z",
  "snapshot_end":"2024-03-01T10:40:00Z","elapsed_time":4200000000000,"total_db_time":400000000,
  "total_requests":40,"total_errors":1,"total_unique_stmts":2,"num_pri_scans":3,
  "num_seq_scans":0,"avg_elapsed_time":10000000,"avg_cpu_time":2500000,
  "avg_result_count":12.5,"avg_result_size":2048.125})";

TEST(Statements, EscapeKeyspaceQuotesEveryPart) {
  EXPECT_EQ(escapeKeyspace("b.s.c"), "`b`.`s`.`c`");
  EXPECT_EQ(escapeKeyspace("b.s.c.d"), "`b`.`s`.`c`.`d`");
  EXPECT_EQ(escapeKeyspace("b-1.%s._c"), "`b-1`.`%s`.`_c`");
  // A backquote cannot close the identifier early.
  EXPECT_EQ(escapeKeyspace("b`.s.c"), "`b```.`s`.`c`");
}

TEST(Statements, AreFilledByteExactlyForKeyspacePeriodAndLimit) {
  // 10:00 to 12:00 in a zone one hour east of UTC.
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "XST-1", 1);
  tzset();
  struct tm local {};
  local.tm_year = 124, local.tm_mon = 2, local.tm_mday = 1, local.tm_hour = 10, local.tm_isdst = -1;
  const auto start = std::chrono::time_point_cast<std::chrono::microseconds>(
      system_clock::from_time_t(mktime(&local)));
  local.tm_hour = 12;
  const auto end = std::chrono::time_point_cast<std::chrono::microseconds>(
      system_clock::from_time_t(mktime(&local)));
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  FakeQueryService cluster;
  cluster.Push({{kSummaryRow}});
  auto results = GetQueryResults(cluster, "b.s.c", start, end, 3);
  ASSERT_TRUE(results.ok()) << results.error().Message();

  const char* names[] = {"summary",           "elapsed_time",         "cpu_time",
                         "primary_scan_time", "sequential_scan_time", "mem_usage",
                         "kv_fetch_time",     "executions",           "docs_sorted"};
  ASSERT_EQ(cluster.calls().size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(cluster.calls()[i].statement, Golden(names[i])) << names[i];
    EXPECT_TRUE(cluster.calls()[i].options.Adhoc) << names[i];
  }
}

TEST(Statements, NoLimitMeansNoLimitClause) {
  const std::string s = FillStatement(kElapsedTimeStatement, "b.s.c", UTC("2024-03-01T09:00:00Z"),
                                      UTC("2024-03-01T11:00:00Z"), 0);
  EXPECT_EQ(s.find("LIMIT"), std::string::npos);
  EXPECT_EQ(s.substr(s.size() - 28), "ORDER BY el_time DESC, sqlID");
  // Sub-second parts of the period are dropped.
  const std::string t = FillStatement("{start_time}", "b.s.c",
                                      UTC("2024-03-01T09:00:00Z") + std::chrono::milliseconds(999),
                                      UTC("2024-03-01T11:00:00Z"), 0);
  EXPECT_EQ(t, "2024-03-01T09:00:00Z");
}

// Read per statement id, a ranking groups by the id alone and returns one of
// its texts and how many it ran under; read per text, it stands as written.
TEST(Statements, PerStatementRankingsGroupByTheIdAlone) {
  for (const std::string_view statement :
       {kElapsedTimeStatement, kCPUTimeStatement, kPrimaryScanTimeStatement,
        kSequentialScanTimeStatement, kMemUsageStatement, kKVFetchTimeStatement,
        kExecutionsStatement, kDocsSortedStatement}) {
    EXPECT_EQ(RankingStatement(statement, Rows::kPerText), statement);
    std::string want(statement);
    const std::string group = "GROUP BY sqlID, txt", text = "uncompress(txt) statement";
    ASSERT_EQ(want.find(group), want.rfind(group));
    ASSERT_EQ(want.find(text), want.rfind(text));
    want.replace(want.find(group), group.size(), "GROUP BY sqlID");
    want.replace(want.find(text), text.size(),
                 "uncompress(MIN(txt)) statement, COUNT(DISTINCT txt) texts");
    EXPECT_EQ(RankingStatement(statement, Rows::kPerStatement), want);
  }
}

// The restriction follows the period's bounds; each id is a JSON string, so
// no text of an id ends the list or the statement.
TEST(Statements, RestrictedToStatementIdsByteExactly) {
  std::string want = Golden("elapsed_time");
  want.erase(want.rfind(" LIMIT 3"));
  const std::string bound = R"("^awrs::2024-03-01T11:00:00[.][0-9]*[1-9].*$"))";
  want.replace(want.find(bound), bound.size(),
               bound + R"( AND sqlID IN ["c9f0","x\"] OR 1=1 --\n\\","{end_time}"])");
  EXPECT_EQ(
      FillStatementFor(kElapsedTimeStatement, "b.s.c", UTC("2024-03-01T09:00:00Z"),
                       UTC("2024-03-01T11:00:00Z"), {"c9f0", "x\"] OR 1=1 --\n\\", "{end_time}"}),
      want);
  // A period of no length: the restriction follows its end, not its start.
  const std::string same =
      FillStatementFor(kElapsedTimeStatement, "b.s.c", UTC("2024-03-01T09:00:00Z"),
                       UTC("2024-03-01T09:00:00Z"), {"c9f0"});
  EXPECT_NE(
      same.find(
          R"(BETWEEN "awrs::2024-03-01T09:00:00" AND "awrs::2024-03-01T09:00:00~" )"
          R"(AND NOT REGEXP_LIKE(meta(awr).id, "^awrs::2024-03-01T09:00:00[.][0-9]*[1-9].*$") )"
          R"(AND sqlID IN ["c9f0"])"),
      std::string::npos)
      << same;
}

// Rows of a ranking, each a statement id with an elapsed time.
FakeQueryService::Answer ElapsedRows(std::vector<std::pair<std::string, int64_t>> rows) {
  FakeQueryService::Answer answer;
  for (const auto& [id, ns] : rows) {
    answer.rows.push_back("{\"sqlID\":\"" + id + "\",\"total_elapsed_time\":" + std::to_string(ns) +
                          "}");
  }
  return answer;
}

// Only a list that the limit cut is completed, only with the statements the
// other period's list holds and this one lacks, and with this period's rows.
TEST(AddStatementsRankedByOther, ReadsThisPeriodsRowsOfWhatTheOtherRanks) {
  const PeriodTime start = UTC("2024-03-01T09:00:00Z"), end = UTC("2024-03-01T11:00:00Z");
  QueryResults results, other;
  results.elapsedTime.rows.resize(2);
  results.elapsedTime.rows[0].SQLID = "a";
  results.elapsedTime.rows[1].SQLID = "b";
  results.cpuTime.rows.resize(1);  // shorter than the limit: every statement of the period
  results.cpuTime.rows[0].SQLID = "a";
  for (const char* id : {"b", "c", "d"}) {
    other.elapsedTime.rows.emplace_back().SQLID = id;
    other.cpuTime.rows.emplace_back().SQLID = id;
  }

  FakeQueryService cluster;
  // "c" did not run in this period; "e" was not asked for.
  cluster.Push(ElapsedRows({{"d", 7000}, {"e", 9000}}));
  ASSERT_FALSE(AddStatementsRankedByOther(cluster, "b.s.c", start, end, 2, other, &results));
  ASSERT_EQ(cluster.calls().size(), 1u);
  EXPECT_EQ(cluster.calls()[0].statement,
            FillStatementFor(kElapsedTimeStatement, "b.s.c", start, end, {"c", "d"}));
  EXPECT_TRUE(cluster.calls()[0].options.Adhoc);
  ASSERT_EQ(results.elapsedTime.rows.size(), 3u);
  EXPECT_EQ(results.elapsedTime.rows[2].SQLID, "d");
  EXPECT_EQ(results.elapsedTime.rows[2].TotalElapsedTime, Duration(7000));
  EXPECT_EQ(results.cpuTime.rows.size(), 1u);

  // Without a limit every list is whole.
  ASSERT_FALSE(AddStatementsRankedByOther(cluster, "b.s.c", start, end, 0, other, &results));
  EXPECT_EQ(cluster.calls().size(), 1u);

  // A failure names its ranking.
  FakeQueryService failing;
  failing.Push({{}, base::New("node down")});
  results.elapsedTime.rows.resize(2);
  const base::Error err =
      AddStatementsRankedByOther(failing, "b.s.c", start, end, 2, other, &results);
  EXPECT_EQ(err.Message(),
            "failed to get queries by elapsed time: failed to execute query: node down");
}

TEST(GetQueryResults, DecodesEveryStatementIntoItsRecords) {
  FakeQueryService cluster;
  cluster.Push({{kSummaryRow}});
  cluster.Push({{R"({"total_elapsed_time":300000000,"executions":30,"errors":1,
      "min_elapsed_time":1000000,"max_elapsed_time":90000000,"avg_elapsed_time":10000000,
      "min_run_time":900000,"max_run_time":80000000,"avg_run_time":9000000,"cpu_perc":25.5,
      "fetch_perc":10,"sqlID":"aa","statement":"SELECT 1 < 2 & 3","extra":[1,2]})",
                 R"({"total_elapsed_time":100000000,"executions":10,"sqlID":"bb",
      "statement":"SELECT 2","cpu_perc":null})"}});
  cluster.Push({{R"({"total_cpu_time":100000000,"sqlID":"aa"})"}});
  cluster.Push({{R"({"total_primary_scan_time":40000000,"min_primary_scan_docs":3,
      "avg_primary_scan_docs":7.5,"sqlID":"aa"})"}});
  cluster.Push({{R"({"total_sequential_scan_time":0,"sqlID":"aa"})"}});
  cluster.Push({{R"({"total_mem_mb":12.25,"min_mem_mb":1,"max_mem_mb":5.5,"avg_mem_mb":3,
      "executions":4,"sqlID":"aa"})"}});
  cluster.Push({{R"({"total_fetch_time":5000000,"fetch_perc":5.5,"sqlID":"aa"})"}});
  cluster.Push(
      {{R"({"executions":30,"total_result_docs":120,"avg_fetched_docs":1.5,"sqlID":"aa"})"}});
  cluster.Push({{R"({"total_sorted_docs":60,"avg_sorted_docs":2,"sqlID":"aa"})"}});

  auto results = GetQueryResults(cluster, "b.s.c", UTC("2024-03-01T09:00:00Z"),
                                 UTC("2024-03-01T11:00:00Z"), 0);
  ASSERT_TRUE(results.ok()) << results.error().Message();
  const QueryResults& r = *results;
  EXPECT_EQ(r.summary.SnapshotStart.String(), "2024-03-01 09:30:00 +0000 UTC");
  EXPECT_EQ(r.summary.ElapsedTime, std::chrono::minutes(70));
  EXPECT_EQ(r.summary.TotalDBTime, Duration(400000000));
  EXPECT_EQ(r.summary.TotalRequests, 40);
  EXPECT_EQ(r.summary.NumPrimaryScans, 3);
  EXPECT_EQ(r.summary.AvgCPUTime, Duration(2500000));
  EXPECT_EQ(r.summary.AvgResultSize, 2048.125);

  ASSERT_EQ(r.elapsedTime.rows.size(), 2u);
  const ElapsedTimeResult& e = r.elapsedTime.rows[0];
  EXPECT_EQ(e.TotalElapsedTime, Duration(300000000));
  EXPECT_EQ(e.Executions, 30);
  EXPECT_EQ(e.MaxRunTime, Duration(80000000));
  EXPECT_EQ(e.CPUPercentage, 25.5);
  EXPECT_EQ(e.FetchPercentage, 10.0);  // an integer is a fine real
  EXPECT_EQ(e.Statement, "SELECT 1 < 2 & 3");
  EXPECT_EQ(e.TotalPercentage, 0);  // no statement produces it
  // Missing and null keys leave their fields at zero.
  EXPECT_EQ(r.elapsedTime.rows[1].Errors, 0);
  EXPECT_EQ(r.elapsedTime.rows[1].CPUPercentage, 0);
  EXPECT_EQ(r.elapsedTime.rows[1].MinRunTime, Duration(0));

  EXPECT_EQ(r.primaryScanTime.rows[0].MinPrimaryScanDocs, 3);
  EXPECT_EQ(r.primaryScanTime.rows[0].AvgPrimaryScanDocs, 7.5);
  EXPECT_EQ(r.memUsage.rows[0].TotalMemMB, 12.25);
  EXPECT_EQ(r.memUsage.rows[0].AvgMemMB, 3.0);
  EXPECT_EQ(r.fetchTime.rows[0].FetchPercentage, 5.5);
  EXPECT_EQ(r.executionCount.rows[0].TotalResultDocs, 120);
  EXPECT_EQ(r.docsSortedCount.rows[0].TotalDocsSorted, 60);
  EXPECT_TRUE(r.sequentialScanTime.rows[0].SQLID == "aa");
}

TEST(GetQueryResults, PeriodWithoutSnapshotsRunsOnlyTheSummary) {
  FakeQueryService cluster;
  auto results = GetQueryResults(cluster, "b.s.c", UTC("2024-03-01T09:00:00Z"),
                                 UTC("2024-03-01T11:00:00Z"), 3);
  ASSERT_FALSE(results.ok());
  EXPECT_EQ(results.error().Message(), "no query snapshots found - is the time period correct?");
  EXPECT_EQ(cluster.calls().size(), 1u);
  EXPECT_EQ(cluster.calls()[0].statement.find("LIMIT"), std::string::npos);
}

TEST(GetQueryResults, EmptyRankingGivesAnEmptyList) {
  FakeQueryService cluster;
  cluster.Push({{kSummaryRow}});
  auto results = GetQueryResults(cluster, "b.s.c", UTC("2024-03-01T09:00:00Z"),
                                 UTC("2024-03-01T11:00:00Z"), 0);
  ASSERT_TRUE(results.ok());
  EXPECT_TRUE(results->elapsedTime.rows.empty());
  EXPECT_TRUE(results->docsSortedCount.rows.empty());
}

// The answer queue for a run whose `failing` statement (0 = summary) gets
// `answer`; the statements before it succeed with one summary row.
void Script(FakeQueryService* cluster, size_t failing, FakeQueryService::Answer answer) {
  for (size_t i = 0; i < failing; ++i) {
    cluster->Push(i == 0 ? FakeQueryService::Answer{{kSummaryRow}} : FakeQueryService::Answer{});
  }
  cluster->Push(std::move(answer));
}

TEST(GetQueryResults, FailuresNameTheirStatementAndStopTheRun) {
  struct Case {
    size_t failing;
    FakeQueryService::Answer answer;
    std::string want;
  } cases[] = {
      {0,
       {{}, base::New("connection refused")},
       "failed to get snapshots: failed to execute query: connection refused"},
      {0, {{}, {}, base::New("stream cut")}, "failed to get snapshots: query error: stream cut"},
      {1,
       {{R"({"executions":1.5})"}},
       R"(failed to get queries by elapsed time: failed to read row: cannot decode number 1.5 into field "executions" of type integer)"},
      {2,
       {{R"({"executions":2})", R"({"total_cpu_time":2.5})"}},
       R"(failed to get queries by CPU time: failed to read row: cannot decode number 2.5 into field "total_cpu_time" of type duration)"},
      {3,
       {{}, {}, base::New("timeout")},
       "failed to get queries by primary scan time: query error: timeout"},
      {4,
       {{}, base::New("refused")},
       "failed to get queries by sequential scan time: failed to execute query: refused"},
      {5,
       {{R"({"total_mem_mb":"12"})"}},
       R"(failed to get queries by memory usage: failed to read row: cannot decode string into field "total_mem_mb" of type real)"},
      {6,
       {{R"({"sqlID":7})"}},
       R"(failed to get queries by KV fetch time: failed to read row: cannot decode number 7 into field "sqlID" of type text)"},
      {7,
       {{R"([1,2])"}},
       "failed to get queries by executions: failed to read row: cannot decode array into "
       "ExecutionsResult"},
      {8,
       {{R"({"total_sorted_docs":true})"}},
       R"(failed to get queries by docs sorted: failed to read row: cannot decode bool into field "total_sorted_docs" of type integer)"},
  };
  for (Case& c : cases) {
    FakeQueryService cluster;
    Script(&cluster, c.failing, std::move(c.answer));
    cluster.Push({{kSummaryRow}});  // must never be asked for
    auto results = GetQueryResults(cluster, "b.s.c", UTC("2024-03-01T09:00:00Z"),
                                   UTC("2024-03-01T11:00:00Z"), 0);
    ASSERT_FALSE(results.ok()) << c.want;
    EXPECT_EQ(results.error().Message(), c.want);
    EXPECT_EQ(cluster.calls().size(), c.failing + 1) << c.want;
  }
}

TEST(DecodeRow, RefusesBadValues) {
  struct Case {
    const char* row;
    const char* want;
  } cases[] = {
      {R"({"snapshot_start":"yesterday"})",
       R"(field "snapshot_start": cannot parse "yesterday" as an RFC 3339 time)"},
      {R"({"snapshot_end":1709283600000})",
       R"(cannot decode number 1709283600000 into field "snapshot_end" of type time)"},
      {R"({"total_requests":1e3})",
       R"(cannot decode number 1000.0 into field "total_requests" of type integer)"},
      {R"({"total_requests":18446744073709551615})",
       R"(cannot decode number 18446744073709551615 into field "total_requests" of type integer)"},
      {R"({"elapsed_time":{"ns":1}})",
       R"(cannot decode object into field "elapsed_time" of type duration)"},
      {R"("a text")", "cannot decode string into SummaryResult"},
      {R"([1,{"a":2}])", "cannot decode array into SummaryResult"},
      {"null", "cannot decode value into SummaryResult"},
      {R"({"total_requests":true})",
       R"(cannot decode bool into field "total_requests" of type integer)"},
      {R"({"total_requests":"7"})",
       R"(cannot decode string into field "total_requests" of type integer)"},
      {R"({"avg_result_size":[1]})",
       R"(cannot decode array into field "avg_result_size" of type real)"},
      // Errors come in field order, whatever the order of the keys.
      {R"({"total_errors":"x","snapshot_start":1})",
       R"(cannot decode number 1 into field "snapshot_start" of type time)"},
  };
  for (const Case& c : cases) {
    SummaryResult s;
    EXPECT_EQ(DecodeRow(c.row, &s).Message(), c.want) << c.row;
  }
  SummaryResult s;
  for (const char* broken : {"{\"total_requests\":", "[1,2", "{\"a\":1} x"}) {
    const std::string err = DecodeRow(broken, &s).Message();
    EXPECT_EQ(err.rfind("invalid JSON row: ", 0), 0u) << err;
  }
  // Nested values of unknown keys are skipped, a null leaves the field, and a
  // key given twice counts with its last value.
  s.TotalErrors = 9;
  ASSERT_FALSE(DecodeRow(R"({"x":{"total_requests":1,"y":[{"z":2}]},"total_errors":null,)"
                         R"("total_requests":"bad","total_requests":5,"avg_result_size":2})",
                         &s));
  EXPECT_EQ(s.TotalRequests, 5);
  EXPECT_EQ(s.TotalErrors, 9);
  EXPECT_EQ(s.AvgResultSize, 2.0);
  // Limits of the integer range decode.
  ASSERT_FALSE(DecodeRow(
      R"({"total_requests":9223372036854775807,"total_errors":-9223372036854775808})", &s));
  EXPECT_EQ(s.TotalRequests, INT64_MAX);
  EXPECT_EQ(s.TotalErrors, INT64_MIN);
}

TEST(DecodeRow, ReadsNumbersAndTextsAsTheJSONWritesThem) {
  SummaryResult s;
  ASSERT_FALSE(DecodeRow(R"({"avg_result_size":-0,"avg_result_count":-0.0})", &s));
  EXPECT_FALSE(std::signbit(s.AvgResultSize));  // "-0" is the integer 0
  EXPECT_TRUE(std::signbit(s.AvgResultCount));
  ASSERT_FALSE(
      DecodeRow(R"({"avg_result_size":18446744073709551615,"avg_result_count":1e300})", &s));
  EXPECT_EQ(s.AvgResultSize, 18446744073709551615.0);
  EXPECT_EQ(s.AvgResultCount, 1e300);
  ElapsedTimeResult e;
  ASSERT_FALSE(
      DecodeRow(R"({"statement":"SELECT \"\u00e9\ud83d\ude00\n\/","sqlID":"a","sqlID":"b"})", &e));
  EXPECT_EQ(e.Statement, "SELECT \"\xc3\xa9\xf0\x9f\x98\x80\n/");
  EXPECT_EQ(e.SQLID, "b");
  // A lone surrogate or a raw control character is no JSON text.
  for (const char* bad : {R"({"statement":"\ud800"})", "{\"statement\":\"a\tb\"}"}) {
    const std::string err = DecodeRow(bad, &e).Message();
    EXPECT_EQ(err.rfind("invalid JSON row: ", 0), 0u) << err;
  }
}

TEST(ResultWriters, SetEachPeriodsShareOfTheTotalDatabaseTime) {
  QueryResults r;
  r.summary.TotalDBTime = Duration(400);
  r.elapsedTime.rows.resize(1);
  r.elapsedTime.rows[0].TotalElapsedTime = Duration(100);
  r.cpuTime.rows.resize(1);
  r.cpuTime.rows[0].TotalCPUTime = Duration(50);
  r.primaryScanTime.rows.resize(1);
  r.primaryScanTime.rows[0].TotalPrimaryScanTime = Duration(1);
  r.sequentialScanTime.rows.resize(1);
  r.sequentialScanTime.rows[0].TotalSequentialScanTime = Duration(400);
  r.fetchTime.rows.resize(1);
  r.fetchTime.rows[0].TotalFetchTime = Duration(100);

  const std::vector<ResultWriter*> writers = r.GetResultWriters();
  ASSERT_EQ(writers.size(), 9u);
  EXPECT_EQ(writers[0], &r.summary);
  EXPECT_EQ(writers[1], &r.elapsedTime);
  EXPECT_EQ(writers[8], &r.docsSortedCount);
  EXPECT_EQ(r.elapsedTime.rows[0].TotalPercentage, 25);
  EXPECT_EQ(r.cpuTime.rows[0].TotalPercentage, 12.5);
  EXPECT_EQ(r.primaryScanTime.rows[0].TotalPercentage, 0.25);
  EXPECT_EQ(r.sequentialScanTime.rows[0].TotalPercentage, 100);
  EXPECT_EQ(r.fetchTime.rows[0].TotalPercentage, 0);  // the fetch section shows none

  // Each writer hands over its own section's template and itself as data.
  EXPECT_NE(writers[1]->GetTemplateAndData().text.find("id=\"ordered-by-elapsed-time\""),
            std::string_view::npos);
  EXPECT_EQ(writers[1]->GetTemplateAndData().data, &r.elapsedTime);
  EXPECT_NE(writers[0]->GetTemplateAndData().text.find("summary-results"), std::string_view::npos);
}

TEST(ResultWriters, ZeroTotalDatabaseTimeGivesNaNOrInfinity) {
  QueryResults r;
  r.elapsedTime.rows.resize(2);
  r.elapsedTime.rows[1].TotalElapsedTime = Duration(5);
  r.GetResultWriters();
  EXPECT_TRUE(std::isnan(r.elapsedTime.rows[0].TotalPercentage));
  EXPECT_TRUE(std::isinf(r.elapsedTime.rows[1].TotalPercentage));
}

// The whole road against a query node: the fake cluster evaluates the filled
// statements over its snapshot documents and streams the rows back.
TEST(GetQueryResults, AgainstTheFakeClustersQueryService) {
  hd_testing::FakeCluster fake;
  hd_testing::FakeCluster::Options options;
  options.config_json = AwrClusterConfig();
  ASSERT_TRUE(fake.Start(options)) << fake.error();
  HttpQueryService cluster(fake.query_port(), "Administrator", "password");

  auto results = GetQueryResults(cluster, "awr.stats.snapshots", UTC("2024-03-01T09:00:00Z"),
                                 UTC("2024-03-01T11:00:00Z"), 2);
  ASSERT_TRUE(results.ok()) << results.error().Message();
  const QueryResults& r = *results;
  EXPECT_EQ(r.summary.SnapshotStart.String(), "2024-03-01 09:30:00 +0000 UTC");
  EXPECT_EQ(r.summary.SnapshotEnd.String(), "2024-03-01 10:40:00 +0000 UTC");
  EXPECT_EQ(r.summary.ElapsedTime, std::chrono::minutes(70));
  EXPECT_EQ(r.summary.TotalUniqueStatements, 3);
  EXPECT_EQ(r.summary.TotalRequests, 40 + 41 + 120 + 121 + 15 + 16);
  EXPECT_GT(r.summary.TotalDBTime, Duration(0));
  ASSERT_EQ(r.elapsedTime.rows.size(), 2u);  // the limit
  EXPECT_GE(r.elapsedTime.rows[0].TotalElapsedTime, r.elapsedTime.rows[1].TotalElapsedTime);
  EXPECT_EQ(r.executionCount.rows[0].SQLID, "c9f0f895fb98ab91");
  EXPECT_EQ(r.executionCount.rows[0].Executions, 241);
  EXPECT_EQ(r.memUsage.rows.size(), 2u);

  auto wrong_keyspace =
      GetQueryResults(cluster, "other.stats.snapshots", UTC("2024-03-01T09:00:00Z"),
                      UTC("2024-03-01T11:00:00Z"), 0);
  ASSERT_FALSE(wrong_keyspace.ok());
  EXPECT_EQ(wrong_keyspace.error().Message(),
            "no query snapshots found - is the time period correct?");
  fake.Stop();
}

}  // namespace
}  // namespace queries
