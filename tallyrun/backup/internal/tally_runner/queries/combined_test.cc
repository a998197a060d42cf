#include "backup/internal/tally_runner/queries/combined.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace queries {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PercentageDifference, FollowsTheRules) {
  struct Case {
    FieldValue a, b;
    double want;
  } cases[] = {
      {int64_t{10}, int64_t{15}, 50},
      {int64_t{200}, int64_t{150}, -25},
      {int64_t{0}, int64_t{0}, 0},
      {int64_t{0}, int64_t{3}, kInf},
      {int64_t{0}, int64_t{-3}, -kInf},
      {int64_t{4}, int64_t{0}, -100},
      {Duration(2000), Duration(3000), 50},
      {0.5, 0.25, -50},
      {0.0, 0.0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calculatePercentageDifference(c.a, c.b), c.want) << c.want;
  }
}

ElapsedTimeResult Elapsed(std::string id, int64_t executions, int64_t errors, int64_t ns) {
  ElapsedTimeResult r;
  r.SQLID = id;
  r.Statement = "SELECT " + id;
  r.Executions = executions;
  r.Errors = errors;
  r.TotalElapsedTime = Duration(ns);
  r.MinElapsedTime = Duration(1);
  return r;
}

double Diff(const CombinedElapsedTimeResult& r, std::string_view group) {
  return r.Group(group)->diff;
}

TEST(CombineResults, JoinsBySQLIDWithOnePeriodStatementsAtZero) {
  ElapsedTimeResults first, second;
  first.rows = {Elapsed("a", 10, 0, 1000), Elapsed("b", 200, 0, 500), Elapsed("only1", 5, 1, 100)};
  second.rows = {Elapsed("b", 150, 3, 1000), Elapsed("only2", 7, 2, 700),
                 Elapsed("a", 15, 3, 1000)};
  const CombinedElapsedTimeResults c = NewCombinedResults(first, second);
  ASSERT_EQ(c.rows.size(), 4u);

  // The first period's statements come first, in its order.
  EXPECT_EQ(c.rows[0].SQLID(), "a");
  EXPECT_EQ(std::get<int64_t>(*c.rows[0].Field("Executions1")), 10);
  EXPECT_EQ(std::get<int64_t>(*c.rows[0].Field("Executions2")), 15);
  EXPECT_EQ(std::get<double>(*c.rows[0].Field("ExecutionsDiff")), 50);
  EXPECT_EQ(Diff(c.rows[0], "Errors"), kInf);
  EXPECT_EQ(Diff(c.rows[0], "TotalElapsedTime"), 0);
  EXPECT_EQ(c.rows[1].SQLID(), "b");
  EXPECT_EQ(Diff(c.rows[1], "Executions"), -25);
  EXPECT_EQ(Diff(c.rows[1], "TotalElapsedTime"), 100);

  const CombinedElapsedTimeResult& only1 = c.rows[2];
  EXPECT_EQ(only1.SQLID(), "only1");
  EXPECT_EQ(std::get<int64_t>(only1.Group("Executions")->first), 5);
  EXPECT_EQ(std::get<int64_t>(only1.Group("Executions")->second), 0);
  EXPECT_EQ(std::get<Duration>(only1.Group("TotalElapsedTime")->second), Duration(0));

  const CombinedElapsedTimeResult& only2 = c.rows[3];
  EXPECT_EQ(only2.SQLID(), "only2");
  EXPECT_EQ(std::get<int64_t>(only2.Group("Executions")->first), 0);
  EXPECT_EQ(std::get<int64_t>(only2.Group("Executions")->second), 7);
  for (const CombinedElapsedTimeResult* r : {&only1, &only2}) {
    for (const CombinedGroup& g : CombinedSpecFor<ElapsedTimeResult>().groups) {
      EXPECT_EQ(r->Group(g.name)->diff, 0) << r->SQLID() << " " << g.name;
    }
  }
  // Minimum and maximum values are not compared.
  EXPECT_FALSE(c.rows[0].Field("MinElapsedTime1").has_value());
  EXPECT_EQ(std::get<std::string_view>(*c.rows[0].Field("Statement")), "SELECT a");
}

TEST(CombineResults, LaterDuplicateWithinAPeriodWins) {
  ElapsedTimeResults first, second;
  first.rows = {Elapsed("a", 1, 0, 0), Elapsed("a", 20, 0, 0)};
  second.rows = {Elapsed("a", 30, 0, 0)};
  const CombinedElapsedTimeResults c = NewCombinedResults(first, second);
  ASSERT_EQ(c.rows.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(c.rows[0].Group("Executions")->first), 20);
  EXPECT_EQ(c.rows[0].Group("Executions")->diff, 50);
}

// A statement read per id carries how many texts it ran under; its row
// shows the first period's text and marks each period whose figures count
// other texts than that one.
TEST(CombineResults, MarksThePeriodsWhoseFiguresCountOtherTexts) {
  auto row = [](std::string id, int64_t texts, std::string statement) {
    ElapsedTimeResult r = Elapsed(id, 1, 0, 1);
    r.Texts = texts;
    if (!statement.empty()) r.Statement = statement;
    return r;
  };
  ElapsedTimeResults first, second;
  first.rows = {row("one", 1, ""), row("both", 2, ""), row("first", 3, ""), row("other", 1, "A"),
                row("alone1", 2, "")};
  second.rows = {row("one", 1, ""), row("both", 4, ""), row("first", 1, ""), row("other", 1, "B"),
                 row("alone2", 2, "")};
  const CombinedElapsedTimeResults c = NewCombinedResults(first, second);
  const std::map<std::string, std::string> want = {
      {"one", ""},
      {"both", "1st period: 2 texts; 2nd period: 4 texts"},
      {"first", "1st period: 3 texts"},
      {"other", "2nd period: another text"},
      {"alone1", "1st period: 2 texts"},
      {"alone2", "2nd period: 2 texts"},
  };
  ASSERT_EQ(c.rows.size(), want.size());
  for (const CombinedElapsedTimeResult& r : c.rows) {
    EXPECT_EQ(std::get<std::string_view>(*r.Field("Texts")), want.at(std::string(r.SQLID())))
        << r.SQLID();
  }
  EXPECT_EQ(std::get<std::string_view>(*c.rows[3].Field("Statement")), "A");
}

