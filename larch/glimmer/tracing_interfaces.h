#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string_view>

namespace glimmer {

class TraceLog;

// Called by the trace log when a run stops, on the stopping thread with the
// log's mutex held (`guard` proves it): use only the log's guarded operations.
class TracingStoppedCallback {
 public:
  virtual ~TracingStoppedCallback() = default;
  virtual void operator()(TraceLog& log, const std::lock_guard<TraceLog>& guard) = 0;
};

// Receives statistics as key/value pairs, one call per statistic, in the
// order the reporting component lists them.
class StatsSink {
 public:
  virtual ~StatsSink() = default;
  virtual void addText(std::string_view key, std::string_view value) = 0;
  virtual void addFlag(std::string_view key, bool value) = 0;
  virtual void addCount(std::string_view key, uint64_t value) = 0;
};

// The kernel id of the calling thread; one gettid call per thread, cached.
uint32_t currentThreadId();
pid_t currentProcessId();

}  // namespace glimmer
