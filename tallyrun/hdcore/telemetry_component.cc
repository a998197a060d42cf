#include "hdcore/telemetry_component.h"

namespace hdcore {

std::string TelemetryAgentName(const std::string& user_agent) {
  std::string name = "hdcore/v10.9.0";
  if (!user_agent.empty()) name += " " + user_agent;
  return name;
}

TelemetryComponent::TelemetryComponent(std::shared_ptr<TelemetryReporter> reporter,
                                       std::string agent, std::string bucket_name,
                                       std::shared_ptr<AuthProvider> auth,
                                       std::shared_ptr<const AgentTLSConfig> tls_config)
    : reporter_(std::move(reporter)),
      agent_(std::move(agent)),
      bucket_name_(std::move(bucket_name)),
      auth_(std::move(auth)),
      tls_config_(std::move(tls_config)) {}

TelemetryEndpoints TelemetryComponent::EndpointsLocked(const RouteConfig& cfg) const {
  TelemetryEndpoints eps;
  eps.epList =
      tls_config_ ? cfg.appTelemetryEpList.SSLEndpoints : cfg.appTelemetryEpList.NonSSLEndpoints;
  eps.tlsConfig = tls_config_;
  eps.auth = auth_;
  return eps;
}

void TelemetryComponent::OnNewRouteConfig(const RouteConfig& cfg) {
  if (!reporter_) return;
  std::lock_guard<std::mutex> lock(mutable_data_lock_);
  TelemetryEndpoints eps = EndpointsLocked(cfg);
  const bool any = !eps.epList.empty();
  reporter_->updateEndpoints(std::move(eps));
  if (any && reporter_->client()) reporter_->client()->connectIfNotStarted();
  src_config_ = cfg;
}

void TelemetryComponent::UpdateTLS(std::shared_ptr<const AgentTLSConfig> tls_config,
                                   std::shared_ptr<AuthProvider> auth) {
  std::lock_guard<std::mutex> lock(mutable_data_lock_);
  tls_config_ = std::move(tls_config);
  auth_ = std::move(auth);
  if (reporter_ && src_config_) reporter_->updateEndpoints(EndpointsLocked(*src_config_));
}

bool TelemetryComponent::Recording() const {
  return reporter_ && reporter_->client() && reporter_->client()->connectionInitiated();
}

void TelemetryComponent::Stamp(TelemetryOperationAttributes& attrs) const {
  attrs.agent = agent_;
  if (attrs.service == ServiceType::MemdService) attrs.bucket = bucket_name_;
}

void TelemetryComponent::RecordOp(TelemetryOutcome outcome, TelemetryOperationAttributes attrs) {
  if (!Recording()) return;
  Stamp(attrs);
  reporter_->recordOperationCompletion(outcome, attrs);
}

void TelemetryComponent::RecordOrphanedResponse(TelemetryOperationAttributes attrs) {
  if (!Recording()) return;
  Stamp(attrs);
  reporter_->recordOrphanedResponse(attrs);
}

void TelemetryComponent::RecordOp(const HTTPTelemetryRecord& r) {
  TelemetryOperationAttributes attrs;
  attrs.duration = r.Duration;
  attrs.nodeUUID = r.NodeUUID;
  attrs.node = r.Node;
  attrs.altNode = r.AltNode;
  attrs.service = r.Service;
  RecordOp(static_cast<TelemetryOutcome>(r.Outcome), std::move(attrs));
}

}  // namespace hdcore
