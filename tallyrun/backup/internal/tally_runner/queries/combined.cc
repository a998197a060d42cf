#include "backup/internal/tally_runner/queries/combined.h"

#include <cmath>
#include <limits>
#include <unordered_map>

namespace queries {
namespace {

double AsReal(const FieldValue& v) {
  struct Real {
    double operator()(int64_t x) const { return static_cast<double>(x); }
    double operator()(double x) const { return x; }
    double operator()(Duration x) const { return static_cast<double>(x.count()); }
    double operator()(const std::string&) const { return std::numeric_limits<double>::quiet_NaN(); }
    double operator()(const Timestamp&) const { return std::numeric_limits<double>::quiet_NaN(); }
  };
  return std::visit(Real{}, v);
}

// The zero value of v's kind.
FieldValue ZeroLike(const FieldValue& v) {
  return std::visit([](const auto& x) -> FieldValue { return std::decay_t<decltype(x)>{}; }, v);
}

template <typename Source>
FieldValue SourceValue(const Source& record, std::string_view field) {
  for (const FieldSpec<Source>& f : Source::Fields()) {
    if (f.name == field) return f.Get(record);
  }
  return FieldValue();  // the tables below name only existing fields
}

// The groups of a record, with one period's values and zeros for the other.
template <typename Source>
std::vector<ComparedValue> OnePeriod(const Source& record, std::span<const CombinedGroup> specs,
                                     bool is_first) {
  std::vector<ComparedValue> groups;
  groups.reserve(specs.size());
  for (const CombinedGroup& g : specs) {
    FieldValue v = SourceValue(record, g.source);
    FieldValue zero = ZeroLike(v);
    groups.push_back(is_first ? ComparedValue{std::move(v), std::move(zero)}
                              : ComparedValue{std::move(zero), std::move(v)});
  }
  return groups;
}

// A keyed table of one period's combined rows, keeping first-seen order.
template <typename Source>
struct Table {
  std::vector<CombinedResult<Source>> rows;
  std::unordered_map<std::string, size_t> index;

