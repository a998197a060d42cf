#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "hdcore/tracing.h"
#include "hdcorerpc/call_telemetry.h"

// The application's request tracer as the SDK sees it. The shapes match the
// core's; the adapters in tracer_adapters.h carry one over the other.
namespace hdsdk {

// A tracer whose background work follows a count of references: Connect
// takes one and the cluster's close gives it back.
class RefCountedTracer {
 public:
  virtual ~RefCountedTracer() = default;
  virtual int32_t AddRef() = 0;
  virtual int32_t DecRef() = 0;
};

// An opaque value naming a span as the parent of others.
using RequestSpanContext = hdcore::RequestSpanContext;
// Strings, integers and durations.
using SpanAttributeValue = hdcore::SpanAttributeValue;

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
  // `parent` is empty for a span without a parent.
  virtual std::shared_ptr<hdsdk::RequestSpan> RequestSpan(const RequestSpanContext& parent,
                                                          const std::string& operation_name) = 0;
};

// A request span that wraps an OpenTelemetry span: each attempt of a call
// over the gRPC transport made under it runs under that span.
class OtelAwareRequestSpan {
 public:
  virtual ~OtelAwareRequestSpan() = default;
  virtual std::shared_ptr<hdcorerpc::CallSpan> Wrapped() = 0;
};

// A tracer that also traces the calls of the gRPC transport: a "halden2"
// cluster hands its provider to the routing client.
class OtelAwareRequestTracer {
 public:
  virtual ~OtelAwareRequestTracer() = default;
  virtual std::shared_ptr<hdcorerpc::TracerProvider> Provider() = 0;
};

}  // namespace hdsdk
