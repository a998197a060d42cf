#include "backup/cmd/tallyrun/html_report.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <regex>
#include <sstream>

#include "backup/internal/tally_runner/queries/combined.h"
#include "backup/internal/tally_runner/queries/fake_cluster_query_service.h"
#include "backup/internal/tally_runner/queries/fake_query_service.h"
#include "backup/internal/tally_runner/queries/query_results.h"
#include "testing/fake_cluster.h"

namespace tallyrun {
namespace {

using queries::Duration;
using queries::FieldValue;

queries::PeriodTime UTC(const char* rfc3339) {
  return queries::PeriodTime(std::chrono::seconds(queries::ParseRFC3339(rfc3339)->unix_seconds));
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/html_report_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The header cells of the table of the given class, in order.
std::vector<std::string> HeaderCells(const std::string& doc, const std::string& table_class) {
  const size_t table = doc.find("<table class=\"" + table_class + "\">");
  const size_t end = doc.find("</tr>", table);
  std::vector<std::string> cells;
  if (table == std::string::npos) return cells;
  const std::string row = doc.substr(table, end - table);
  static const std::regex th("<th>([^<]*)</th>");
  for (auto it = std::sregex_iterator(row.begin(), row.end(), th); it != std::sregex_iterator();
       ++it) {
    cells.push_back((*it)[1]);
  }
  return cells;
}

// The body rows of the section whose table has the given class.
std::vector<std::string> BodyRows(const std::string& doc, const std::string& marker) {
  const size_t start = doc.find(marker);
  const size_t end = doc.find("</table>", start);
  std::vector<std::string> rows;
  if (start == std::string::npos) return rows;
  const std::string table = doc.substr(start, end - start);
  for (size_t pos = table.find("<tr><td>"); pos != std::string::npos;
       pos = table.find("<tr><td>", pos + 1)) {
    rows.push_back(table.substr(pos, table.find("</tr>", pos) + 5 - pos));
  }
  return rows;
}

constexpr const char* kSummaryRow = R"({"snapshot_start":"2024-03-01T09:00:00Z",
  "snapshot_end":"2024-03-01T11:00:00Z","elapsed_time":7200000000000,"total_db_time":6000000000,
  "total_requests":4,"total_errors":1,"total_unique_stmts":2,"num_pri_scans":3,
  "num_seq_scans":0,"avg_elapsed_time":1500000,"avg_cpu_time":1234567,
  "avg_result_count":33.333,"avg_result_size":2048})";

constexpr const char* kElapsedRow = R"({"total_elapsed_time":1500000000,"executions":3,"errors":0,
  "min_elapsed_time":0,"max_elapsed_time":1500000,"avg_elapsed_time":2500000000,
  "min_run_time":1000000,"max_run_time":2000000,"avg_run_time":1234567,"cpu_perc":12.5,
  "fetch_perc":3,"sqlID":"5e1d","statement":"SELECT * FROM t WHERE a < 1 & b > 'x'"})";

// One period with a summary, two elapsed-time rows and otherwise empty
// sections.
queries::QueryResults OnePeriod() {
  queries::FakeQueryService cluster;
  cluster.Push({{kSummaryRow}});
  cluster.Push({{kElapsedRow, R"({"total_elapsed_time":7,"sqlID":"b","statement":"SELECT 2"})"}});
  auto r = queries::GetQueryResults(cluster, "b.s.c", UTC("2024-03-01T09:00:00Z"),
                                    UTC("2024-03-01T11:00:00Z"), 0);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return std::move(r).value();
}

