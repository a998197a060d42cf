#include "backup/internal/tally_runner/queries/combined.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

namespace queries {
namespace {

double AsReal(const FieldValue& v) {
  struct Real {
    double operator()(int64_t x) const { return static_cast<double>(x); }
    double operator()(double x) const { return x; }
    double operator()(Duration x) const { return static_cast<double>(x.count()); }
    double operator()(std::string_view) const { return std::numeric_limits<double>::quiet_NaN(); }
    double operator()(const Timestamp&) const { return std::numeric_limits<double>::quiet_NaN(); }
  };
  return std::visit(Real{}, v);
}

double AsReal(const ComparedNumber& v) {
  return std::visit([](auto x) { return AsReal(FieldValue(x)); }, v);
}

double Difference(double x, double y) {
  if (x == 0 && y == 0) return 0;
  return (y - x) / x * 100;
}

// The zero value of v's kind.
ComparedNumber ZeroLike(const ComparedNumber& v) {
  return std::visit([](auto x) -> ComparedNumber { return decltype(x){}; }, v);
}

// The source fields of a section's groups, looked up once for all its rows.
// The group tables name only numeric fields that exist.
template <typename Source>
std::vector<const FieldSpec<Source>*> SourceFields(std::span<const CombinedGroup> specs) {
  std::vector<const FieldSpec<Source>*> fields;
  fields.reserve(specs.size());
  for (const CombinedGroup& g : specs) {
    const FieldSpec<Source>* found = nullptr;
    for (const FieldSpec<Source>& f : Source::Fields()) {
      if (f.name == g.source) {
        found = &f;
        break;
      }
    }
    fields.push_back(found);
  }
  return fields;
}

// A group's source value of a record; 0 for a field that is none.
template <typename Source>
ComparedNumber SourceValue(const Source& record, const FieldSpec<Source>* f) {
  if (f == nullptr) return int64_t{0};
  struct Number {
    const Source& r;
    ComparedNumber operator()(int64_t Source::*m) const { return r.*m; }
    ComparedNumber operator()(double Source::*m) const { return r.*m; }
    ComparedNumber operator()(Duration Source::*m) const { return r.*m; }
    ComparedNumber operator()(std::string Source::*) const { return int64_t{0}; }
    ComparedNumber operator()(Timestamp Source::*) const { return int64_t{0}; }
  };
  return std::visit(Number{record}, f->member);
}

// For each statement id of a list, the position of its last record: a later
// record of the same statement replaces an earlier one.
template <typename Source>
std::unordered_map<std::string_view, size_t> LastOfEach(const ResultList<Source>& list) {
  std::unordered_map<std::string_view, size_t> last;
  last.reserve(list.rows.size());
  for (size_t i = 0; i < list.rows.size(); ++i) last[list.rows[i].SQLID] = i;
  return last;
}

// A group of one statement: the first period's value from `first`, the
// second's from `second`, a missing period's as zero; a difference only where
// both exist.
template <typename Source>
ComparedValue Compare(const Source* first, const Source* second, const FieldSpec<Source>* f) {
  ComparedValue v;
  if (first != nullptr) v.first = SourceValue(*first, f);
  if (second != nullptr) v.second = SourceValue(*second, f);
  if (first == nullptr) v.first = ZeroLike(v.second);
  if (second == nullptr) v.second = ZeroLike(v.first);
  if (first != nullptr && second != nullptr) v.diff = Difference(AsReal(v.first), AsReal(v.second));
  return v;
}

template <typename Source>
std::string TextsMark(const Source* first, const Source* second) {
  std::string mark;
  auto add = [&](std::string part) { mark += (mark.empty() ? "" : "; ") + part; };
  if (first != nullptr && first->Texts > 1) add(fmt::format("1st period: {} texts", first->Texts));
  if (second != nullptr && second->Texts > 1) {
    add(fmt::format("2nd period: {} texts", second->Texts));
  } else if (first != nullptr && second != nullptr && second->Statement != first->Statement) {
    add("2nd period: another text");
  }
  return mark;
}

// Which value of a group a field name asks for: "X1", "X2" or "XDiff".
enum class Part { kFirst, kSecond, kDiff };

// The group `name` asks for, or npos.
size_t MatchGroup(std::span<const CombinedGroup> specs, std::string_view name, Part* part) {
  for (size_t i = 0; i < specs.size(); ++i) {
    const std::string_view g = specs[i].name;
    if (name.size() <= g.size() || name.substr(0, g.size()) != g) continue;
    const std::string_view suffix = name.substr(g.size());
    if (suffix == "1")
      *part = Part::kFirst;
    else if (suffix == "2")
      *part = Part::kSecond;
    else if (suffix == "Diff")
      *part = Part::kDiff;
    else
      continue;
    return i;
  }
  return std::string_view::npos;
}

std::optional<FieldValue> ValueOf(const ComparedValue& v, Part part) {
  auto field = [](const ComparedNumber& n) {
    return std::visit([](auto x) { return FieldValue(x); }, n);
  };
  switch (part) {
    case Part::kFirst:
      return field(v.first);
    case Part::kSecond:
      return field(v.second);
    case Part::kDiff:
      return v.diff;
  }
  return std::nullopt;
}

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
  return Difference(AsReal(a), AsReal(b));
}

std::optional<FieldValue> CompareField(std::span<const CombinedGroup> specs,
                                       const std::vector<ComparedValue>& groups,
                                       std::string_view name) {
  Part part;
  const size_t i = MatchGroup(specs, name, &part);
  if (i >= groups.size()) return std::nullopt;
  return ValueOf(groups[i], part);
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

// The source fields of a section's groups, looked up once.
template <typename Source>
const std::vector<const FieldSpec<Source>*>& GroupFields() {
  static const std::vector<const FieldSpec<Source>*> kFields =
      SourceFields<Source>(CombinedSpecFor<Source>().groups);
  return kFields;
}

template <typename Source>
std::optional<ComparedValue> CombinedResult<Source>::Group(std::string_view name) const {
  const auto& specs = CombinedSpecFor<Source>().groups;
  for (size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].name == name) return Compare(first, second, GroupFields<Source>()[i]);
  }
  return std::nullopt;
}

