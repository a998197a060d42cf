#include "backup/internal/tally_runner/queries/records.h"

namespace queries {
namespace {

double Share(Duration part, Duration total) {
  return static_cast<double>(part.count()) / static_cast<double>(total.count()) * 100;
}

}  // namespace

std::span<const FieldSpec<SummaryResult>> SummaryResult::Fields() {
  using R = SummaryResult;
  static const FieldSpec<R> kFields[] = {
      {"SnapshotStart", "snapshot_start", &R::SnapshotStart},
      {"SnapshotEnd", "snapshot_end", &R::SnapshotEnd},
      {"ElapsedTime", "elapsed_time", &R::ElapsedTime},
      {"TotalDBTime", "total_db_time", &R::TotalDBTime},
      {"NumPrimaryScans", "num_pri_scans", &R::NumPrimaryScans},
      {"NumSequentialScans", "num_seq_scans", &R::NumSequentialScans},
      {"TotalRequests", "total_requests", &R::TotalRequests},
      {"TotalErrors", "total_errors", &R::TotalErrors},
      {"TotalUniqueStatements", "total_unique_stmts", &R::TotalUniqueStatements},
      {"AvgElapsedTime", "avg_elapsed_time", &R::AvgElapsedTime},
      {"AvgCPUTime", "avg_cpu_time", &R::AvgCPUTime},
      {"AvgResultCount", "avg_result_count", &R::AvgResultCount},
      {"AvgResultSize", "avg_result_size", &R::AvgResultSize},
  };
  return kFields;
}

std::span<const FieldSpec<ElapsedTimeResult>> ElapsedTimeResult::Fields() {
  using R = ElapsedTimeResult;
  static const FieldSpec<R> kFields[] = {
      {"TotalElapsedTime", "total_elapsed_time", &R::TotalElapsedTime},
      {"Executions", "executions", &R::Executions},
      {"Errors", "errors", &R::Errors},
      {"MinElapsedTime", "min_elapsed_time", &R::MinElapsedTime},
      {"MaxElapsedTime", "max_elapsed_time", &R::MaxElapsedTime},
      {"AvgElapsedTime", "avg_elapsed_time", &R::AvgElapsedTime},
      {"MinRunTime", "min_run_time", &R::MinRunTime},
      {"MaxRunTime", "max_run_time", &R::MaxRunTime},
      {"AvgRunTime", "avg_run_time", &R::AvgRunTime},
      {"TotalPercentage", "total_perc", &R::TotalPercentage},
      {"CPUPercentage", "cpu_perc", &R::CPUPercentage},
      {"FetchPercentage", "fetch_perc", &R::FetchPercentage},
      {"SQLID", "sqlID", &R::SQLID},
      {"Statement", "statement", &R::Statement},
      {"Texts", "texts", &R::Texts},
  };
  return kFields;
}

std::span<const FieldSpec<CPUTimeResult>> CPUTimeResult::Fields() {
  using R = CPUTimeResult;
  static const FieldSpec<R> kFields[] = {
      {"TotalCPUTime", "total_cpu_time", &R::TotalCPUTime},
      {"Executions", "executions", &R::Executions},
      {"Errors", "errors", &R::Errors},
      {"MinCPUTime", "min_cpu_time", &R::MinCPUTime},
      {"MaxCPUTime", "max_cpu_time", &R::MaxCPUTime},
      {"AvgCPUTime", "avg_cpu_time", &R::AvgCPUTime},
      {"TotalPercentage", "total_perc", &R::TotalPercentage},
      {"TotalElapsedTime", "total_elapsed_time", &R::TotalElapsedTime},
      {"CPUPercentage", "cpu_perc", &R::CPUPercentage},
      {"FetchPercentage", "fetch_perc", &R::FetchPercentage},
      {"SQLID", "sqlID", &R::SQLID},
      {"Statement", "statement", &R::Statement},
      {"Texts", "texts", &R::Texts},
  };
  return kFields;
}

std::span<const FieldSpec<PrimaryScanTimeResult>> PrimaryScanTimeResult::Fields() {
  using R = PrimaryScanTimeResult;
  static const FieldSpec<R> kFields[] = {
      {"TotalPrimaryScanTime", "total_primary_scan_time", &R::TotalPrimaryScanTime},
      {"Executions", "executions", &R::Executions},
      {"Errors", "errors", &R::Errors},
      {"MinPrimaryScanTime", "min_primary_scan_time", &R::MinPrimaryScanTime},
      {"MaxPrimaryScanTime", "max_primary_scan_time", &R::MaxPrimaryScanTime},
      {"AvgPrimaryScanTime", "avg_primary_scan_time", &R::AvgPrimaryScanTime},
      {"MinPrimaryScanDocs", "min_primary_scan_docs", &R::MinPrimaryScanDocs},
      {"MaxPrimaryScanDocs", "max_primary_scan_docs", &R::MaxPrimaryScanDocs},
      {"AvgPrimaryScanDocs", "avg_primary_scan_docs", &R::AvgPrimaryScanDocs},
      {"TotalPercentage", "total_perc", &R::TotalPercentage},
      {"TotalElapsedTime", "total_elapsed_time", &R::TotalElapsedTime},
      {"CPUPercentage", "cpu_perc", &R::CPUPercentage},
      {"FetchPercentage", "fetch_perc", &R::FetchPercentage},
      {"SQLID", "sqlID", &R::SQLID},
      {"Statement", "statement", &R::Statement},
      {"Texts", "texts", &R::Texts},
  };
  return kFields;
}

std::span<const FieldSpec<SequentialScanTimeResult>> SequentialScanTimeResult::Fields() {
  using R = SequentialScanTimeResult;
  static const FieldSpec<R> kFields[] = {
      {"TotalSequentialScanTime", "total_sequential_scan_time", &R::TotalSequentialScanTime},
      {"Executions", "executions", &R::Executions},
      {"Errors", "errors", &R::Errors},
      {"MinSequentialScanTime", "min_sequential_scan_time", &R::MinSequentialScanTime},
      {"MaxSequentialScanTime", "max_sequential_scan_time", &R::MaxSequentialScanTime},
      {"AvgSequentialScanTime", "avg_sequential_scan_time", &R::AvgSequentialScanTime},
      {"MinSequentialScanDocs", "min_sequential_scan_docs", &R::MinSequentialScanDocs},
      {"MaxSequentialScanDocs", "max_sequential_scan_docs", &R::MaxSequentialScanDocs},
      {"AvgSequentialScanDocs", "avg_sequential_scan_docs", &R::AvgSequentialScanDocs},
      {"TotalPercentage", "total_perc", &R::TotalPercentage},
      {"TotalElapsedTime", "total_elapsed_time", &R::TotalElapsedTime},
      {"CPUPercentage", "cpu_perc", &R::CPUPercentage},
      {"FetchPercentage", "fetch_perc", &R::FetchPercentage},
      {"SQLID", "sqlID", &R::SQLID},
      {"Statement", "statement", &R::Statement},
      {"Texts", "texts", &R::Texts},
  };
  return kFields;
}

std::span<const FieldSpec<MemUsageResult>> MemUsageResult::Fields() {
  using R = MemUsageResult;
  static const FieldSpec<R> kFields[] = {
      {"TotalMemMB", "total_mem_mb", &R::TotalMemMB},
      {"MinMemMB", "min_mem_mb", &R::MinMemMB},
      {"MaxMemMB", "max_mem_mb", &R::MaxMemMB},
      {"AvgMemMB", "avg_mem_mb", &R::AvgMemMB},
      {"Executions", "executions", &R::Executions},
      {"Errors", "errors", &R::Errors},
      {"SQLID", "sqlID", &R::SQLID},
      {"Statement", "statement", &R::Statement},
      {"Texts", "texts", &R::Texts},
  };
  return kFields;
}

std::span<const FieldSpec<KVFetchTimeResult>> KVFetchTimeResult::Fields() {
  using R = KVFetchTimeResult;
  static const FieldSpec<R> kFields[] = {
      {"TotalFetchTime", "total_fetch_time", &R::TotalFetchTime},
      {"Executions", "executions", &R::Executions},
      {"Errors", "errors", &R::Errors},
      {"MinFetchTime", "min_fetch_time", &R::MinFetchTime},
      {"MaxFetchTime", "max_fetch_time", &R::MaxFetchTime},
      {"AvgFetchTime", "avg_fetch_time", &R::AvgFetchTime},
      {"FetchPercentage", "fetch_perc", &R::FetchPercentage},
      {"TotalPercentage", "total_perc", &R::TotalPercentage},
      {"TotalElapsedTime", "total_elapsed_time", &R::TotalElapsedTime},
      {"SQLID", "sqlID", &R::SQLID},
      {"Statement", "statement", &R::Statement},
      {"Texts", "texts", &R::Texts},
  };
  return kFields;
}

std::span<const FieldSpec<ExecutionsResult>> ExecutionsResult::Fields() {
  using R = ExecutionsResult;
  static const FieldSpec<R> kFields[] = {
      {"Executions", "executions", &R::Executions},
      {"Errors", "errors", &R::Errors},
      {"TotalResultDocs", "total_result_docs", &R::TotalResultDocs},
      {"MinResultDocs", "min_result_docs", &R::MinResultDocs},
      {"MaxResultDocs", "max_result_docs", &R::MaxResultDocs},
      {"AvgResultDocs", "avg_result_docs", &R::AvgResultDocs},
      {"MinFetchedDocs", "min_fetched_docs", &R::MinFetchedDocs},
      {"MaxFetchedDocs", "max_fetched_docs", &R::MaxFetchedDocs},
      {"AvgFetchedDocs", "avg_fetched_docs", &R::AvgFetchedDocs},
      {"CPUPercentage", "cpu_perc", &R::CPUPercentage},
      {"FetchPercentage", "fetch_perc", &R::FetchPercentage},
      {"TotalElapsedTime", "total_elapsed_time", &R::TotalElapsedTime},
      {"SQLID", "sqlID", &R::SQLID},
      {"Statement", "statement", &R::Statement},
      {"Texts", "texts", &R::Texts},
  };
  return kFields;
}

std::span<const FieldSpec<DocsSortedResult>> DocsSortedResult::Fields() {
  using R = DocsSortedResult;
  static const FieldSpec<R> kFields[] = {
      {"TotalDocsSorted", "total_sorted_docs", &R::TotalDocsSorted},
      {"Executions", "executions", &R::Executions},
      {"Errors", "errors", &R::Errors},
      {"MinSortedDocs", "min_sorted_docs", &R::MinSortedDocs},
      {"MaxSortedDocs", "max_sorted_docs", &R::MaxSortedDocs},
      {"AvgSortedDocs", "avg_sorted_docs", &R::AvgSortedDocs},
      {"TotalElapsedTime", "total_elapsed_time", &R::TotalElapsedTime},
      {"CPUPercentage", "cpu_perc", &R::CPUPercentage},
      {"SQLID", "sqlID", &R::SQLID},
      {"Statement", "statement", &R::Statement},
      {"Texts", "texts", &R::Texts},
  };
  return kFields;
}

TemplateAndData SummaryResult::GetTemplateAndData() const {
  return {SectionTemplate<SummaryResult>(), this};
}

void SetTotalPercentage(ElapsedTimeResult& r, Duration total) {
  r.TotalPercentage = Share(r.TotalElapsedTime, total);
}
void SetTotalPercentage(CPUTimeResult& r, Duration total) {
  r.TotalPercentage = Share(r.TotalCPUTime, total);
}
void SetTotalPercentage(PrimaryScanTimeResult& r, Duration total) {
  r.TotalPercentage = Share(r.TotalPrimaryScanTime, total);
}
void SetTotalPercentage(SequentialScanTimeResult& r, Duration total) {
  r.TotalPercentage = Share(r.TotalSequentialScanTime, total);
}

std::vector<ResultWriter*> QueryResults::GetResultWriters() {
  std::vector<ResultWriter*> writers = {&summary,         &elapsedTime,        &cpuTime,
                                        &primaryScanTime, &sequentialScanTime, &memUsage,
                                        &fetchTime,       &executionCount,     &docsSortedCount};
  for (ResultWriter* w : writers) w->SetTotalPercentage(summary.TotalDBTime);
  return writers;
}

}  // namespace queries