TEST(FormatFunctions, MillisecondsAndTwoDecimals) {
  struct Case {
    FieldValue v;
    std::string ms_or_2d;
  } ms[] = {
      {Duration(0), "0.00 ms"},
      {Duration(1500000), "1.50 ms"},
      {Duration(std::chrono::milliseconds(2500)), "2500.00 ms"},
      {Duration(1234567), "1.23 ms"},
      {Duration(-1500000), "-1.50 ms"},
  };
  for (const Case& c : ms) EXPECT_EQ(*formatDurationToMilliseconds(c.v), c.ms_or_2d);
  Case floats[] = {
      {33.333, "33.33"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {2.675, "2.67"},  // the real just below 2.675
      {0.125, "0.12"},
      {-0.5, "-0.50"},
      {1e22, "10000000000000000000000.00"},
  };
  for (const Case& c : floats) EXPECT_EQ(*formatFloat64(c.v), c.ms_or_2d);
  EXPECT_EQ(formatFloat64(int64_t{3}).error().Message(),
            "wrong type for value; expected real; got integer");
  EXPECT_EQ(formatDurationToMilliseconds(2.0).error().Message(),
            "wrong type for value; expected duration; got real");
}

// Two decimals exactly as printf rounds them, whatever the magnitude: ties of
// the exact binary value go to even, tiny negatives keep their sign.
TEST(FormatFunctions, TwoDecimalsMatchPrintf) {
  auto printf_2d = [](double v) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return std::string(buf);
  };
  std::vector<double> values = {0.0,
                                -0.0,
                                0.005,
                                0.015,
                                0.025,
                                0.045,
                                1.005,
                                0.995,
                                9.995,
                                99.995,
                                0.375,
                                0.625,
                                -0.001,
                                -0.005,
                                5e-324,
                                -5e-324,
                                1e-10,
                                0.5,
                                1.5,
                                2.5,
                                0.0049999999999999999,
                                9007199254740991.0,
                                9007199254740992.0,
                                4503599627370495.5,
                                1e15 + 0.125,
                                1e300,
                                -1e300};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns over every magnitude, and decimal-looking values.
    const uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
    values.push_back(static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 1000);
    values.push_back(static_cast<double>(rng() % 100000000) / 8 / std::pow(10, rng() % 12));
  }
  for (double v : values) {
    ASSERT_EQ(*formatFloat64(v), printf_2d(v)) << std::hexfloat << v;
  }
}

