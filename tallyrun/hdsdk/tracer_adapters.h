#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hdcore/tracer_component.h"
#include "hdcore/tracing.h"
#include "hdsdk/request_tracer.h"

// Adapters between the SDK's tracer and the core's, and the opening of the
// SDK's own spans.
namespace hdsdk {

// Lets the core open spans on an SDK tracer.
class CoreRequestTracerWrapper : public hdcore::RequestTracer {
 public:
  explicit CoreRequestTracerWrapper(std::shared_ptr<hdsdk::RequestTracer> tracer)
      : tracer_(std::move(tracer)) {}
  std::shared_ptr<hdcore::RequestSpan> RequestSpan(const hdcore::RequestSpanContext& parent,
                                                   const std::string& name) override;

 private:
  std::shared_ptr<hdsdk::RequestTracer> tracer_;
};

// An SDK span as the core sees it. Events become attributes holding the
// event time.
class CoreRequestSpanWrapper : public hdcore::RequestSpan {
 public:
  explicit CoreRequestSpanWrapper(std::shared_ptr<hdsdk::RequestSpan> span)
      : span_(std::move(span)) {}
  void AddEvent(const std::string& name, std::chrono::system_clock::time_point at) override;
  hdcore::RequestSpanContext Context() const override { return span_->Context(); }
  void End() override { span_->End(); }
  void SetAttribute(const std::string& key, const hdcore::SpanAttributeValue& value) override {
    span_->SetAttribute(key, value);
  }

 private:
  std::shared_ptr<hdsdk::RequestSpan> span_;
};

// Opens the SDK's spans with the attributes every span carries.
class TracerWrapper {
 public:
  // `labels` may be empty: no cluster attributes.
  TracerWrapper(std::shared_ptr<hdsdk::RequestTracer> tracer,
                std::function<hdcore::ClusterLabels()> labels = nullptr)
      : tracer_(std::move(tracer)), labels_(std::move(labels)) {}

  // A span under `parent` (may be null) with "db.system" "halden", the
  // service (when given) and the cluster's name and UUID (when known). The
  // caller ends it.
  std::shared_ptr<RequestSpan> CreateSpan(const std::shared_ptr<RequestSpan>& parent,
                                          const std::string& operation_name,
                                          const std::string& service) const;
  const std::shared_ptr<hdsdk::RequestTracer>& tracer() const { return tracer_; }

 private:
  std::shared_ptr<hdsdk::RequestTracer> tracer_;
  std::function<hdcore::ClusterLabels()> labels_;
};

}  // namespace hdsdk
