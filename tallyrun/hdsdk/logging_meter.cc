#include "hdsdk/logging_meter.h"

#include <fmt/format.h>

#include <cmath>

#include "hdsdk/json_text.h"
#include "hdsdk/logging.h"

namespace hdsdk {
namespace {

// Bin 0 holds up to 1 ms, bin 20 everything above 2 s.
constexpr double kMaxValueUs = 2000000;
constexpr double kStartValueUs = 1000;
constexpr double kCommonRatio = 1.5;

const char* const kServices[] = {"kv", "views", "query", "search", "analytics", "management"};

}  // namespace

std::string CumulativeLatencyHistogram::BinAtPercentile(double percentile) const {
  const auto target =
      static_cast<uint64_t>(std::ceil(percentile / 100 * static_cast<double>(TotalCount())));
  for (size_t i = 0; i < bins.size(); ++i) {
    if (bins[i] < target) continue;
    if (i == bins.size() - 1) {
      return fmt::format("> {:.2f}",
                         startValue * std::pow(commonRatio, static_cast<double>(i) - 1));
    }
    return fmt::format("<= {:.2f}", startValue * std::pow(commonRatio, static_cast<double>(i)));
  }
  return "0.0";
}

LatencyHistogram::LatencyHistogram(double max_value, double start_value, double common_ratio)
    : bins_(static_cast<size_t>(
                std::ceil(std::log(max_value / start_value) / std::log(common_ratio))) +
            2),
      maxValue_(max_value),
      scaleFactor_(start_value),
      ratioLog_(std::log(common_ratio)),
      commonRatio_(common_ratio),
      startValue_(start_value) {}

void LatencyHistogram::RecordValue(uint64_t value) {
  const auto v = static_cast<double>(value);
  size_t bin;
  if (v > maxValue_) {
    bin = bins_.size() - 1;
  } else if (v <= scaleFactor_) {
    bin = 0;
  } else {
    bin = static_cast<size_t>(std::ceil(std::log(v / scaleFactor_) / ratioLog_));
  }
  bins_[bin].fetch_add(1, std::memory_order_relaxed);
}

CumulativeLatencyHistogram LatencyHistogram::AggregateAndReset() {
  CumulativeLatencyHistogram out;
  out.commonRatio = commonRatio_;
  out.startValue = startValue_;
  out.bins.reserve(bins_.size());
  uint64_t sum = 0;
  for (auto& bin : bins_) {
    sum += bin.exchange(0, std::memory_order_relaxed);
    out.bins.push_back(sum);
  }
  return out;
}

AggregatingValueRecorder::AggregatingValueRecorder(std::string operation_name)
    : operationName_(std::move(operation_name)), hist_(kMaxValueUs, kStartValueUs, kCommonRatio) {}

LatencySummary AggregatingValueRecorder::GetAndResetValues() {
  const CumulativeLatencyHistogram h = hist_.AggregateAndReset();
  LatencySummary out;
  out.total_count = h.TotalCount();
  if (h.bins.empty()) return out;
  const std::pair<const char*, double> points[] = {
      {"50.0", 50}, {"90.0", 90}, {"99.0", 99}, {"99.9", 99.9}, {"100.0", 100}};
  for (const auto& [name, p] : points) out.percentiles_us[name] = h.BinAtPercentile(p);
  return out;
}

LoggingMeter::LoggingMeter(const LoggingMeterOptions* options)
    : interval_(options == nullptr || options->EmitInterval.count() == 0 ? std::chrono::minutes(10)
                                                                         : options->EmitInterval) {
  for (const char* service : kServices) valueRecorderGroups_[service];
  task_ = std::thread([this] { LoggerRoutine(); });
}

LoggingMeter::~LoggingMeter() { Close(); }

void LoggingMeter::Close() {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
  if (task_.joinable()) task_.join();
}

base::Result<std::shared_ptr<hdcore::Counter>> LoggingMeter::Counter(const std::string&,
                                                                     const MetricAttributes&) {
  return std::shared_ptr<hdcore::Counter>(std::make_shared<NoopCounter>());
}

base::Result<std::shared_ptr<hdcore::ValueRecorder>> LoggingMeter::ValueRecorder(
    const std::string& name, const MetricAttributes& attrs) {
  auto noop = std::shared_ptr<hdcore::ValueRecorder>(std::make_shared<NoopValueRecorder>());
  if (name != "db.halden.operations") return noop;
  auto service = attrs.find("db.halden.service");
  auto operation = attrs.find("db.operation");
  if (service == attrs.end() || operation == attrs.end()) return noop;
  auto group = valueRecorderGroups_.find(service->second);
  if (group == valueRecorderGroups_.end()) return noop;
  std::lock_guard<std::mutex> lock(group->second.lock);
  auto& recorder = group->second.recorders[operation->second];
  if (!recorder) recorder = std::make_shared<AggregatingValueRecorder>(operation->second);
  return std::shared_ptr<hdcore::ValueRecorder>(recorder);
}

std::string LoggingMeter::GenerateOutput() {
  // nlohmann::json keeps object keys in ascending byte order.
  nlohmann::json report = nlohmann::json::object();
  report["meta"] = {
      {"emit_interval_s", std::chrono::duration_cast<std::chrono::seconds>(interval_).count()}};
  bool any = false;
  for (auto& [service, group] : valueRecorderGroups_) {
    std::vector<std::shared_ptr<AggregatingValueRecorder>> recorders;
    {
      std::lock_guard<std::mutex> lock(group.lock);
      for (const auto& [op, recorder] : group.recorders) recorders.push_back(recorder);
    }
    nlohmann::json ops = nlohmann::json::object();
    for (const auto& recorder : recorders) {
      LatencySummary s = recorder->GetAndResetValues();
      if (s.total_count == 0) continue;
      ops[recorder->OperationName()] = {{"total_count", s.total_count},
                                        {"percentiles_us", s.percentiles_us}};
    }
    if (ops.empty()) continue;
    report[service] = std::move(ops);
    any = true;
  }
  if (!any) return "";
  return DumpJSON(report, false) + "\n";
}

void LoggingMeter::LoggerRoutine() {
  std::unique_lock<std::mutex> lock(stop_mu_);
  while (true) {
    // A fresh timer each round.
    if (stop_cv_.wait_for(lock, interval_, [this] { return stopped_; })) return;
    lock.unlock();
    const std::string output = GenerateOutput();
    if (!output.empty()) LogExf(LogInfo, 1, "Aggregate metrics: {}", output);
    lock.lock();
  }
}

}  // namespace hdsdk
