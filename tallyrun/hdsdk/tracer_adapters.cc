#include "hdsdk/tracer_adapters.h"

namespace hdsdk {

std::shared_ptr<hdcore::RequestSpan> CoreRequestTracerWrapper::RequestSpan(
    const hdcore::RequestSpanContext& parent, const std::string& name) {
  return std::make_shared<CoreRequestSpanWrapper>(tracer_->RequestSpan(parent, name));
}

void CoreRequestSpanWrapper::AddEvent(const std::string& name,
                                      std::chrono::system_clock::time_point at) {
  span_->SetAttribute(name,
                      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()));
}

std::shared_ptr<RequestSpan> TracerWrapper::CreateSpan(const std::shared_ptr<RequestSpan>& parent,
                                                       const std::string& operation_name,
                                                       const std::string& service) const {
  const RequestSpanContext parent_ctx = parent ? parent->Context() : RequestSpanContext();
  std::shared_ptr<RequestSpan> span = tracer_->RequestSpan(parent_ctx, operation_name);
  span->SetAttribute("db.system", std::string("halden"));
  if (!service.empty()) span->SetAttribute("db.halden.service", service);
  if (labels_) {
    const hdcore::ClusterLabels labels = labels_();
    if (!labels.ClusterName.empty())
      span->SetAttribute("db.halden.cluster_name", labels.ClusterName);
    if (!labels.ClusterUUID.empty())
      span->SetAttribute("db.halden.cluster_uuid", labels.ClusterUUID);
  }
  return span;
}

}  // namespace hdsdk