TEST(HTMLReport, OnePeriodStructure) {
  queries::QueryResults results = OnePeriod();
  const std::vector<queries::ResultWriter*> writers = results.GetResultWriters();
  auto doc =
      BuildHTMLReport("2026-01-02 03:04:05", {"prod <east>", "7.6.2", "linux & co"}, writers);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  const std::string& html = *doc;

  EXPECT_EQ(html.rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u);
  EXPECT_NE(html.find("<title>Cluster Info</title>"), std::string::npos);
  EXPECT_NE(html.find("Halden Query Workload Repository Report generated </span>"
                      "2026-01-02 03:04:05"),
            std::string::npos);
  EXPECT_NE(html.find("<div class=\"cluster-info\">\n<div><span class=\"label\">Cluster "
                      "Name:</span> prod &lt;east&gt;</div>\n<div><span "
                      "class=\"label\">Version:</span> 7.6.2</div>\n<div><span "
                      "class=\"label\">OS:</span> linux &amp; co</div>"),
            std::string::npos);
  EXPECT_EQ(html.substr(html.size() - 16), "</body>\n</html>\n");

  // The summary prints times and durations plainly, averages as told.
  for (const char* line : {
           "Snapshot Start Time:</span> 2024-03-01 09:00:00 +0000 UTC</div>",
           "Elapsed Time:</span> 2h0m0s</div>",
           "Total Database Time:</span> 6s</div>",
           "Total Requests:</span> 4</div>",
           "Average Elapsed Time:</span> 1.50 ms</div>",
           "Average CPU Time:</span> 1.23 ms</div>",
           "Average Result Count:</span> 33.33</div>",
           "Average Result Size:</span> 2048.00</div>",
       }) {
    EXPECT_NE(html.find(line), std::string::npos) << line;
  }

  // Sections in report order, each with its anchor and table class, and the
  // statistics list linking to them.
  const char* anchors[][2] = {
      {"ordered-by-elapsed-time", "elapsed-time-results"},
      {"ordered-by-cpu-time", "cpu-time-results"},
      {"ordered-by-primary-scan-time", "primary-scan-time-results"},
      {"ordered-by-sequential-scan-time", "sequential-scan-time-results"},
      {"ordered-by-memory-usage", "mem-usage-results"},
      {"ordered-by-fetch-time", "kv-fetch-time-results"},
      {"ordered-by-execution-count", "executions-results"},
      {"ordered-by-docs-sorted", "queries-by-docs-sorted-results"},
  };
  size_t last = html.find("SQL++ Statistics List");
  ASSERT_NE(last, std::string::npos);
  for (const auto& a : anchors) {
    EXPECT_NE(html.find(std::string("<a href=\"#") + a[0] + "\">"), std::string::npos) << a[0];
    const size_t at = html.find(std::string("<div id=\"") + a[0] + "\">");
    ASSERT_NE(at, std::string::npos) << a[0];
    EXPECT_GT(at, last) << a[0];
    EXPECT_LT(at, html.find(std::string("<table class=\"") + a[1] + "\">")) << a[1];
    last = at;
  }

  // The elapsed-time rows: milliseconds, two decimals, plain numbers, the
  // min/max/avg cells with commas, the statement escaped in a code element.
  const std::vector<std::string> rows = BodyRows(html, "<table class=\"elapsed-time-results\">");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0],
            "<tr><td>1500.00 ms</td><td>3</td><td>0</td>"
            "<td>0.00 ms, 1.50 ms, 2500.00 ms</td><td>1.00 ms, 2.00 ms, 1.23 ms</td>"
            "<td>25.00</td><td>12.5</td><td>3</td><td>5e1d</td>"
            "<td><code>SELECT * FROM t WHERE a &lt; 1 &amp; b &gt; &#39;x&#39;</code></td></tr>");
  EXPECT_NE(rows[1].find("<td>0.00 ms</td>"), std::string::npos);
  EXPECT_NE(rows[1].find("<td>0.00</td>"), std::string::npos);  // 7 ns of 6 s

  // Empty sections keep headings, descriptions and header row, no body.
  EXPECT_TRUE(BodyRows(html, "<table class=\"cpu-time-results\">").empty());
  EXPECT_NE(html.find("<h2>SQL++ ordered by CPU Time</h2>\n<p><span class=\"label\">Total CPU "
                      "time</span> - The total CPU time for all executions of this query</p>"),
            std::string::npos);
}

TEST(HTMLReport, OnePeriodColumnOrder) {
  queries::QueryResults results;
  const std::vector<queries::ResultWriter*> writers = results.GetResultWriters();
  auto doc = BuildHTMLReport("now", {}, writers);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  using V = std::vector<std::string>;
  const std::pair<const char*, V> tables[] = {
      {"elapsed-time-results",
       {"Total Elapsed Time", "Executions", "Errors", "Elapsed Time (Min/Max/Avg)",
        "Run Time (Min/Max/Avg)", "%Total", "%CPU", "%Fetch", "SQL-ID", "Statement"}},
      {"cpu-time-results",
       {"Total CPU Time", "Executions", "Errors", "CPU Time (Min/Max/Avg)", "%Total",
        "Total Elapsed Time", "%CPU", "%Fetch", "SQL-ID", "Statement"}},
      {"primary-scan-time-results",
       {"Total Primary Scan Time", "Executions", "Errors", "Primary Scan Time (Min/Max/Avg)",
        "Primary Scan Docs (Min/Max/Avg)", "Total Elapsed Time", "%Primary", "%Fetch", "SQL-ID",
        "Statement"}},
      {"sequential-scan-time-results",
       {"Total Sequential Scan Time", "Executions", "Errors", "Sequential Scan Time (Min/Max/Avg)",
        "Sequential Scan Docs (Min/Max/Avg)", "Total Elapsed Time", "%Sequential", "%Fetch",
        "SQL-ID", "Statement"}},
      {"mem-usage-results",
       {"Total Memory Used (MB)", "Memory Used (Min/Max/Avg) (MB)", "Executions", "Errors",
        "SQL-ID", "Statement"}},
      {"kv-fetch-time-results",
       {"Total Fetch Time", "Executions", "Errors", "Fetch Time (Min/Max/Avg)", "%Total",
        "Total Elapsed Time", "SQL-ID", "Statement"}},
      {"executions-results",
       {"Executions", "Errors", "Total Docs Processed", "Result Docs (Min/Max/Avg)",
        "Fetched Docs (Min/Max/Avg)", "Total Elapsed Time", "%CPU", "%Fetch", "SQL-ID",
        "Statement"}},
      {"queries-by-docs-sorted-results",
       {"Total Docs Sorted", "Executions", "Errors", "Sorted Docs (Min/Max/Avg)",
        "Total Elapsed Time", "%CPU", "SQL-ID", "Statement"}},
  };
  for (const auto& [cls, want] : tables) EXPECT_EQ(HeaderCells(*doc, cls), want) << cls;
  // The scan sections describe their share column by its own name.
  EXPECT_NE(doc->find("<p><span class=\"label\">%Sequential</span> - Sequential Scan Time as a "
                      "percentage of Total Elapsed Time</p>"),
            std::string::npos);
}

