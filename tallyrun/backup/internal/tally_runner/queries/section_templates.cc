// The report's section templates. The ranking sections are built once from
// tables of their columns and descriptions so that the heading row, the body
// row and the descriptions cannot drift apart.

#include <string>
#include <vector>

#include "backup/internal/tally_runner/queries/combined.h"
#include "backup/internal/tally_runner/queries/records.h"

namespace queries {
namespace {

enum class Print { kPlain, kMilliseconds, kTwoDecimals };

struct Cell {
  std::string field;
  Print print = Print::kPlain;
};

struct Column {
  std::string heading;
  std::vector<Cell> cells;
  std::string separator = " / ";
  bool code = false;  // the cell sits in a code element
};

struct Description {
  std::string label;
  std::string text;
};

struct RankingSection {
  std::string anchor;
  std::string heading;
  std::string table_class;
  std::vector<Description> descriptions;
  std::vector<Column> columns;
};

// A compared group: its heading, the field name without 1, 2 or Diff, and
// how both periods' values print. The difference always prints with two
// decimals and "%".
struct Group {
  std::string heading;
  std::string field;
  Print print = Print::kPlain;
};

struct CombinedSection {
  std::string anchor;
  std::string heading;
  std::string block_class;
  std::vector<Description> descriptions;
  std::vector<Group> groups;
};

std::string Action(const std::string& field, Print print) {
  switch (print) {
    case Print::kMilliseconds:
      return "{{." + field + " | formatDurationToMilliseconds}}";
    case Print::kTwoDecimals:
      return "{{." + field + " | formatFloat64}}";
    case Print::kPlain:
      break;
  }
  return "{{." + field + "}}";
}

void AppendDescriptions(const std::vector<Description>& descriptions, std::string* out) {
  for (const Description& d : descriptions) {
    *out += "<p><span class=\"label\">";
    *out += d.label;
    *out += "</span> - ";
    *out += d.text;
    *out += "</p>\n";
  }
}

// A ranking table sits in a block of class "rows", which the report's style
// lets a browser leave unrendered while it is out of view.
std::string BuildRanking(const RankingSection& s) {
  std::string out = "<div id=\"" + s.anchor + "\">\n<h2>" + s.heading + "</h2>\n";
  AppendDescriptions(s.descriptions, &out);
  out += "<div class=\"rows\"><table class=\"" + s.table_class + "\">\n<tr>";
  for (const Column& c : s.columns) out += "<th>" + c.heading + "</th>";
  out += "</tr>\n{{range .}}<tr>";
  for (const Column& c : s.columns) {
    out += c.code ? "<td><code>" : "<td>";
    for (size_t i = 0; i < c.cells.size(); ++i) {
      if (i > 0) out += c.separator;
      out += Action(c.cells[i].field, c.cells[i].print);
    }
    out += c.code ? "</code></td>" : "</td>";
  }
  out += "</tr>\n{{end}}</table></div>\n</div>\n";
  return out;
}

std::string BuildCombined(const CombinedSection& s) {
  std::string out =
      "<div id=\"" + s.anchor + "\" class=\"" + s.block_class + "\">\n<h2>" + s.heading + "</h2>\n";
  AppendDescriptions(s.descriptions, &out);
  out +=
      "<div class=\"rows\"><table>\n<tr><th rowspan=\"2\">SQL-ID</th><th "
      "rowspan=\"2\">Statement</th>";
  for (const Group& g : s.groups) out += "<th colspan=\"3\">" + g.heading + "</th>";
  out += "</tr>\n<tr>";
  for (size_t i = 0; i < s.groups.size(); ++i) out += "<th>1st</th><th>2nd</th><th>Diff</th>";
  // The mark stands under the text; empty, its block takes no room.
  out +=
      "</tr>\n{{range .}}<tr><td>{{.SQLID}}</td><td><code>{{.Statement}}</code>"
      "<div class=\"texts\">{{.Texts}}</div></td>";
  for (const Group& g : s.groups) {
    const std::string& f = g.field;
    out += "<td>" + Action(f + "1", g.print) + "</td><td>" + Action(f + "2", g.print) +
           "</td><td>" + Action(f + "Diff", Print::kTwoDecimals) + "%</td>";
  }
  out += "</tr>\n{{end}}</table></div>\n</div>\n";
  return out;
}

constexpr std::string_view kStatisticsList =
    "<div>\n<br>\n<h2 class=\"label\">SQL++ Statistics List</h2>\n"
    "<a href=\"#ordered-by-elapsed-time\">SQL++ ordered by Elapsed Time</a><br>\n"
    "<a href=\"#ordered-by-cpu-time\">SQL++ ordered by CPU Time</a><br>\n"
    "<a href=\"#ordered-by-primary-scan-time\">SQL++ ordered by Primary Scan Time</a><br>\n"
    "<a href=\"#ordered-by-sequential-scan-time\">SQL++ ordered by Sequential Scan Time</a><br>\n"
    "<a href=\"#ordered-by-memory-usage\">SQL++ ordered by Memory Usage</a><br>\n"
    "<a href=\"#ordered-by-fetch-time\">SQL++ ordered by Fetch Time</a><br>\n"
    "<a href=\"#ordered-by-execution-count\">SQL++ ordered by Executions</a><br>\n"
    "<a href=\"#ordered-by-docs-sorted\">SQL++ ordered by Docs Sorted</a>\n"
    "</div>\n";

constexpr std::string_view kSummaryTemplate =
    "<div class=\"summary-results\">\n<br>\n"
    "<div><span class=\"label\">Snapshot Start Time:</span> {{.SnapshotStart}}</div>\n"
    "<div><span class=\"label\">Snapshot End Time:</span> {{.SnapshotEnd}}</div>\n"
    "<div><span class=\"label\">Elapsed Time:</span> {{.ElapsedTime}}</div>\n"
    "<div><span class=\"label\">Total Database Time:</span> {{.TotalDBTime}}</div>\n"
    "<br>\n"
    "<div><span class=\"label\">Total Requests:</span> {{.TotalRequests}}</div>\n"
    "<div><span class=\"label\">Total Errors:</span> {{.TotalErrors}}</div>\n"
    "<div><span class=\"label\">Total Unique Statements:</span> {{.TotalUniqueStatements}}</div>\n"
    "<div><span class=\"label\">Number of Primary Scans:</span> {{.NumPrimaryScans}}</div>\n"
    "<div><span class=\"label\">Number of Sequential Scans:</span> {{.NumSequentialScans}}</div>\n"
    "<div><span class=\"label\">Average Elapsed Time:</span> "
    "{{.AvgElapsedTime | formatDurationToMilliseconds}}</div>\n"
    "<div><span class=\"label\">Average CPU Time:</span> "
    "{{.AvgCPUTime | formatDurationToMilliseconds}}</div>\n"
    "<div><span class=\"label\">Average Result Count:</span> "
    "{{.AvgResultCount | formatFloat64}}</div>\n"
    "<div><span class=\"label\">Average Result Size:</span> "
    "{{.AvgResultSize | formatFloat64}}</div>\n"
    "</div>\n";

std::string CombinedSummaryRow(std::string_view label, std::string_view field, Print print) {
  const std::string f(field);
  return "<tr><td>" + std::string(label) + "</td><td>" + Action(f + "1", print) + "</td><td>" +
         Action(f + "2", print) + "</td><td>" + Action(f + "Diff", Print::kTwoDecimals) +
         "</td></tr>\n";
}

std::string BuildCombinedSummary() {
  std::string out =
      "<div class=\"combined-summary-results\">\n<br>\n<h2>Combined Summary</h2>\n<table>\n"
      "<tr><th>Field</th><th>Value 1</th><th>Value 2</th><th>%Diff</th></tr>\n"
      "<tr><td>Snapshot Start Time</td><td>{{.SnapshotStart1}}</td><td>{{.SnapshotStart2}}</td>"
      "<td></td></tr>\n"
      "<tr><td>Snapshot End Time</td><td>{{.SnapshotEnd1}}</td><td>{{.SnapshotEnd2}}</td>"
      "<td></td></tr>\n";
  const struct {
    std::string_view label, field;
    Print print;
  } rows[] = {
      {"Elapsed Time", "ElapsedTime", Print::kPlain},
      {"Total Database Time", "TotalDBTime", Print::kPlain},
      {"Total Requests", "TotalRequests", Print::kPlain},
      {"Total Errors", "TotalErrors", Print::kPlain},
      {"Total Unique Statements", "TotalUniqueStatements", Print::kPlain},
      {"Number of Primary Scans", "NumPrimaryScans", Print::kPlain},
      {"Number of Sequential Scans", "NumSequentialScans", Print::kPlain},
      {"Average Elapsed Time", "AvgElapsedTime", Print::kMilliseconds},
      {"Average CPU Time", "AvgCPUTime", Print::kMilliseconds},
      {"Average Result Count", "AvgResultCount", Print::kTwoDecimals},
      {"Average Result Size", "AvgResultSize", Print::kTwoDecimals},
  };
  for (const auto& r : rows) out += CombinedSummaryRow(r.label, r.field, r.print);
  out += "</table>\n</div>\n";
  return out + std::string(kStatisticsList);
}

// Columns and descriptions that several sections share.
const Column kExecutions{"Executions", {{"Executions"}}};
const Column kErrors{"Errors", {{"Errors"}}};
const Column kTotalElapsedTime{"Total Elapsed Time", {{"TotalElapsedTime", Print::kMilliseconds}}};
const Column kSQLID{"SQL-ID", {{"SQLID"}}};
const Column kStatement{"Statement", {{"Statement"}}, "", /*code=*/true};
const Column kCPUShare{"%CPU", {{"CPUPercentage"}}};
const Column kFetchShare{"%Fetch", {{"FetchPercentage"}}};

const Description kTotalElapsedTimeText{"Total Elapsed Time",
                                        "The total elapsed time for all executions of this query"};
const Description kExecutionsText{"Executions", "The number of executions of this query"};
const Description kAllExecutionsText{"Executions", "The total number of executions of this query"};
const Description kQueryExecutionsText{"Executions", "The number of executions of the query"};
const Description kErrorsText{"Errors",
                              "The total number of errors encountered during query execution"};
const Description kSQLIDText{"SQL-ID", "This is the hash value of this query statement"};
const Description kQuerySQLIDText{"SQL-ID", "This is the hash value of the query statement"};
const Description kStatementText{"Statement", "The SQL++ statement"};
const Description kCPUShareText{"%CPU", "CPU Time as a percentage of Total Elapsed Time"};
const Description kFetchShareText{"%Fetch", "Fetch Time as a percentage of Total Elapsed Time"};
const Description kSortedElapsedText{"Total Elapsed Time",
                                     "The elapsed time for all executions of this query"};

// Min / max / avg of one measure, the average printed as given.
Column Range3(std::string heading, std::string min, std::string max, std::string avg, Print print,
              Print avg_print, std::string sep) {
  return Column{heading, {{min, print}, {max, print}, {avg, avg_print}}, sep};
}

RankingSection ScanSection(std::string_view kind, std::string_view lower) {
  const std::string k(kind);
  const std::string l(lower);
  return RankingSection{
      "ordered-by-" + l + "-scan-time",
      std::string("SQL++ ordered by " + k + " Scan Time"),
      std::string(l + "-scan-time-results"),
      {
          {std::string("Total " + k + " Scan Time"),
           std::string("The total " + l + " scan time for all executions of this query")},
          kExecutionsText,
          kErrorsText,
          {std::string(k + " Scan Time (Min/Max/Avg)"),
           std::string("The min/max/avg " + l + " scan time of this query")},
          {std::string(k + " Scan Docs (Min/Max/Avg)"),
           std::string("The min/max/avg " + l + " scan docs of this query")},
          kTotalElapsedTimeText,
          {std::string("%" + k),
           std::string(k + " Scan Time as a percentage of Total Elapsed Time")},
          kFetchShareText,
          kSQLIDText,
          kStatementText,
      },
      {
          Column{std::string("Total " + k + " Scan Time"),
                 {{std::string("Total" + k + "ScanTime"), Print::kMilliseconds}}},
          kExecutions,
          kErrors,
          Range3(std::string(k + " Scan Time (Min/Max/Avg)"), std::string("Min" + k + "ScanTime"),
                 std::string("Max" + k + "ScanTime"), std::string("Avg" + k + "ScanTime"),
                 Print::kMilliseconds, Print::kMilliseconds, " / "),
          Range3(std::string(k + " Scan Docs (Min/Max/Avg)"), std::string("Min" + k + "ScanDocs"),
                 std::string("Max" + k + "ScanDocs"), std::string("Avg" + k + "ScanDocs"),
                 Print::kPlain, Print::kTwoDecimals, " / "),
          kTotalElapsedTime,
          Column{std::string("%" + k), {{"CPUPercentage"}}},
          kFetchShare,
          kSQLID,
          kStatement,
      },
  };
}

CombinedSection CombinedScanSection(std::string_view kind, std::string_view lower) {
  const std::string k(kind);
  const std::string l(lower);
  return CombinedSection{
      std::string("ordered-by-" + l + "-scan-time"),
      std::string("Top SQL++ Comparison by " + k + " Scan Time"),
      std::string("combined-" + l + "-scan-time-results"),
      {
          kSQLIDText,
          kStatementText,
          {std::string("Total " + k + " Scan Time"),
           std::string("The total " + l + " scan time for all executions of this query")},
          kExecutionsText,
          kErrorsText,
          {std::string("Average " + k + " Scan Time"),
           std::string("The average " + l + " scan time of this query")},
          {std::string("Average " + k + " Scan Docs"),
           std::string("The average number of documents scanned in " + l + " scans")},
          {"%Total", std::string(k + " Scan Time as a percentage of Total DB Time")},
          kTotalElapsedTimeText,
          kCPUShareText,
          kFetchShareText,
      },
      {
          {std::string("Total " + k + " Scan Time"), std::string("Total" + k + "ScanTime"),
           Print::kMilliseconds},
          {"Executions", "Executions"},
          {"Errors", "Errors"},
          {std::string("Average " + k + " Scan Time"), std::string("Avg" + k + "ScanTime"),
           Print::kMilliseconds},
          {std::string("Average " + k + " Scan Docs"), std::string("Avg" + k + "ScanDocs"),
           Print::kTwoDecimals},
          {"%Total", "TotalPercentage", Print::kTwoDecimals},
          {"Total Elapsed Time", "TotalElapsedTime", Print::kMilliseconds},
          {"%CPU", "CPUPercentage"},
          {"%Fetch", "FetchPercentage"},
      },
  };
}

const RankingSection& ElapsedTimeSection() {
  static const RankingSection kSection{
      "ordered-by-elapsed-time",
      "SQL++ ordered by Elapsed Time",
      "elapsed-time-results",
      {
          kTotalElapsedTimeText,
          kExecutionsText,
          kErrorsText,
          {"Elapsed Time (Min/Max/Avg)", "The min/max/avg elapsed time for this query"},
          {"Run Time (Min/Max/Avg)", "The min/max/avg run time for this query"},
          {"%Total", "Total Elapsed Time as a percentage of Total DB time"},
          kCPUShareText,
          kFetchShareText,
          kSQLIDText,
          kStatementText,
      },
      {
          kTotalElapsedTime,
          kExecutions,
          kErrors,
          Range3("Elapsed Time (Min/Max/Avg)", "MinElapsedTime", "MaxElapsedTime", "AvgElapsedTime",
                 Print::kMilliseconds, Print::kMilliseconds, ", "),
          Range3("Run Time (Min/Max/Avg)", "MinRunTime", "MaxRunTime", "AvgRunTime",
                 Print::kMilliseconds, Print::kMilliseconds, ", "),
          {"%Total", {{"TotalPercentage", Print::kTwoDecimals}}},
          kCPUShare,
          kFetchShare,
          kSQLID,
          kStatement,
      },
  };
  return kSection;
}

const RankingSection& CPUTimeSection() {
  static const RankingSection kSection{
      "ordered-by-cpu-time",
      "SQL++ ordered by CPU Time",
      "cpu-time-results",
      {
          {"Total CPU time", "The total CPU time for all executions of this query"},
          kExecutionsText,
          kErrorsText,
          {"CPU Time (Min/Max/Avg)", "The min/max/avg CPU time for this query"},
          {"%Total", "Total CPU Time as a percentage of Total DB time"},
          kTotalElapsedTimeText,
          kCPUShareText,
          kFetchShareText,
          kSQLIDText,
          kStatementText,
      },
      {
          {"Total CPU Time", {{"TotalCPUTime", Print::kMilliseconds}}},
          kExecutions,
          kErrors,
          Range3("CPU Time (Min/Max/Avg)", "MinCPUTime", "MaxCPUTime", "AvgCPUTime",
                 Print::kMilliseconds, Print::kMilliseconds, ", "),
          {"%Total", {{"TotalPercentage", Print::kTwoDecimals}}},
          kTotalElapsedTime,
          kCPUShare,
          kFetchShare,
          kSQLID,
          kStatement,
      },
  };
  return kSection;
}

const RankingSection& MemUsageSection() {
  static const RankingSection kSection{
      "ordered-by-memory-usage",
      "SQL++ ordered by Memory Usage",
      "mem-usage-results",
      {
          {"Total Memory Used", "The total query memory consumed."},
          {"Memory Used (Min/Max/Avg)", "The min/max/avg memory used for this query"},
          kExecutionsText,
          kErrorsText,
          kSQLIDText,
          kStatementText,
      },
      {
          {"Total Memory Used (MB)", {{"TotalMemMB"}}},
          Range3("Memory Used (Min/Max/Avg) (MB)", "MinMemMB", "MaxMemMB", "AvgMemMB",
                 Print::kPlain, Print::kPlain, " / "),
          kExecutions,
          kErrors,
          kSQLID,
          kStatement,
      },
  };
  return kSection;
}

const RankingSection& KVFetchTimeSection() {
  static const RankingSection kSection{
      "ordered-by-fetch-time",
      "SQL++ ordered by Fetch Time",
      "kv-fetch-time-results",
      {
          {"Total Fetch Time", "Total KV fetch time of all executions of this query"},
          kExecutionsText,
          kErrorsText,
          {"Fetch Time (Min/Max/Avg)", "The min/max/avg fetch time for this query"},
          {"%Total", "Fetch Time as a percentage of Total Elapsed Time"},
          kTotalElapsedTimeText,
          kSQLIDText,
          kStatementText,
      },
      {
          {"Total Fetch Time", {{"TotalFetchTime", Print::kMilliseconds}}},
          kExecutions,
          kErrors,
          Range3("Fetch Time (Min/Max/Avg)", "MinFetchTime", "MaxFetchTime", "AvgFetchTime",
                 Print::kMilliseconds, Print::kMilliseconds, " / "),
          {"%Total", {{"FetchPercentage", Print::kTwoDecimals}}},
          kTotalElapsedTime,
          kSQLID,
          kStatement,
      },
  };
  return kSection;
}

const RankingSection& ExecutionsSection() {
  static const RankingSection kSection{
      "ordered-by-execution-count",
      "SQL++ ordered by Executions",
      "executions-results",
      {
          kAllExecutionsText,
          kErrorsText,
          {"Total Docs Processed", "Total docs processed"},
          {"Docs Processed (Min/Max/Avg)", "The min/max/avg docs processed for this query"},
          {"Docs Fetched (Min/Max/Avg)", "The min/max/avg docs fetched for this query"},
          kTotalElapsedTimeText,
          kCPUShareText,
          {"%Fetch", "KV Fetch time as a percentage of Total Elapsed Time"},
          kSQLIDText,
          kStatementText,
      },
      {
          kExecutions,
          kErrors,
          {"Total Docs Processed", {{"TotalResultDocs"}}},
          Range3("Result Docs (Min/Max/Avg)", "MinResultDocs", "MaxResultDocs", "AvgResultDocs",
                 Print::kPlain, Print::kTwoDecimals, " / "),
          Range3("Fetched Docs (Min/Max/Avg)", "MinFetchedDocs", "MaxFetchedDocs", "AvgFetchedDocs",
                 Print::kPlain, Print::kTwoDecimals, " / "),
          kTotalElapsedTime,
          kCPUShare,
          kFetchShare,
          kSQLID,
          kStatement,
      },
  };
  return kSection;
}

const RankingSection& DocsSortedSection() {
  static const RankingSection kSection{
      "ordered-by-docs-sorted",
      "SQL++ ordered by Docs Sorted",
      "queries-by-docs-sorted-results",
      {
          {"Total Docs Sorted", "The total number of documents that required sorting"},
          kAllExecutionsText,
          kErrorsText,
          {"Docs sorted (Min/Max/Avg)", "The min/max/avg docs sorted for this query"},
          kSortedElapsedText,
          kCPUShareText,
          kSQLIDText,
          kStatementText,
      },
      {
          {"Total Docs Sorted", {{"TotalDocsSorted"}}},
          kExecutions,
          kErrors,
          Range3("Sorted Docs (Min/Max/Avg)", "MinSortedDocs", "MaxSortedDocs", "AvgSortedDocs",
                 Print::kPlain, Print::kTwoDecimals, " / "),
          kTotalElapsedTime,
          kCPUShare,
          kSQLID,
          kStatement,
      },
  };
  return kSection;
}

const CombinedSection& CombinedElapsedTimeSection() {
  static const CombinedSection kSection{
      "ordered-by-elapsed-time",
      "Top SQL++ Comparison by Elapsed Time",
      "combined-elapsed-time-results",
      {
          kSQLIDText,
          kStatementText,
          kTotalElapsedTimeText,
          kExecutionsText,
          kErrorsText,
          {"Average Elapsed Time", "The average elapsed time of this query"},
          {"Average Run Time", "The average run time of this query"},
          {"%Total", "Total Elapsed Time as a percentage of Total DB time"},
          kCPUShareText,
          kFetchShareText,
      },
      {
          {"Total Elapsed Time", "TotalElapsedTime", Print::kMilliseconds},
          {"Executions", "Executions"},
          {"Errors", "Errors"},
          {"Average Elapsed Time", "AvgElapsedTime", Print::kMilliseconds},
          {"Average Run Time", "AvgRunTime", Print::kMilliseconds},
          {"%Total", "TotalPercentage", Print::kTwoDecimals},
          {"%CPU", "CPUPercentage"},
          {"%Fetch", "FetchPercentage"},
      },
  };
  return kSection;
}

const CombinedSection& CombinedCPUTimeSection() {
  static const CombinedSection kSection{
      "ordered-by-cpu-time",
      "Top SQL++ Comparison by CPU Time",
      "combined-cpu-time-results",
      {
          kSQLIDText,
          kStatementText,
          {"Total CPU time", "The total CPU time for all executions of this query"},
          kExecutionsText,
          kErrorsText,
          {"Average CPU Time", "The average CPU time of this query"},
          {"%Total", "Total CPU Time as a percentage of Total DB Time"},
          kTotalElapsedTimeText,
          kCPUShareText,
          kFetchShareText,
      },
      {
          {"Total CPU Time", "TotalCPUTime", Print::kMilliseconds},
          {"Executions", "Executions"},
          {"Errors", "Errors"},
          {"Average CPU Time", "AvgCPUTime", Print::kMilliseconds},
          {"%Total", "TotalPercentage", Print::kTwoDecimals},
          {"Total Elapsed Time", "TotalElapsedTime", Print::kMilliseconds},
          {"%CPU", "CPUPercentage"},
          {"%Fetch", "FetchPercentage"},
      },
  };
  return kSection;
}

const CombinedSection& CombinedMemUsageSection() {
  static const CombinedSection kSection{
      "ordered-by-memory-usage",
      "Top SQL++ Comparison by Memory Used",
      "combined-mem-usage-results",
      {
          kQuerySQLIDText,
          kStatementText,
          {"Memory Used", "The total query memory consumed"},
          {"Average Memory", "The average memory consumed by this query"},
          kQueryExecutionsText,
          kErrorsText,
      },
      {
          {"Total Memory", "TotalMem"},
          {"Average Memory (MB)", "AvgMem"},
          {"Executions", "Executions"},
          {"Errors", "Errors"},
      },
  };
  return kSection;
}

const CombinedSection& CombinedKVFetchTimeSection() {
  static const CombinedSection kSection{
      "ordered-by-fetch-time",
      "Top SQL++ Comparison by Fetch Time",
      "combined-kv-fetch-time-results",
      {
          kQuerySQLIDText,
          kStatementText,
          {"Fetch Time", "Total KV fetch time"},
          kQueryExecutionsText,
          kErrorsText,
          {"Average Fetch Time", "The average fetch time"},
          {"%Total", "Fetch Time as a percentage of Elapsed time"},
          kTotalElapsedTimeText,
      },
      {
          {"Fetch Time", "FetchTime", Print::kMilliseconds},
          {"Average Fetch Time", "AvgFetchTime", Print::kMilliseconds},
          {"Executions", "Executions"},
          {"Errors", "Errors"},
          {"%Total", "FetchPercentage"},
          {"Total Elapsed Time", "TotalElapsedTime", Print::kMilliseconds},
      },
  };
  return kSection;
}

const CombinedSection& CombinedExecutionsSection() {
  static const CombinedSection kSection{
      "ordered-by-execution-count",
      "Top SQL++ Comparison by Executions",
      "combined-executions-results",
      {
          kQuerySQLIDText,
          kStatementText,
          kAllExecutionsText,
          kErrorsText,
          {"Total Result Docs", "Total result docs for this query"},
          {"Average Result Docs", "Average result docs for this query"},
          {"Average Fetched Docs", "Average fetched docs for this query"},
          kTotalElapsedTimeText,
          kCPUShareText,
          {"%Fetch", "KV Fetch Time as a percentage of Total Elapsed Time"},
      },
      {
          {"Executions", "Executions"},
          {"Errors", "Errors"},
          {"Total Result Docs", "TotalResultDocs"},
          {"Average Result Docs", "AvgResultDocs", Print::kTwoDecimals},
          {"Average Fetched Docs", "AvgFetchedDocs", Print::kTwoDecimals},
          {"Total Elapsed Time", "TotalElapsedTime", Print::kMilliseconds},
          {"%CPU", "CPUPercentage"},
          {"%Fetch", "FetchPercentage"},
      },
  };
  return kSection;
}

const CombinedSection& CombinedDocsSortedSection() {
  static const CombinedSection kSection{
      "ordered-by-docs-sorted",
      "Top SQL++ Comparison by Docs Sorted",
      "combined-docs-sorted-results",
      {
          kSQLIDText,
          kStatementText,
          {"Total Docs Sorted", "The total number of documents that required sorting"},
          {"Average Docs Sorted", "The average number of documents that required sorting"},
          kAllExecutionsText,
          kErrorsText,
          kSortedElapsedText,
          kCPUShareText,
      },
      {
          {"Total Docs Sorted", "TotalDocsSorted"},
          {"Average Docs Sorted", "AvgDocsSorted", Print::kTwoDecimals},
          {"Executions", "Executions"},
          {"Errors", "Errors"},
          {"Total Elapsed Time", "TotalElapsedTime", Print::kMilliseconds},
          {"%CPU", "CPUPercentage"},
      },
  };
  return kSection;
}

}  // namespace

template <>
std::string_view SectionTemplate<SummaryResult>() {
  static const std::string kText = std::string(kSummaryTemplate) + std::string(kStatisticsList);
  return kText;
}

#define HD_SECTION_TEMPLATE(Kind, Builder, section) \
  template <>                                       \
  std::string_view Kind<section##Result>() {        \
    static const std::string kText = Builder;       \
    return kText;                                   \
  }