  Table(const ResultList<Source>& list, bool is_first) {
    const auto specs = CombinedSpecFor<Source>().groups;
    for (const Source& r : list.rows) {
      CombinedResult<Source> c;
      c.SQLID = r.SQLID;
      c.Statement = r.Statement;
      c.groups = OnePeriod(r, specs, is_first);
      const auto [it, added] = index.emplace(r.SQLID, rows.size());
      if (added) {
        rows.push_back(std::move(c));
      } else {
        rows[it->second] = std::move(c);
      }
    }
  }
};

constexpr CombinedGroup kSummaryGroups[] = {
    {"ElapsedTime", "ElapsedTime"},
    {"TotalDBTime", "TotalDBTime"},
    {"NumPrimaryScans", "NumPrimaryScans"},
    {"NumSequentialScans", "NumSequentialScans"},
    {"TotalRequests", "TotalRequests"},
    {"TotalErrors", "TotalErrors"},
    {"TotalUniqueStatements", "TotalUniqueStatements"},
    {"AvgElapsedTime", "AvgElapsedTime"},
    {"AvgCPUTime", "AvgCPUTime"},
    {"AvgResultCount", "AvgResultCount"},
    {"AvgResultSize", "AvgResultSize"},
};

constexpr CombinedGroup kElapsedTimeGroups[] = {
    {"TotalElapsedTime", "TotalElapsedTime"},
    {"Executions", "Executions"},
    {"Errors", "Errors"},
    {"AvgElapsedTime", "AvgElapsedTime"},
    {"AvgRunTime", "AvgRunTime"},
    {"TotalPercentage", "TotalPercentage"},
    {"CPUPercentage", "CPUPercentage"},
    {"FetchPercentage", "FetchPercentage"},
};
constexpr CombinedGroup kCPUTimeGroups[] = {
    {"TotalCPUTime", "TotalCPUTime"},
    {"Executions", "Executions"},
    {"Errors", "Errors"},
    {"AvgCPUTime", "AvgCPUTime"},
    {"TotalPercentage", "TotalPercentage"},
    {"TotalElapsedTime", "TotalElapsedTime"},
    {"CPUPercentage", "CPUPercentage"},
    {"FetchPercentage", "FetchPercentage"},
};
constexpr CombinedGroup kPrimaryScanTimeGroups[] = {
    {"TotalPrimaryScanTime", "TotalPrimaryScanTime"},
    {"Executions", "Executions"},
    {"Errors", "Errors"},
    {"AvgPrimaryScanTime", "AvgPrimaryScanTime"},
    {"AvgPrimaryScanDocs", "AvgPrimaryScanDocs"},
    {"TotalPercentage", "TotalPercentage"},
    {"TotalElapsedTime", "TotalElapsedTime"},
    {"CPUPercentage", "CPUPercentage"},
    {"FetchPercentage", "FetchPercentage"},
};
constexpr CombinedGroup kSequentialScanTimeGroups[] = {
    {"TotalSequentialScanTime", "TotalSequentialScanTime"},
    {"Executions", "Executions"},
    {"Errors", "Errors"},
    {"AvgSequentialScanTime", "AvgSequentialScanTime"},
    {"AvgSequentialScanDocs", "AvgSequentialScanDocs"},
    {"TotalPercentage", "TotalPercentage"},
    {"TotalElapsedTime", "TotalElapsedTime"},
    {"CPUPercentage", "CPUPercentage"},
    {"FetchPercentage", "FetchPercentage"},
};
constexpr CombinedGroup kMemUsageGroups[] = {
    {"TotalMem", "TotalMemMB"},
    {"AvgMem", "AvgMemMB"},
    {"Executions", "Executions"},
    {"Errors", "Errors"},
};
constexpr CombinedGroup kKVFetchTimeGroups[] = {
    {"FetchTime", "TotalFetchTime"},
    {"Executions", "Executions"},
    {"Errors", "Errors"},
    {"AvgFetchTime", "AvgFetchTime"},
    {"FetchPercentage", "FetchPercentage"},
    {"TotalElapsedTime", "TotalElapsedTime"},
};
constexpr CombinedGroup kExecutionsGroups[] = {
    {"Executions", "Executions"},           {"Errors", "Errors"},
    {"TotalResultDocs", "TotalResultDocs"}, {"AvgResultDocs", "AvgResultDocs"},
    {"AvgFetchedDocs", "AvgFetchedDocs"},   {"CPUPercentage", "CPUPercentage"},
    {"FetchPercentage", "FetchPercentage"}, {"TotalElapsedTime", "TotalElapsedTime"},
};
constexpr CombinedGroup kDocsSortedGroups[] = {
    {"TotalDocsSorted", "TotalDocsSorted"},
    {"Executions", "Executions"},
    {"Errors", "Errors"},
    {"AvgDocsSorted", "AvgSortedDocs"},
    {"TotalElapsedTime", "TotalElapsedTime"},
    {"CPUPercentage", "CPUPercentage"},
};

}  // namespace

double calculatePercentageDifference(const FieldValue& a, const FieldValue& b) {
  const double x = AsReal(a);
  const double y = AsReal(b);
  if (x == 0 && y == 0) return 0;
  return (y - x) / x * 100;
}

std::optional<FieldValue> CompareField(std::span<const CombinedGroup> specs,
                                       const std::vector<ComparedValue>& groups,
                                       std::string_view name) {
  for (size_t i = 0; i < specs.size() && i < groups.size(); ++i) {
    const std::string_view g = specs[i].name;
    if (name.size() <= g.size() || name.substr(0, g.size()) != g) continue;
    const std::string_view suffix = name.substr(g.size());
    if (suffix == "1") return groups[i].first;
    if (suffix == "2") return groups[i].second;
    if (suffix == "Diff") return groups[i].diff;
  }
  return std::nullopt;
}

#define HD_COMBINED_SPEC(Source, groups_table)                         \
  template <>                                                          \
  const CombinedSpec& CombinedSpecFor<Source>() {                      \
    static const CombinedSpec kSpec{"Combined" #Source, groups_table}; \
    return kSpec;                                                      \
  }

HD_COMBINED_SPEC(ElapsedTimeResult, kElapsedTimeGroups)
HD_COMBINED_SPEC(CPUTimeResult, kCPUTimeGroups)
HD_COMBINED_SPEC(PrimaryScanTimeResult, kPrimaryScanTimeGroups)
HD_COMBINED_SPEC(SequentialScanTimeResult, kSequentialScanTimeGroups)
HD_COMBINED_SPEC(MemUsageResult, kMemUsageGroups)
HD_COMBINED_SPEC(KVFetchTimeResult, kKVFetchTimeGroups)
HD_COMBINED_SPEC(ExecutionsResult, kExecutionsGroups)
HD_COMBINED_SPEC(DocsSortedResult, kDocsSortedGroups)
#undef HD_COMBINED_SPEC

template <typename Source>
CombinedList<Source> NewCombinedResults(const ResultList<Source>& first,
                                        const ResultList<Source>& second) {
  Table<Source> a(first, /*is_first=*/true);
  Table<Source> b(second, /*is_first=*/false);
  std::vector<bool> joined(b.rows.size(), false);
  CombinedList<Source> out;
  out.rows.reserve(a.rows.size() + b.rows.size());
  for (CombinedResult<Source>& row : a.rows) {
    const auto it = b.index.find(row.SQLID);
    if (it != b.index.end()) {
      const CombinedResult<Source>& other = b.rows[it->second];
      joined[it->second] = true;
      for (size_t i = 0; i < row.groups.size(); ++i) {
        ComparedValue& g = row.groups[i];
        g.second = other.groups[i].second;
        g.diff = calculatePercentageDifference(g.first, g.second);
      }
    }
    out.rows.push_back(std::move(row));
  }
  for (size_t i = 0; i < b.rows.size(); ++i) {
    if (!joined[i]) out.rows.push_back(std::move(b.rows[i]));
  }
  return out;
}

template CombinedList<ElapsedTimeResult> NewCombinedResults(const ResultList<ElapsedTimeResult>&,
                                                            const ResultList<ElapsedTimeResult>&);
template CombinedList<CPUTimeResult> NewCombinedResults(const ResultList<CPUTimeResult>&,
                                                        const ResultList<CPUTimeResult>&);
template CombinedList<PrimaryScanTimeResult> NewCombinedResults(
    const ResultList<PrimaryScanTimeResult>&, const ResultList<PrimaryScanTimeResult>&);
template CombinedList<SequentialScanTimeResult> NewCombinedResults(
    const ResultList<SequentialScanTimeResult>&, const ResultList<SequentialScanTimeResult>&);
template CombinedList<MemUsageResult> NewCombinedResults(const ResultList<MemUsageResult>&,
                                                         const ResultList<MemUsageResult>&);
template CombinedList<KVFetchTimeResult> NewCombinedResults(const ResultList<KVFetchTimeResult>&,
                                                            const ResultList<KVFetchTimeResult>&);
template CombinedList<ExecutionsResult> NewCombinedResults(const ResultList<ExecutionsResult>&,
                                                           const ResultList<ExecutionsResult>&);
template CombinedList<DocsSortedResult> NewCombinedResults(const ResultList<DocsSortedResult>&,
                                                           const ResultList<DocsSortedResult>&);

const ComparedValue* CombinedSummary::Group(std::string_view name) const {
  for (size_t i = 0; i < std::size(kSummaryGroups) && i < groups.size(); ++i) {
    if (kSummaryGroups[i].name == name) return &groups[i];
  }
  return nullptr;
}

std::optional<FieldValue> CombinedSummary::Field(std::string_view name) const {
  if (name == "SnapshotStart1") return SnapshotStart1;
  if (name == "SnapshotEnd1") return SnapshotEnd1;
  if (name == "SnapshotStart2") return SnapshotStart2;
  if (name == "SnapshotEnd2") return SnapshotEnd2;
  return CompareField(kSummaryGroups, groups, name);
}

TemplateAndData CombinedSummary::GetTemplateAndData() const {
  return {CombinedSectionTemplate<SummaryResult>(), this};
}

CombinedSummary NewCombinedSummary(const SummaryResult& first, const SummaryResult& second) {
  CombinedSummary s;
  s.SnapshotStart1 = first.SnapshotStart;
  s.SnapshotEnd1 = first.SnapshotEnd;
  s.SnapshotStart2 = second.SnapshotStart;
  s.SnapshotEnd2 = second.SnapshotEnd;
  for (const CombinedGroup& g : kSummaryGroups) {
    ComparedValue v{SourceValue(first, g.source), SourceValue(second, g.source)};
    v.diff = calculatePercentageDifference(v.first, v.second);
    s.groups.push_back(std::move(v));
  }
  return s;
}

std::vector<ResultWriter*> CombinedQueryResults::GetResultWriters() {
  return {&summary,  &elapsedTime, &cpuTime,        &primaryScanTime, &sequentialScanTime,
          &memUsage, &fetchTime,   &executionCount, &docsSortedCount};
}

CombinedQueryResults CombineQueryResults(const QueryResults& first, const QueryResults& second) {
  CombinedQueryResults c;
  c.summary = NewCombinedSummary(first.summary, second.summary);
  c.elapsedTime = NewCombinedResults(first.elapsedTime, second.elapsedTime);
  c.cpuTime = NewCombinedResults(first.cpuTime, second.cpuTime);
  c.primaryScanTime = NewCombinedResults(first.primaryScanTime, second.primaryScanTime);
  c.sequentialScanTime = NewCombinedResults(first.sequentialScanTime, second.sequentialScanTime);
  c.memUsage = NewCombinedResults(first.memUsage, second.memUsage);
  c.fetchTime = NewCombinedResults(first.fetchTime, second.fetchTime);
  c.executionCount = NewCombinedResults(first.executionCount, second.executionCount);
  c.docsSortedCount = NewCombinedResults(first.docsSortedCount, second.docsSortedCount);
  return c;
}

}  // namespace queries
