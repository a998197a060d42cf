#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hdcore/agent_tls.h"
#include "hdcore/http_component.h"
#include "hdcore/route_config_watcher.h"
#include "hdcore/sasl.h"
#include "hdcore/telemetry_reporter.h"

namespace hdcore {

// "hdcore/v10.9.0", then a blank and `user_agent` when that is set.
std::string TelemetryAgentName(const std::string& user_agent);

// One per agent: feeds its operation outcomes into the reporter's store and
// keeps the reporter's endpoint list in step with the agent's configurations
// and TLS settings. A configuration watcher of its agent while it has a
// reporter.
class TelemetryComponent : public RouteConfigWatcher, public HTTPTelemetryRecorder {
 public:
  // `reporter` may be null: then nothing is recorded.
  TelemetryComponent(std::shared_ptr<TelemetryReporter> reporter, std::string agent,
                     std::string bucket_name, std::shared_ptr<AuthProvider> auth,
                     std::shared_ptr<const AgentTLSConfig> tls_config);

  bool TelemetryEnabled() const { return reporter_ != nullptr; }
  void UpdateTLS(std::shared_ptr<const AgentTLSConfig> tls_config,
                 std::shared_ptr<AuthProvider> auth);
  void OnNewRouteConfig(const RouteConfig& cfg) override;

  // Both record only while the reporter's connecting task runs; the agent
  // text and, for KV, the bucket are the component's own.
  void RecordOp(TelemetryOutcome outcome, TelemetryOperationAttributes attrs);
  void RecordOrphanedResponse(TelemetryOperationAttributes attrs);
  void RecordOp(const HTTPTelemetryRecord& record) override;

 private:
  bool Recording() const;
  void Stamp(TelemetryOperationAttributes& attrs) const;
  TelemetryEndpoints EndpointsLocked(const RouteConfig& cfg) const;

  const std::shared_ptr<TelemetryReporter> reporter_;
  const std::string agent_;
  const std::string bucket_name_;
  std::mutex mutable_data_lock_;  // guards the three below
  std::shared_ptr<AuthProvider> auth_;
  std::shared_ptr<const AgentTLSConfig> tls_config_;
  std::optional<RouteConfig> src_config_;
};

}  // namespace hdcore
