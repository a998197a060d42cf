#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup/internal/tally_runner/queries/records.h"
#include "backup/internal/tally_runner/queries/result_writer.h"
#include "backup/internal/tally_runner/queries/template.h"

namespace queries {

// (b - a) / a * 100 on the values as reals (durations in nanoseconds); 0 when
// both are 0, an infinity when only a is.
double calculatePercentageDifference(const FieldValue& a, const FieldValue& b);

// A value of both periods and their difference. Templates read a group X as
// X1, X2 and XDiff.
// X1 and X2 of a group: every group holds a count, a real or a duration.
using ComparedNumber = std::variant<int64_t, double, Duration>;
struct ComparedValue {
  ComparedNumber first;
  ComparedNumber second;
  double diff = 0;
};

// The groups of one section's comparison, each named after the field of the
// single-period record that it compares (or given its own name).
struct CombinedGroup {
  std::string_view name;
  std::string_view source;
};
struct CombinedSpec {
  std::string_view type_name;
  std::span<const CombinedGroup> groups;
};
template <typename Source>
const CombinedSpec& CombinedSpecFor();
template <>
const CombinedSpec& CombinedSpecFor<ElapsedTimeResult>();
template <>
const CombinedSpec& CombinedSpecFor<CPUTimeResult>();
template <>
const CombinedSpec& CombinedSpecFor<PrimaryScanTimeResult>();
template <>
const CombinedSpec& CombinedSpecFor<SequentialScanTimeResult>();
template <>
const CombinedSpec& CombinedSpecFor<MemUsageResult>();
template <>
const CombinedSpec& CombinedSpecFor<KVFetchTimeResult>();
template <>
const CombinedSpec& CombinedSpecFor<ExecutionsResult>();
template <>
const CombinedSpec& CombinedSpecFor<DocsSortedResult>();

// Looks up "X1", "X2" or "XDiff" among the groups.
std::optional<FieldValue> CompareField(std::span<const CombinedGroup> specs,
                                       const std::vector<ComparedValue>& groups,
                                       std::string_view name);

// One statement of a section in both periods, read from the two periods'
// records when asked: the lists it was joined from must outlive it, unchanged.
// A statement that only one period has shows the other period's values as
// zero and every diff as 0.
template <typename Source>
struct CombinedResult : TemplateData {
  const Source* first = nullptr;   // null when only the second period has it
  const Source* second = nullptr;  // null when only the first period has it

  // The statement cell's mark beside the text (the field "Texts"): the
  // periods whose figures count the statement under several texts, or under
  // another text than the one shown; empty when there is none.
  std::string texts;

  std::string_view SQLID() const { return Named().SQLID; }
  std::string_view Statement() const { return Named().Statement; }
  // The group named `name`, or nullopt.
  std::optional<ComparedValue> Group(std::string_view name) const;

  std::optional<FieldValue> Field(std::string_view name) const override;
  std::string_view TypeName() const override { return CombinedSpecFor<Source>().type_name; }

 private:
  const Source& Named() const { return first != nullptr ? *first : *second; }
};

// The two-period section template of a record type (the summary's for
// SummaryResult).
template <typename Source>
std::string_view CombinedSectionTemplate();
template <>
std::string_view CombinedSectionTemplate<SummaryResult>();
template <>
std::string_view CombinedSectionTemplate<ElapsedTimeResult>();
template <>
std::string_view CombinedSectionTemplate<CPUTimeResult>();
template <>
std::string_view CombinedSectionTemplate<PrimaryScanTimeResult>();
template <>
std::string_view CombinedSectionTemplate<SequentialScanTimeResult>();
template <>
std::string_view CombinedSectionTemplate<MemUsageResult>();
template <>
std::string_view CombinedSectionTemplate<KVFetchTimeResult>();
template <>
std::string_view CombinedSectionTemplate<ExecutionsResult>();
template <>
std::string_view CombinedSectionTemplate<DocsSortedResult>();

template <typename Source>
class CombinedList : public ResultWriter, public TemplateData {
 public:
  std::vector<CombinedResult<Source>> rows;

