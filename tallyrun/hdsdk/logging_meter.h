#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hdsdk/meter.h"

// The default meter: one latency histogram per service and operation, and a
// task that every interval logs "Aggregate metrics: <JSON>" with the count
// and percentiles of each operation seen since the last report.
namespace hdsdk {

// A histogram's bins drained to running sums: entry i counts bins 0..i.
struct CumulativeLatencyHistogram {
  std::vector<uint64_t> bins;
  double commonRatio = 0;
  double startValue = 0;

  uint64_t TotalCount() const { return bins.empty() ? 0 : bins.back(); }
  // "<= %.2f" of the bound of the first bin holding the percentile, "> %.2f"
  // for the last bin, "0.0" when no bin does.
  std::string BinAtPercentile(double percentile) const;
};

// Latencies in microseconds on bins growing by `commonRatio` from
// `startValue` up to `maxValue`, plus a bin for everything above. Recording
// is lock-free; draining resets the bins.
class LatencyHistogram {
 public:
  LatencyHistogram(double max_value, double start_value, double common_ratio);

  void RecordValue(uint64_t value);
  // A value recorded while draining lands in this result or the next.
  CumulativeLatencyHistogram AggregateAndReset();
  size_t BinCount() const { return bins_.size(); }

 private:
  std::vector<std::atomic<uint64_t>> bins_;
  double maxValue_, scaleFactor_, ratioLog_, commonRatio_, startValue_;
};

// The percentiles one report gives for an operation.
struct LatencySummary {
  uint64_t total_count = 0;
  std::map<std::string, std::string> percentiles_us;  // "50.0", "90.0", "99.0", "99.9", "100.0"
};

class AggregatingValueRecorder : public ValueRecorder {
 public:
  explicit AggregatingValueRecorder(std::string operation_name);
  void RecordValue(uint64_t value) override { hist_.RecordValue(value); }
  const std::string& OperationName() const { return operationName_; }
  // Drains the histogram.
  LatencySummary GetAndResetValues();

 private:
  std::string operationName_;
  LatencyHistogram hist_;
};

struct LoggingMeterOptions {
  std::chrono::nanoseconds EmitInterval{0};  // zero: 10 minutes
};

class LoggingMeter : public Meter {
 public:
  // Starts the reporting task. `options` may be null.
  explicit LoggingMeter(const LoggingMeterOptions* options);
  // Stops the task if Close was not called.
  ~LoggingMeter() override;

  // Always the no-op counter.
  base::Result<std::shared_ptr<hdcore::Counter>> Counter(const std::string& name,
                                                         const MetricAttributes& attrs) override;
  // An aggregating recorder for "db.halden.operations" of a known service
  // with an operation attribute; the no-op recorder otherwise.
  base::Result<std::shared_ptr<hdcore::ValueRecorder>> ValueRecorder(
      const std::string& name, const MetricAttributes& attrs) override;

  // The report of the operations recorded since the last one, as JSON with
  // keys in ascending order; empty when nothing was recorded. Drains.
  std::string GenerateOutput();
  // Stops the reporting task and waits for it. Idempotent.
  void Close();

 private:
  struct Group {
    std::mutex lock;  // guards recorders
    std::map<std::string, std::shared_ptr<AggregatingValueRecorder>> recorders;
  };

  void LoggerRoutine();

  const std::chrono::nanoseconds interval_;
  std::map<std::string, Group> valueRecorderGroups_;  // six fixed services

  std::mutex stop_mu_;  // guards stopped_
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  std::thread task_;
};

}  // namespace hdsdk