// Both periods read from the fake cluster's query service.
class TwoPeriods : public ::testing::Test {
 protected:
  void SetUp() override {
    hd_testing::FakeCluster::Options options;
    options.config_json = queries::AwrClusterConfig();
    ASSERT_TRUE(fake_.Start(options)) << fake_.error();
    queries::HttpQueryService cluster(fake_.query_port(), "Administrator", "password");
    auto p1 = queries::GetQueryResults(cluster, "awr.stats.snapshots", UTC("2024-03-01T09:00:00Z"),
                                       UTC("2024-03-01T11:00:00Z"), 0);
    auto p2 = queries::GetQueryResults(cluster, "awr.stats.snapshots", UTC("2024-03-02T09:00:00Z"),
                                       UTC("2024-03-02T11:00:00Z"), 0);
    ASSERT_TRUE(p1.ok()) << p1.error().Message();
    ASSERT_TRUE(p2.ok()) << p2.error().Message();
    first_ = std::move(p1).value();
    second_ = std::move(p2).value();
    first_.GetResultWriters();
    second_.GetResultWriters();
    combined_ = queries::CombineQueryResults(first_, second_);
    fake_.Stop();
  }

  hd_testing::FakeCluster fake_;
  queries::QueryResults first_, second_;
  queries::CombinedQueryResults combined_;
};