  TemplateAndData GetTemplateAndData() const override {
    return {CombinedSectionTemplate<Source>(), this};
  }
  void SetTotalPercentage(Duration) override {}

  std::optional<size_t> Size() const override { return rows.size(); }
  const TemplateData& Element(size_t i) const override { return rows[i]; }
  std::string_view TypeName() const override { return CombinedSpecFor<Source>().type_name; }
};

using CombinedElapsedTimeResult = CombinedResult<ElapsedTimeResult>;
using CombinedCPUTimeResult = CombinedResult<CPUTimeResult>;
using CombinedPrimaryScanTimeResult = CombinedResult<PrimaryScanTimeResult>;
using CombinedSequentialScanTimeResult = CombinedResult<SequentialScanTimeResult>;
using CombinedMemUsageResult = CombinedResult<MemUsageResult>;
using CombinedKVFetchTimeResult = CombinedResult<KVFetchTimeResult>;
using CombinedExecutionsResult = CombinedResult<ExecutionsResult>;
using CombinedDocsSortedResult = CombinedResult<DocsSortedResult>;

using CombinedElapsedTimeResults = CombinedList<ElapsedTimeResult>;
using CombinedCPUTimeResults = CombinedList<CPUTimeResult>;
using CombinedPrimaryScanTimeResults = CombinedList<PrimaryScanTimeResult>;
using CombinedSequentialScanTimeResults = CombinedList<SequentialScanTimeResult>;
using CombinedMemUsageResults = CombinedList<MemUsageResult>;
using CombinedKVFetchTimeResults = CombinedList<KVFetchTimeResult>;
using CombinedExecutionsResults = CombinedList<ExecutionsResult>;
using CombinedDocsSortedResults = CombinedList<DocsSortedResult>;

// The two summaries side by side.
struct CombinedSummary : TemplateData, ResultWriter {
  Timestamp SnapshotStart1;
  Timestamp SnapshotEnd1;
  Timestamp SnapshotStart2;
  Timestamp SnapshotEnd2;
  // ElapsedTime, TotalDBTime, NumPrimaryScans, NumSequentialScans,
  // TotalRequests, TotalErrors, TotalUniqueStatements, AvgElapsedTime,
  // AvgCPUTime, AvgResultCount, AvgResultSize.
  std::vector<ComparedValue> groups;

  const ComparedValue* Group(std::string_view name) const;

  std::optional<FieldValue> Field(std::string_view name) const override;
  std::string_view TypeName() const override { return "CombinedSummary"; }
  TemplateAndData GetTemplateAndData() const override;
  void SetTotalPercentage(Duration) override {}
};

CombinedSummary NewCombinedSummary(const SummaryResult& first, const SummaryResult& second);

// Joins a section's two lists by SQLID, pointing into both: every statement of
// the first period in its order (joined with the second period's row when
// there is one), then the statements only the second period has. A later row
// with the same SQLID within one period replaces the earlier.
template <typename Source>
CombinedList<Source> NewCombinedResults(const ResultList<Source>& first,
                                        const ResultList<Source>& second);

struct CombinedQueryResults {
  CombinedSummary summary;
  CombinedElapsedTimeResults elapsedTime;
  CombinedCPUTimeResults cpuTime;
  CombinedPrimaryScanTimeResults primaryScanTime;
  CombinedSequentialScanTimeResults sequentialScanTime;
  CombinedMemUsageResults memUsage;
  CombinedKVFetchTimeResults fetchTime;
  CombinedExecutionsResults executionCount;
  CombinedDocsSortedResults docsSortedCount;

  // The nine sections in report order.
  std::vector<ResultWriter*> GetResultWriters();
};

// The result points into `first` and `second`, which must outlive it.
CombinedQueryResults CombineQueryResults(const QueryResults& first, const QueryResults& second);

}  // namespace queries
