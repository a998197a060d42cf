#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "hdsdk/request_tracer.h"

// The SDK's default tracer. It exports nothing: it keeps the slowest
// finished top-level operations of each service above a threshold and, at
// a fixed cadence, logs "Threshold Log: <JSON>" with them.
namespace hdsdk {

struct ThresholdLoggingOptions {
  // Zero fields take the defaults: 10 s, 10 spans, 500 ms for KV, 1 s for
  // the other services.
  std::chrono::nanoseconds Interval{0};
  uint32_t SampleSize = 0;
  std::chrono::nanoseconds KVThreshold{0};
  std::chrono::nanoseconds KVScanThreshold{0};
  std::chrono::nanoseconds ViewsThreshold{0};
  std::chrono::nanoseconds QueryThreshold{0};
  std::chrono::nanoseconds SearchThreshold{0};
  std::chrono::nanoseconds AnalyticsThreshold{0};
  std::chrono::nanoseconds ManagementThreshold{0};
};

// The time source of the tracer and its spans.
class TracerClock {
 public:
  virtual ~TracerClock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  // Blocks on `cv` (with `lock` held on entry and exit) until `deadline` by
  // this clock or a notification; may return early.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         std::chrono::steady_clock::time_point deadline) const = 0;
};

// One slow operation as the report lists it; durations in microseconds.
struct ThresholdLogItem {
  std::string OperationName;
  uint64_t TotalTimeUs = 0;
  uint64_t EncodeDurationUs = 0;
  uint64_t DispatchDurationUs = 0;
  uint64_t ServerDurationUs = 0;
  std::string LastRemoteAddress;
  std::string LastLocalAddress;
  uint64_t LastDispatchDurationUs = 0;
  uint64_t LastServerDurationUs = 0;
  std::string LastOperationID;
  std::string LastLocalID;
};

class ThresholdLogSpan;

class ThresholdLoggingTracer : public RequestTracer,
                               public RefCountedTracer,
                               public std::enable_shared_from_this<ThresholdLoggingTracer> {
 public:
  // Fills the zero fields of `*options` (when given) with their defaults.
  // `clock` may be null for the steady clock. The reporting task starts at
  // the first AddRef.
  static std::shared_ptr<ThresholdLoggingTracer> New(
      ThresholdLoggingOptions* options, std::shared_ptr<const TracerClock> clock = nullptr);
  // Stops a running reporting task.
  ~ThresholdLoggingTracer() override;

  // From 0 to 1 starts the reporting task.
  int32_t AddRef() override;
  // From 1 to 0 stops the task after one final report, and waits for it.
  int32_t DecRef() override;

  // A span timed by this tracer; its parent is the span of `parent` when
  // that is one of this tracer's span contexts.
  std::shared_ptr<hdsdk::RequestSpan> RequestSpan(const RequestSpanContext& parent,
                                                  const std::string& operation_name) override;

 private:
  friend class ThresholdLogSpan;

  struct Entry {
    std::chrono::nanoseconds duration;
    ThresholdLogItem item;
  };
  // The slowest spans of one service, in ascending order of duration.
  struct Group {
    std::chrono::nanoseconds floor;
    std::shared_mutex lock;  // guards ops
    std::vector<Entry> ops;
  };

  ThresholdLoggingTracer(const ThresholdLoggingOptions& options,
                         std::shared_ptr<const TracerClock> clock);
  void Record(const std::string& service, Entry entry);
  void Report();
  void Loop();
  void StopTask();

  const ThresholdLoggingOptions options_;
  const std::shared_ptr<const TracerClock> clock_;
  std::map<std::string, Group> groups_;  // fixed after construction
  std::atomic<int32_t> refCount_{0};

  std::mutex task_lifecycle_mu_;  // serialises starting and stopping the task
  std::thread task_;
  std::mutex mu_;  // guards stop_ and nextTick_
  std::condition_variable cv_;
  bool stop_ = false;
  std::chrono::steady_clock::time_point nextTick_;
};

}  // namespace hdsdk