TEST_F(TwoPeriods, ReportStructure) {
  const std::vector<queries::ResultWriter*> writers = combined_.GetResultWriters();
  auto doc =
      BuildHTMLReport("2026-01-02 03:04:05", {"fake-cluster", "8.0.0", "x86_64-linux"}, writers);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  const std::string& html = *doc;

  EXPECT_NE(
      html.find("<div class=\"combined-summary-results\">\n<br>\n<h2>Combined "
                "Summary</h2>\n<table>\n<tr><th>Field</th><th>Value 1</th><th>Value "
                "2</th><th>%Diff</th></tr>\n<tr><td>Snapshot Start Time</td><td>2024-03-01 "
                "09:30:00 +0000 UTC</td><td>2024-03-02 09:30:00 +0000 UTC</td><td></td></tr>"),
      std::string::npos);
  // Durations plainly with a two-decimal difference and no "%".
  EXPECT_NE(
      html.find("<tr><td>Elapsed Time</td><td>1h10m0s</td><td>1h10m0s</td><td>0.00</td></tr>"),
      std::string::npos);
  EXPECT_NE(html.find("<tr><td>Total Unique Statements</td><td>3</td><td>3</td><td>0.00</td></tr>"),
            std::string::npos);
  EXPECT_NE(html.find("SQL++ Statistics List"), std::string::npos);

  const char* sections[][3] = {
      {"ordered-by-elapsed-time", "combined-elapsed-time-results",
       "Top SQL++ Comparison by Elapsed Time"},
      {"ordered-by-cpu-time", "combined-cpu-time-results", "Top SQL++ Comparison by CPU Time"},
      {"ordered-by-primary-scan-time", "combined-primary-scan-time-results",
       "Top SQL++ Comparison by Primary Scan Time"},
      {"ordered-by-sequential-scan-time", "combined-sequential-scan-time-results",
       "Top SQL++ Comparison by Sequential Scan Time"},
      {"ordered-by-memory-usage", "combined-mem-usage-results",
       "Top SQL++ Comparison by Memory Used"},
      {"ordered-by-fetch-time", "combined-kv-fetch-time-results",
       "Top SQL++ Comparison by Fetch Time"},
      {"ordered-by-execution-count", "combined-executions-results",
       "Top SQL++ Comparison by Executions"},
      {"ordered-by-docs-sorted", "combined-docs-sorted-results",
       "Top SQL++ Comparison by Docs Sorted"},
  };
  size_t last = 0;
  for (const auto& s : sections) {
    const std::string open = std::string("<div id=\"") + s[0] + "\" class=\"" + s[1] + "\">\n<h2>" +
                             s[2] + "</h2>\n<p><span class=\"label\">SQL-ID</span>";
    const size_t at = html.find(open);
    ASSERT_NE(at, std::string::npos) << s[0];
    EXPECT_GT(at, last) << s[0];
    last = at;
  }

  // Group headings span three columns over "1st", "2nd", "Diff".
  EXPECT_NE(html.find("<tr><th rowspan=\"2\">SQL-ID</th><th rowspan=\"2\">Statement</th><th "
                      "colspan=\"3\">Fetch Time</th><th colspan=\"3\">Average Fetch "
                      "Time</th><th colspan=\"3\">Executions</th><th "
                      "colspan=\"3\">Errors</th><th colspan=\"3\">%Total</th><th "
                      "colspan=\"3\">Total Elapsed Time</th></tr>\n<tr>"
                      "<th>1st</th><th>2nd</th><th>Diff</th><th>1st</th><th>2nd</th><th>Diff</th>"),
            std::string::npos);

  // Executions: both-period statements first, the first period's only
  // statement among them, the second period's only one last.
  const std::vector<std::string> rows = BodyRows(html, "class=\"combined-executions-results\"");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3].rfind("<tr><td>d3d9446802a44259</td><td><code>SELECT a.name FROM airlines a "
                          "ORDER BY a.name</code><div "
                          "class=\"texts\"></div></td><td>0</td><td>17</td><td>0.00%</td>",
                          0),
            0u)
      << rows[3];
  bool saw_hotel = false;
  for (size_t i = 0; i < 3; ++i) {
    if (rows[i].find("8f14e45fceea167a") == std::string::npos) continue;
    saw_hotel = true;
    // Escaped statement; 81 executions in both; errors 0 then 2.
    EXPECT_NE(rows[i].find("<code>SELECT h.name FROM `travel`.inventory.hotel h WHERE h.price "
                           "&lt; 100 &amp;&amp; h.city = &#34;Nice&#34;</code>"),
              std::string::npos);
    EXPECT_NE(
        rows[i].find("<td>81</td><td>81</td><td>0.00%</td><td>0</td><td>2</td><td>+Inf%</td>"),
        std::string::npos)
        << rows[i];
  }
  EXPECT_TRUE(saw_hotel);
}

