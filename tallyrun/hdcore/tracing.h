#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "base/result.h"

// The application's tracer and meter, as the core sees them.
namespace hdcore {

// An opaque value that names a span as the parent of others.
using RequestSpanContext = std::any;

using SpanAttributeValue = std::variant<std::string, int64_t, uint32_t, std::chrono::nanoseconds>;

class RequestSpan {
 public:
  virtual ~RequestSpan() = default;
  virtual void AddEvent(const std::string& name, std::chrono::system_clock::time_point at) = 0;
  virtual RequestSpanContext Context() const = 0;
  virtual void End() = 0;
  virtual void SetAttribute(const std::string& key, const SpanAttributeValue& value) = 0;
};

class RequestTracer {
 public:
  virtual ~RequestTracer() = default;
  virtual std::shared_ptr<hdcore::RequestSpan> RequestSpan(const RequestSpanContext& parent,
                                                           const std::string& name) = 0;
};

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void IncrementBy(uint64_t n) = 0;
};

class ValueRecorder {
 public:
  virtual ~ValueRecorder() = default;
  virtual void RecordValue(uint64_t v) = 0;
};

using MetricAttributes = std::map<std::string, std::string>;

class Meter {
 public:
  virtual ~Meter() = default;
  virtual base::Result<std::shared_ptr<hdcore::Counter>> Counter(
      const std::string& name, const MetricAttributes& attributes) = 0;
  virtual base::Result<std::shared_ptr<hdcore::ValueRecorder>> ValueRecorder(
      const std::string& name, const MetricAttributes& attributes) = 0;
};

// 1: the stable attribute names only; 2: the legacy and the stable names.
// Other values select nothing; an empty opt-in list selects the legacy names.
using ObservabilitySemanticConvention = uint8_t;
inline constexpr ObservabilitySemanticConvention ObservabilitySemanticConventionDatabase = 1;
inline constexpr ObservabilitySemanticConvention ObservabilitySemanticConventionDatabaseDup = 2;

// A tracer whose spans do nothing.
class NoopTracer : public RequestTracer {
 public:
  std::shared_ptr<hdcore::RequestSpan> RequestSpan(const RequestSpanContext& parent,
                                                   const std::string& name) override;
};

}  // namespace hdcore
