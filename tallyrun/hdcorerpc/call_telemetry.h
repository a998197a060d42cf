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
  // `full_method` is "/package.Service/Method". The call's parent, if any,
  // is CurrentCallSpan() at the time of this call.
  virtual std::unique_ptr<CallSpan> StartClientSpan(const std::string& full_method) = 0;
};

// The span the calls started on this thread are made under while the scope
// lives (the way OpenTelemetry keeps its current span): a call's trace
// context names it as the parent, with or without a tracer. Scopes nest.
class CurrentCallSpanScope {
 public:
  explicit CurrentCallSpanScope(std::shared_ptr<CallSpan> span);
  ~CurrentCallSpanScope();
  CurrentCallSpanScope(const CurrentCallSpanScope&) = delete;
  CurrentCallSpanScope& operator=(const CurrentCallSpanScope&) = delete;

 private:
  std::shared_ptr<CallSpan> previous_;
};

// The innermost scope's span on this thread; null outside every scope.
std::shared_ptr<CallSpan> CurrentCallSpan();

// Records how long each call took. Thread-safe.
class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  virtual void RecordCallDuration(const std::string& full_method, int status_code,
                                  std::chrono::nanoseconds duration) = 0;
};

}  // namespace hdcorerpc