// A new report is 0644 whatever the umask; an existing one is replaced whole
// and never gets wider permissions than it had.
TEST(WriteHTMLToFile, ReplacesContentAndNeverWidensMode) {
  TempDir dir;
  queries::QueryResults results = OnePeriod();
  const std::vector<queries::ResultWriter*> writers = results.GetResultWriters();
  const mode_t old_mask = umask(077);
  const std::string fresh = dir.File("fresh.html");
  base::Error fresh_err = WriteHTMLToFile("c", "7.6.2", "linux", writers, fresh);
  umask(old_mask);
  ASSERT_FALSE(fresh_err) << fresh_err.Message();
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::string path = dir.File("report.html");
  {
    std::ofstream old(path);
    old << std::string(100000, 'x');
  }
  chmod(path.c_str(), 0600);
  base::Error err = WriteHTMLToFile("c", "7.6.2", "linux", writers, path);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string html = ReadFile(path);
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(html.find('x' + std::string(20, 'x')), std::string::npos);
  EXPECT_EQ(html.substr(html.size() - 16), "</body>\n</html>\n");
}

// A section whose template does not match its data.
class BrokenSection : public queries::ResultWriter {
 public:
  explicit BrokenSection(std::string_view text) : text_(text) {}
  queries::TemplateAndData GetTemplateAndData() const override { return {text_, &data_}; }
  void SetTotalPercentage(Duration) override {}

 private:
  std::string_view text_;
  queries::NoData data_;
};

TEST(WriteHTMLToFile, FailedTemplateLeavesTheFileUntouched) {
  TempDir dir;
  const std::string path = dir.File("report.html");
  {
    std::ofstream old(path);
    old << "previous report";
  }
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"<p>{{.Missing}}</p>",
       "failed to create and execute query result template: failed to execute query result "
       "template: template: new_template:1: executing \"new_template\" at <.Missing>: can't "
       "evaluate field Missing in nothing"},
      {"<p>{{range .}}</p>",
       "failed to create and execute query result template: failed to parse query result "
       "template: template: new_template:1: unexpected EOF: range without {{end}}"},
  };
  for (const Case& c : cases) {
    BrokenSection broken(c.text);
    queries::ResultWriter* writers[] = {&broken};
    base::Error err = WriteHTMLToFile("c", "v", "os", writers, path);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(ReadFile(path), "previous report");
  }
}

TEST(WriteHTMLToFile, UnwritablePathIsAnError) {
  queries::QueryResults results;
  const std::vector<queries::ResultWriter*> writers = results.GetResultWriters();
  base::Error err = WriteHTMLToFile("c", "v", "os", writers, "/nonexistent-dir/report.html");
  EXPECT_EQ(err.Message(),
            "failed to write HTML file: create temporary file in /nonexistent-dir: No such file or "
            "directory");
}

TEST(LargeReportNotice, NamesTheRowsAndTheLimitOnlyForALargeReport) {
  const struct {
    size_t rows;
    std::string notice;
  } cases[] = {
      {0, ""},
      {2, ""},
      // Ten cells a row: just at the bound, and just past it.
      {100000, ""},
      {100001,
       "The report holds 100001 table rows: a browser may need more than 3 GB of memory and 30 s "
       "to open it. -l N keeps each section to its first N rows."},
  };
  for (const auto& c : cases) {
    queries::QueryResults results = OnePeriod();
    results.elapsedTime.rows.resize(c.rows);
    const std::vector<queries::ResultWriter*> writers = results.GetResultWriters();
    EXPECT_EQ(LargeReportNotice(writers), c.notice) << c.rows << " rows";
  }
}

// A shell command that runs headless Chromium, bounded, with a fresh profile in
// `dir`, then `args`.
std::string ChromiumCommand(const TempDir& dir, const std::string& args) {
  return "timeout 120 chromium --headless --no-sandbox --disable-gpu "
         "--disable-background-networking --disable-component-update --disable-sync "
         "--no-first-run --user-data-dir=" +
         dir.File("profile") + " " + args;
}

