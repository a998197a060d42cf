#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "hdcore/agent.h"
#include "hdcore/diagnostics_component.h"
#include "hdsdk/request_tracer.h"
#include "hdsdk/tracer_adapters.h"
#include "hdsdk/wait_until_ready.h"

// Diagnostics (the KV connections' states, nothing sent) and ping (every
// service's endpoints probed), with their JSON reports.
namespace hdsdk {

struct TimeoutsConfig;

// The SDK's numbers equal the core's.
using EndpointState = hdcore::EndpointState;
using PingState = hdcore::PingState;

// Report names: "kv", "mgmt", "views", "query", "search", "analytics"; any
// other type has an empty name.
std::string ServiceTypeName(ServiceType t);
// "online", "degraded", "offline"; others empty.
std::string ClusterStateName(ClusterState s);
// "disconnected", "connecting", "connected", "disconnecting"; others empty.
std::string EndpointStateName(EndpointState s);
// "ok", "timeout", "error"; others empty.
std::string PingStateName(PingState s);

// A new random version-4 UUID text, or the random source's failure.
base::Result<std::string> NewReportID();

struct DiagnosticsOptions {
  std::string ReportID;  // empty: a new UUID
};

struct EndPointDiagnostics {
  ServiceType Type = ServiceType::MemdService;
  std::string ID;
  std::string Local;
  std::string Remote;
  std::chrono::system_clock::time_point LastActivity{};  // zero: none
  EndpointState State = EndpointState::Disconnected;
  std::string Namespace;  // the bucket the connection selected
};

struct DiagnosticsResult {
  std::string ID;
  std::map<std::string, std::vector<EndPointDiagnostics>> Services;
  std::string sdk;
  ClusterState State = ClusterState::Offline;

  // {"version":2,"sdk","id","services":{type name: [entries]},"state"}; keys
  // in ascending order, empty texts left out.
  base::Result<std::string> MarshalJSON() const;
};

struct PingOptions {
  std::vector<ServiceType> ServiceTypes;  // empty: every service with endpoints
  std::string ReportID;                   // empty: a new UUID
  std::chrono::nanoseconds Timeout{0};    // zero: each service's own timeout
  std::shared_ptr<RequestSpan> ParentSpan;
  std::optional<base::Context> Context;  // ends the wait for the answer
};

struct EndpointPingReport {
  std::string ID;
  std::string Local;
  std::string Remote;
  PingState State = PingState::None;
  std::string Error;
  std::string Namespace;
  std::chrono::nanoseconds Latency{0};
};

struct PingResult {
  std::string ID;
  std::map<ServiceType, std::vector<EndpointPingReport>> Services;
  std::string sdk;

  // {"version":2,"sdk","id","services":{type name: [reports]}}; keys in
  // ascending order; "latency_us" (nanoseconds) always written.
  base::Result<std::string> MarshalJSON() const;
};

class DiagnosticsProvider {
 public:
  virtual ~DiagnosticsProvider() = default;
  virtual base::Result<DiagnosticsResult> Diagnostics(const DiagnosticsOptions& opts) = 0;
  virtual base::Result<PingResult> Ping(const PingOptions& opts) = 0;
};

// What the core offers: an agent, or the agent group for the cluster.
struct CoreDiagnostics {
  std::function<base::Result<hdcore::DiagnosticInfo>(const hdcore::DiagnosticsOptions&)>
      Diagnostics;
  std::function<base::Result<std::shared_ptr<hdcore::PendingOp>>(hdcore::PingOptions,
                                                                 hdcore::PingCallback)>
      Ping;
};

class DiagnosticsProviderCore : public DiagnosticsProvider {
 public:
  // REQUIRES: both functions of `core` are set and `tracer` is not null.
  DiagnosticsProviderCore(CoreDiagnostics core, std::shared_ptr<TracerWrapper> tracer,
                          const TimeoutsConfig& timeouts);
  base::Result<DiagnosticsResult> Diagnostics(const DiagnosticsOptions& opts) override;
  // The core's errors are returned unchanged.
  base::Result<PingResult> Ping(const PingOptions& opts) override;

 private:
  CoreDiagnostics core_;
  std::shared_ptr<TracerWrapper> tracer_;
  std::chrono::nanoseconds kv_, views_, query_, analytics_, search_, management_;
};

}  // namespace hdsdk
