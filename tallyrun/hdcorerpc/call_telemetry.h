#pragma once

#include <chrono>
#include <memory>
#include <string>

// What the gateway client's call instrumentation needs of a tracer and a
// meter. No gRPC headers here.
namespace hdcorerpc {

// The client span of one call.
class CallSpan {
 public:
  virtual ~CallSpan() = default;
  // W3C trace-context ids in lower-case hex: 32 and 16 digits.
  virtual std::string TraceId() const = 0;
  virtual std::string SpanId() const = 0;
  virtual bool Sampled() const = 0;
  // Ends the span with the call's status code. Called once.
  virtual void End(int status_code) = 0;
};

// Opens one client span per call. Thread-safe.
class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  // `full_method` is "/package.Service/Method".
  virtual std::unique_ptr<CallSpan> StartClientSpan(const std::string& full_method) = 0;
};

// Records how long each call took. Thread-safe.
class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  virtual void RecordCallDuration(const std::string& full_method, int status_code,
                                  std::chrono::nanoseconds duration) = 0;
};

}  // namespace hdcorerpc
