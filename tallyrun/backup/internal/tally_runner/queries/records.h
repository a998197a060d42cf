#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/internal/tally_runner/queries/record.h"
#include "backup/internal/tally_runner/queries/result_writer.h"

namespace queries {

// One row of a report statement each. Times are nanoseconds, memory is MB.
// A ranking row read per statement id (`Rows::kPerStatement`) counts every
// text the id ran under in the period, and `Texts` says how many; a row read
// per id and text leaves it 0.

struct SummaryResult : Record<SummaryResult>, ResultWriter {
  Timestamp SnapshotStart;
  Timestamp SnapshotEnd;
  Duration ElapsedTime{0};
  Duration TotalDBTime{0};
  int64_t NumPrimaryScans = 0;
  int64_t NumSequentialScans = 0;
  int64_t TotalRequests = 0;
  int64_t TotalErrors = 0;
  int64_t TotalUniqueStatements = 0;
  Duration AvgElapsedTime{0};
  Duration AvgCPUTime{0};
  double AvgResultCount = 0;
  double AvgResultSize = 0;

  static constexpr std::string_view kTypeName = "SummaryResult";
  static std::span<const FieldSpec<SummaryResult>> Fields();

  TemplateAndData GetTemplateAndData() const override;
  void SetTotalPercentage(Duration) override {}
};

struct ElapsedTimeResult : Record<ElapsedTimeResult> {
  Duration TotalElapsedTime{0};
  int64_t Executions = 0;
  int64_t Errors = 0;
  Duration MinElapsedTime{0};
  Duration MaxElapsedTime{0};
  Duration AvgElapsedTime{0};
  Duration MinRunTime{0};
  Duration MaxRunTime{0};
  Duration AvgRunTime{0};
  double TotalPercentage = 0;
  double CPUPercentage = 0;
  double FetchPercentage = 0;
  std::string SQLID;
  std::string Statement;
  int64_t Texts = 0;

  static constexpr std::string_view kTypeName = "ElapsedTimeResult";
  static std::span<const FieldSpec<ElapsedTimeResult>> Fields();
};

struct CPUTimeResult : Record<CPUTimeResult> {
  Duration TotalCPUTime{0};
  int64_t Executions = 0;
  int64_t Errors = 0;
  Duration MinCPUTime{0};
  Duration MaxCPUTime{0};
  Duration AvgCPUTime{0};
  double TotalPercentage = 0;
  Duration TotalElapsedTime{0};
  double CPUPercentage = 0;
  double FetchPercentage = 0;
  std::string SQLID;
  std::string Statement;
  int64_t Texts = 0;

  static constexpr std::string_view kTypeName = "CPUTimeResult";
  static std::span<const FieldSpec<CPUTimeResult>> Fields();
};

struct PrimaryScanTimeResult : Record<PrimaryScanTimeResult> {
  Duration TotalPrimaryScanTime{0};
  int64_t Executions = 0;
  int64_t Errors = 0;
  Duration MinPrimaryScanTime{0};
  Duration MaxPrimaryScanTime{0};
  Duration AvgPrimaryScanTime{0};
  int64_t MinPrimaryScanDocs = 0;
  int64_t MaxPrimaryScanDocs = 0;
  double AvgPrimaryScanDocs = 0;
  double TotalPercentage = 0;
  Duration TotalElapsedTime{0};
  // The scan time's share of the elapsed time.
  double CPUPercentage = 0;
  double FetchPercentage = 0;
  std::string SQLID;
  std::string Statement;
  int64_t Texts = 0;

  static constexpr std::string_view kTypeName = "PrimaryScanTimeResult";
  static std::span<const FieldSpec<PrimaryScanTimeResult>> Fields();
};

struct SequentialScanTimeResult : Record<SequentialScanTimeResult> {
  Duration TotalSequentialScanTime{0};
  int64_t Executions = 0;
  int64_t Errors = 0;
  Duration MinSequentialScanTime{0};
  Duration MaxSequentialScanTime{0};
  Duration AvgSequentialScanTime{0};
  int64_t MinSequentialScanDocs = 0;
  int64_t MaxSequentialScanDocs = 0;
  double AvgSequentialScanDocs = 0;
  double TotalPercentage = 0;
  Duration TotalElapsedTime{0};
  // The scan time's share of the elapsed time.
  double CPUPercentage = 0;
  double FetchPercentage = 0;
  std::string SQLID;
  std::string Statement;
  int64_t Texts = 0;

  static constexpr std::string_view kTypeName = "SequentialScanTimeResult";
  static std::span<const FieldSpec<SequentialScanTimeResult>> Fields();
};

struct MemUsageResult : Record<MemUsageResult> {
  double TotalMemMB = 0;
  double MinMemMB = 0;
  double MaxMemMB = 0;
  double AvgMemMB = 0;
  int64_t Executions = 0;
  int64_t Errors = 0;
  std::string SQLID;
  std::string Statement;
  int64_t Texts = 0;