// Renders a report in headless Chromium into a screenshot next to the build,
// for a look at it.
void RenderInChromium(std::span<queries::ResultWriter* const> writers, const std::string& name) {
  TempDir dir;
  const std::string html = dir.File("report.html");
  const char* out_dir = getenv("HD_BINARY_DIR");
  const std::string png = std::string(out_dir ? out_dir : "/tmp") + "/" + name + ".png";
  std::filesystem::remove(png);
  ASSERT_FALSE(WriteHTMLToFile("fake-cluster", "8.0.0", "x86_64-linux", writers, html));
  const std::string cmd =
      ChromiumCommand(dir, "--window-size=1600,2400 --screenshot=" + png + " file://" + html +
                               " >" + dir.File("chromium.log") + " 2>&1");
  ASSERT_EQ(system(cmd.c_str()), 0) << ReadFile(dir.File("chromium.log"));
  const std::string image = ReadFile(png);
  ASSERT_GT(image.size(), 1000u);
  EXPECT_EQ(image.substr(1, 3), "PNG");
}

TEST_F(TwoPeriods, RendersInHeadlessChromium) {
  if (system("command -v chromium >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "chromium is not installed";
  }
  RenderInChromium(first_.GetResultWriters(), "one_period_report");
  RenderInChromium(combined_.GetResultWriters(), "two_period_report");
}

// Where headless Chromium lays out the cell that holds `token`:
// "WIDTH FIGURE_RIGHT VIEWPORT_WIDTH" in CSS pixels, FIGURE_RIGHT being the
// right edge of the first figure cell beside it (after it when the statement
// comes before the figures, the row's first cell when it comes last). The
// report is measured by a copy with a script, so the report itself stays
// free of scripts.
std::string MeasureStatementCell(std::span<queries::ResultWriter* const> writers,
                                 const std::string& token) {
  TempDir dir;
  const std::string html = dir.File("report.html");
  EXPECT_FALSE(WriteHTMLToFile("fake-cluster", "8.0.0", "x86_64-linux", writers, html));
  std::string doc = ReadFile(html);
  const std::string script =
      "<script>const c = [...document.querySelectorAll('td')].find(e => "
      "e.textContent.includes('" +
      token +
      "'));"
      "const f = c.nextElementSibling || c.parentElement.firstElementChild;"
      "document.body.setAttribute('data-measure', [c.getBoundingClientRect().width, "
      "f.getBoundingClientRect().right, innerWidth].map(Math.round).join(' '));</script>";
  doc.insert(doc.rfind("</body>"), script);
  const std::string page = dir.File("measured.html");
  std::ofstream(page) << doc;
  const std::string cmd =
      ChromiumCommand(dir, "--window-size=1280,1000 --dump-dom file://" + page + " >" +
                               dir.File("dom.html") + " 2>" + dir.File("chromium.log"));
  EXPECT_EQ(system(cmd.c_str()), 0) << ReadFile(dir.File("chromium.log"));
  std::smatch m;
  const std::string dom = ReadFile(dir.File("dom.html"));
  if (!std::regex_search(dom, m, std::regex("data-measure=\"([^\"]*)\""))) return "";
  return m[1];
}

TEST_F(TwoPeriods, LongTokenWrapsInsideItsStatementCell) {
  if (system("command -v chromium >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "chromium is not installed";
  }
  const std::string token = "tok" + std::string(3000, '7');
  first_.elapsedTime.rows.at(0).Statement = "SELECT * FROM t WHERE k = \"" + token + "\"";
  queries::CombinedQueryResults combined = queries::CombineQueryResults(first_, second_);
  const struct {
    const char* name;
    std::vector<queries::ResultWriter*> writers;
  } cases[] = {
      {"one period (figures before the statement)", first_.GetResultWriters()},
      {"two periods (figures after the statement)", combined.GetResultWriters()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int width = 0, figure_right = 0, viewport = 0;
    const std::string measured = MeasureStatementCell(c.writers, token);
    ASSERT_EQ(std::sscanf(measured.c_str(), "%d %d %d", &width, &figure_right, &viewport), 3)
        << measured;
    EXPECT_EQ(viewport, 1280);
    EXPECT_LT(width, viewport) << "the token does not wrap inside its cell";
    EXPECT_LE(figure_right, viewport) << "the figures beside the statement are out of view";
  }
}

}  // namespace
}  // namespace tallyrun