template <typename Source>
std::optional<FieldValue> CombinedResult<Source>::Field(std::string_view name) const {
  if (name == "SQLID") return SQLID();
  if (name == "Statement") return Statement();
  if (name == "Texts") return std::string_view(texts);
  Part part;
  const size_t i = MatchGroup(CombinedSpecFor<Source>().groups, name, &part);
  if (i == std::string_view::npos) return std::nullopt;
  return ValueOf(Compare(first, second, GroupFields<Source>()[i]), part);
}

template <typename Source>
CombinedList<Source> NewCombinedResults(const ResultList<Source>& first,
                                        const ResultList<Source>& second) {
  const auto last_first = LastOfEach(first);
  const auto last_second = LastOfEach(second);
  CombinedList<Source> out;
  out.rows.reserve(last_first.size() + last_second.size());
  // Every statement of the first period, joined where the second has it,
  // then the statements of the second period alone.
  for (size_t i = 0; i < first.rows.size(); ++i) {
    const Source& r = first.rows[i];
    if (last_first.at(r.SQLID) != i) continue;
    const auto other = last_second.find(r.SQLID);
    CombinedResult<Source>& c = out.rows.emplace_back();
    c.first = &r;
    if (other != last_second.end()) c.second = &second.rows[other->second];
    c.texts = TextsMark(c.first, c.second);
  }
  for (size_t i = 0; i < second.rows.size(); ++i) {
    const Source& r = second.rows[i];
    if (last_second.at(r.SQLID) != i || last_first.count(r.SQLID) != 0) continue;
    CombinedResult<Source>& c = out.rows.emplace_back();
    c.second = &r;
    c.texts = TextsMark<Source>(nullptr, c.second);
  }
  return out;
}

template struct CombinedResult<ElapsedTimeResult>;
template struct CombinedResult<CPUTimeResult>;
template struct CombinedResult<PrimaryScanTimeResult>;
template struct CombinedResult<SequentialScanTimeResult>;
template struct CombinedResult<MemUsageResult>;
template struct CombinedResult<KVFetchTimeResult>;
template struct CombinedResult<ExecutionsResult>;
template struct CombinedResult<DocsSortedResult>;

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
  for (const FieldSpec<SummaryResult>* f : SourceFields<SummaryResult>(kSummaryGroups)) {
    ComparedValue v{SourceValue(first, f), SourceValue(second, f)};
    v.diff = Difference(AsReal(v.first), AsReal(v.second));
    s.groups.push_back(v);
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