  static constexpr std::string_view kTypeName = "MemUsageResult";
  static std::span<const FieldSpec<MemUsageResult>> Fields();
};

struct KVFetchTimeResult : Record<KVFetchTimeResult> {
  Duration TotalFetchTime{0};
  int64_t Executions = 0;
  int64_t Errors = 0;
  Duration MinFetchTime{0};
  Duration MaxFetchTime{0};
  Duration AvgFetchTime{0};
  double FetchPercentage = 0;
  double TotalPercentage = 0;
  Duration TotalElapsedTime{0};
  std::string SQLID;
  std::string Statement;
  int64_t Texts = 0;

  static constexpr std::string_view kTypeName = "KVFetchTimeResult";
  static std::span<const FieldSpec<KVFetchTimeResult>> Fields();
};

struct ExecutionsResult : Record<ExecutionsResult> {
  int64_t Executions = 0;
  int64_t Errors = 0;
  int64_t TotalResultDocs = 0;
  int64_t MinResultDocs = 0;
  int64_t MaxResultDocs = 0;
  double AvgResultDocs = 0;
  int64_t MinFetchedDocs = 0;
  int64_t MaxFetchedDocs = 0;
  double AvgFetchedDocs = 0;
  double CPUPercentage = 0;
  double FetchPercentage = 0;
  Duration TotalElapsedTime{0};
  std::string SQLID;
  std::string Statement;
  int64_t Texts = 0;

  static constexpr std::string_view kTypeName = "ExecutionsResult";
  static std::span<const FieldSpec<ExecutionsResult>> Fields();
};

struct DocsSortedResult : Record<DocsSortedResult> {
  int64_t TotalDocsSorted = 0;
  int64_t Executions = 0;
  int64_t Errors = 0;
  int64_t MinSortedDocs = 0;
  int64_t MaxSortedDocs = 0;
  double AvgSortedDocs = 0;
  Duration TotalElapsedTime{0};
  double CPUPercentage = 0;
  std::string SQLID;
  std::string Statement;
  int64_t Texts = 0;

  static constexpr std::string_view kTypeName = "DocsSortedResult";
  static std::span<const FieldSpec<DocsSortedResult>> Fields();
};

// The share of the total database time, for the four time rankings; the
// other records show none.
void SetTotalPercentage(ElapsedTimeResult& r, Duration total);
void SetTotalPercentage(CPUTimeResult& r, Duration total);
void SetTotalPercentage(PrimaryScanTimeResult& r, Duration total);
void SetTotalPercentage(SequentialScanTimeResult& r, Duration total);
template <typename T>
void SetTotalPercentage(T&, Duration) {}

// The one-period section template of a record type.
template <typename T>
std::string_view SectionTemplate();
template <>
std::string_view SectionTemplate<SummaryResult>();
template <>
std::string_view SectionTemplate<ElapsedTimeResult>();
template <>
std::string_view SectionTemplate<CPUTimeResult>();
template <>
std::string_view SectionTemplate<PrimaryScanTimeResult>();
template <>
std::string_view SectionTemplate<SequentialScanTimeResult>();
template <>
std::string_view SectionTemplate<MemUsageResult>();
template <>
std::string_view SectionTemplate<KVFetchTimeResult>();
template <>
std::string_view SectionTemplate<ExecutionsResult>();
template <>
std::string_view SectionTemplate<DocsSortedResult>();

// A ranking's rows in the statement's order; the section's writer and its
// template data.
template <typename T>
class ResultList : public ResultWriter, public TemplateData {
 public:
  std::vector<T> rows;

  TemplateAndData GetTemplateAndData() const override { return {SectionTemplate<T>(), this}; }
  void SetTotalPercentage(Duration total) override {
    for (T& r : rows) queries::SetTotalPercentage(r, total);
  }

  std::optional<size_t> Size() const override { return rows.size(); }
  const TemplateData& Element(size_t i) const override { return rows[i]; }
  std::string_view TypeName() const override { return T::kTypeName; }
};

using ElapsedTimeResults = ResultList<ElapsedTimeResult>;
using CPUTimeResults = ResultList<CPUTimeResult>;
using PrimaryScanTimeResults = ResultList<PrimaryScanTimeResult>;
using SequentialScanTimeResults = ResultList<SequentialScanTimeResult>;
using MemUsageResults = ResultList<MemUsageResult>;
using KVFetchTimeResults = ResultList<KVFetchTimeResult>;
using ExecutionsResults = ResultList<ExecutionsResult>;
using DocsSortedResults = ResultList<DocsSortedResult>;

// One period's result set. Writers point into it, so it stays in place while
// they are used.
struct QueryResults {
  SummaryResult summary;
  ElapsedTimeResults elapsedTime;
  CPUTimeResults cpuTime;
  PrimaryScanTimeResults primaryScanTime;
  SequentialScanTimeResults sequentialScanTime;
  MemUsageResults memUsage;
  KVFetchTimeResults fetchTime;
  ExecutionsResults executionCount;
  DocsSortedResults docsSortedCount;

  // The nine sections in report order, after setting every record's share of
  // the summary's total database time.
  std::vector<ResultWriter*> GetResultWriters();
};

}  // namespace queries
