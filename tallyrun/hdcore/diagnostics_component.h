#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "hdcore/http_component.h"
#include "hdcore/http_mux.h"
#include "hdcore/http_request.h"
#include "hdcore/kv_dispatcher.h"
#include "hdcore/memd_dialer.h"
#include "hdcore/memd_pipeline.h"
#include "hdcore/pending_op.h"
#include "hdcore/retry.h"
#include "hdcore/task_group.h"
#include "hdcore/tracing.h"

// Ping, diagnostics and wait-until-ready of one agent's connections:
//
//   auto diag = newDiagnosticsComponent(&dispatcher, http_mux, http, "bucket", retry,
//                                       [&] { return poller.PollerError(); });
//   dialer.AddBootstrapFailHandler(diag.get());
//   diag->Ping([](const PingResult* res, const base::Error&) { ... }, PingOptions{});
//   auto info = diag->Diagnostics();
//   diag->WaitUntilReady(deadline, false, cb, ClusterState::Online,
//                        {ServiceType::MemdService}, nullptr);
//   diag->Close();  // before the multiplexers go away
namespace hdcore {

enum class PingState : int { None = 0, Ok = 1, Timeout = 2, Error = 3 };
enum class ClusterState : int { Unset = 0, Online = 1, Degraded = 2, Offline = 3 };

// Zero deadlines mean none. Service types 1 to 6 are probed; an empty list
// means all six, leaving out services without endpoints.
struct PingOptions {
  RequestSpanContext TraceContext;
  std::chrono::steady_clock::time_point KVDeadline{};
  std::chrono::steady_clock::time_point HdasDeadline{};
  std::chrono::steady_clock::time_point DQLDeadline{};
  std::chrono::steady_clock::time_point FtsDeadline{};
  std::chrono::steady_clock::time_point CapiDeadline{};
  std::chrono::steady_clock::time_point MgmtDeadline{};
  std::vector<ServiceType> ServiceTypes;
  std::string User;
  bool ignoreMissingServices = false;
};

struct EndpointPingResult {
  std::string Endpoint;
  base::Error Error;
  std::chrono::nanoseconds Latency{0};
  std::string ID;
  std::string Scope;
  PingState State = PingState::None;
};

struct PingResult {
  int64_t ConfigRev = 0;
  std::map<ServiceType, std::vector<EndpointPingResult>> Services;
};

// Called once; a ping always reports a result.
using PingCallback = std::function<void(const PingResult* result, const base::Error& err)>;

struct MemdConnInfo {
  std::string LocalAddr;
  std::string RemoteAddr;
  std::chrono::system_clock::time_point LastActivity{};  // zero when none
  std::string Scope;
  std::string ID;
  EndpointState State = EndpointState::Disconnected;
};

struct DiagnosticInfo {
  int64_t ConfigRev = 0;
  std::vector<MemdConnInfo> MemdConns;
  ClusterState State = ClusterState::Offline;
};

struct WaitUntilReadyResult {};
using WaitUntilReadyCallback =
    std::function<void(const WaitUntilReadyResult* result, const base::Error& err)>;

// The configuration poller's last error, or none.
using PollerErrorProvider = std::function<base::Error()>;

class DiagnosticsComponent : public MemdBootstrapFailHandler,
                             public std::enable_shared_from_this<DiagnosticsComponent> {
 public:
  // Use newDiagnosticsComponent.
  DiagnosticsComponent(KvDispatcher* kv_mux, std::shared_ptr<HTTPMux> http_mux,
                       std::shared_ptr<HTTPComponentInterface> http_component, std::string bucket,
                       std::shared_ptr<const RetryStrategy> default_retry,
                       PollerErrorProvider poller_error_provider);
  ~DiagnosticsComponent() override;

  // Keeps the error for WaitUntilReady.
  void onBootstrapFail(const base::Error& err) override;

  // Never fails synchronously; the callback runs once with the result.
  base::Result<std::shared_ptr<PendingOp>> Ping(PingCallback cb, PingOptions opts);
  // The KV connections' states, without network traffic.
  base::Result<DiagnosticInfo> Diagnostics();
  // Calls back once the requested services reach `desired_state` (online or
  // degraded), or with the error that ends the wait (deadline, cancel, an
  // error the retry strategy will not retry).
  base::Result<std::shared_ptr<PendingOp>> WaitUntilReady(
      std::chrono::steady_clock::time_point deadline, bool service_types_given,
      WaitUntilReadyCallback cb, ClusterState desired_state, std::vector<ServiceType> service_types,
      std::shared_ptr<const RetryStrategy> retry_strategy);

  // Ends every running ping and wait (waits end with "connection shut
  // down") and returns once their tasks have finished. Idempotent.
  void Close();

  class PingOp;
  class WaitUntilOp;

 private:
  void Go(std::function<void()> fn);
  void PingKV(std::shared_ptr<PingOp> op, base::Context ctx,
              std::chrono::steady_clock::time_point deadline, const std::string& user);
  void PingHTTP(std::shared_ptr<PingOp> op, base::Context ctx, ServiceType service,
                std::chrono::steady_clock::time_point deadline, bool ignore_missing);
  void CheckKV(std::shared_ptr<WaitUntilOp> op);
  void CheckHTTP(std::shared_ptr<WaitUntilOp> op, ServiceType service);
  // The error seen before any configuration; `muxer` names it in the log.
  base::Error PreConfigError(const char* muxer);
  // Waits as the retry orchestration says; false when the wait must end.
  bool WaitToRetry(const std::shared_ptr<WaitUntilOp>& op, const base::Error& pending);
  std::string Scope() const;

  KvDispatcher* const kvMux;  // not owned; null for the cluster-level agent
  const std::shared_ptr<HTTPMux> httpMux;
  const std::shared_ptr<HTTPComponentInterface> httpComponent;
  const std::string bucket;
  const std::shared_ptr<const RetryStrategy> defaultRetry;
  const PollerErrorProvider pollerErrorProvider;  // empty when the agent polls nothing

  std::mutex preConfigBootstrapErrorLock;  // guards preConfigBootstrapError
  base::Error preConfigBootstrapError;

  base::Context shutdown_;
  base::CancelFunc fire_shutdown_;
  TaskGroup tasks_;  // service checks and probes; Close joins them
};

// Online when every connection is connected (also when there are none),
// degraded when more than one is, else offline: one connected connection
// out of several is offline.
ClusterState ClusterStateOf(size_t connected, size_t total);

// `kv_mux` may be null (cluster-level agent), `poller_error_provider` empty.
std::shared_ptr<DiagnosticsComponent> newDiagnosticsComponent(
    KvDispatcher* kv_mux, std::shared_ptr<HTTPMux> http_mux,
    std::shared_ptr<HTTPComponentInterface> http_component, std::string bucket,
    std::shared_ptr<const RetryStrategy> default_retry, PollerErrorProvider poller_error_provider);

}  // namespace hdcore