HD_SECTION_TEMPLATE(SectionTemplate, BuildRanking(ElapsedTimeSection()), ElapsedTime)
HD_SECTION_TEMPLATE(SectionTemplate, BuildRanking(CPUTimeSection()), CPUTime)
HD_SECTION_TEMPLATE(SectionTemplate, BuildRanking(ScanSection("Primary", "primary")),
                    PrimaryScanTime)
HD_SECTION_TEMPLATE(SectionTemplate, BuildRanking(ScanSection("Sequential", "sequential")),
                    SequentialScanTime)
HD_SECTION_TEMPLATE(SectionTemplate, BuildRanking(MemUsageSection()), MemUsage)
HD_SECTION_TEMPLATE(SectionTemplate, BuildRanking(KVFetchTimeSection()), KVFetchTime)
HD_SECTION_TEMPLATE(SectionTemplate, BuildRanking(ExecutionsSection()), Executions)
HD_SECTION_TEMPLATE(SectionTemplate, BuildRanking(DocsSortedSection()), DocsSorted)

HD_SECTION_TEMPLATE(CombinedSectionTemplate, BuildCombinedSummary(), Summary)
HD_SECTION_TEMPLATE(CombinedSectionTemplate, BuildCombined(CombinedElapsedTimeSection()),
                    ElapsedTime)
HD_SECTION_TEMPLATE(CombinedSectionTemplate, BuildCombined(CombinedCPUTimeSection()), CPUTime)
HD_SECTION_TEMPLATE(CombinedSectionTemplate,
                    BuildCombined(CombinedScanSection("Primary", "primary")), PrimaryScanTime)
HD_SECTION_TEMPLATE(CombinedSectionTemplate,
                    BuildCombined(CombinedScanSection("Sequential", "sequential")),
                    SequentialScanTime)
HD_SECTION_TEMPLATE(CombinedSectionTemplate, BuildCombined(CombinedMemUsageSection()), MemUsage)
HD_SECTION_TEMPLATE(CombinedSectionTemplate, BuildCombined(CombinedKVFetchTimeSection()),
                    KVFetchTime)
HD_SECTION_TEMPLATE(CombinedSectionTemplate, BuildCombined(CombinedExecutionsSection()), Executions)
HD_SECTION_TEMPLATE(CombinedSectionTemplate, BuildCombined(CombinedDocsSortedSection()), DocsSorted)
#undef HD_SECTION_TEMPLATE

}  // namespace queries