TEST(CombineResults, EmptyListsGiveAnEmptyList) {
  EXPECT_TRUE(NewCombinedResults(DocsSortedResults(), DocsSortedResults()).rows.empty());
}

TEST(CombineResults, MemoryCarriesTotalAndAverageOnly) {
  MemUsageResults first, second;
  first.rows.resize(1);
  first.rows[0].SQLID = "m";
  first.rows[0].TotalMemMB = 10;
  first.rows[0].AvgMemMB = 2;
  first.rows[0].MaxMemMB = 9;
  second.rows = first.rows;
  second.rows[0].TotalMemMB = 15;
  const CombinedMemUsageResults c = NewCombinedResults(first, second);
  ASSERT_EQ(c.rows.size(), 1u);
  EXPECT_EQ(std::get<double>(*c.rows[0].Field("TotalMem2")), 15);
  EXPECT_EQ(std::get<double>(*c.rows[0].Field("TotalMemDiff")), 50);
  EXPECT_EQ(std::get<double>(*c.rows[0].Field("AvgMem1")), 2);
  EXPECT_FALSE(c.rows[0].Field("MaxMemMB1").has_value());
  EXPECT_FALSE(c.rows[0].Field("MaxMem1").has_value());
  EXPECT_EQ(CombinedSpecFor<MemUsageResult>().groups.size(), 4u);
}

TEST(CombineResults, RenamedSources) {
  KVFetchTimeResults f1, f2;
  f1.rows.resize(1);
  f1.rows[0].SQLID = "f";
  f1.rows[0].TotalFetchTime = Duration(100);
  f2.rows = f1.rows;
  f2.rows[0].TotalFetchTime = Duration(300);
  const auto fetch = NewCombinedResults(f1, f2);
  EXPECT_EQ(std::get<Duration>(*fetch.rows[0].Field("FetchTime2")), Duration(300));
  EXPECT_EQ(fetch.rows[0].Group("FetchTime")->diff, 200);

  DocsSortedResults d1, d2;
  d1.rows.resize(1);
  d1.rows[0].SQLID = "d";
  d1.rows[0].AvgSortedDocs = 4;
  d2.rows = d1.rows;
  d2.rows[0].AvgSortedDocs = 5;
  const auto sorted = NewCombinedResults(d1, d2);
  EXPECT_EQ(std::get<double>(*sorted.rows[0].Field("AvgDocsSorted1")), 4);
  EXPECT_EQ(sorted.rows[0].Group("AvgDocsSorted")->diff, 25);
}

TEST(CombinedSummary, ComparesElevenValuesAndCopiesTheSnapshots) {
  SummaryResult a, b;
  a.SnapshotStart = *ParseRFC3339("2024-03-01T09:30:00Z");
  b.SnapshotEnd = *ParseRFC3339("2024-03-02T10:40:00Z");
  a.TotalRequests = 4;
  b.TotalRequests = 0;
  a.ElapsedTime = std::chrono::hours(2);
  b.ElapsedTime = std::chrono::hours(3);
  a.AvgResultSize = 10;
  b.AvgResultSize = 10;
  const CombinedSummary s = NewCombinedSummary(a, b);
  EXPECT_EQ(s.SnapshotStart1, a.SnapshotStart);
  EXPECT_EQ(s.SnapshotEnd2, b.SnapshotEnd);
  EXPECT_EQ(s.groups.size(), 11u);
  EXPECT_EQ(s.Group("TotalRequests")->diff, -100);
  EXPECT_EQ(std::get<double>(*s.Field("ElapsedTimeDiff")), 50);
  EXPECT_EQ(std::get<Duration>(*s.Field("ElapsedTime1")), std::chrono::hours(2));
  EXPECT_EQ(s.Group("AvgResultSize")->diff, 0);
  EXPECT_EQ(s.Group("TotalErrors")->diff, 0);  // 0 and 0
  EXPECT_FALSE(s.Field("SnapshotStartDiff").has_value());
}

TEST(CombineQueryResults, BuildsAllNineSectionsInOrder) {
  QueryResults p1, p2;
  p1.elapsedTime.rows = {Elapsed("a", 1, 0, 0)};
  p2.cpuTime.rows.resize(1);
  p2.cpuTime.rows[0].SQLID = "c";
  CombinedQueryResults c = CombineQueryResults(p1, p2);
  EXPECT_EQ(c.elapsedTime.rows.size(), 1u);
  EXPECT_EQ(c.cpuTime.rows.size(), 1u);
  const std::vector<ResultWriter*> w = c.GetResultWriters();
  ASSERT_EQ(w.size(), 9u);
  EXPECT_EQ(w[0], &c.summary);
  EXPECT_EQ(w[5], &c.memUsage);
  EXPECT_EQ(w[8], &c.docsSortedCount);
  EXPECT_NE(w[0]->GetTemplateAndData().text.find("Combined Summary"), std::string_view::npos);
  EXPECT_NE(w[6]->GetTemplateAndData().text.find("combined-kv-fetch-time-results"),
            std::string_view::npos);
}

}  // namespace
}  // namespace queries
