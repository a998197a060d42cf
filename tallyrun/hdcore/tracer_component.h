#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/shared_slot.h"
#include "hdcore/route_config_watcher.h"
#include "hdcore/tracing.h"

namespace hdcore {

struct ClusterLabels {
  std::string ClusterUUID;
  std::string ClusterName;
};

// A span that names its attributes after the selected conventions.
class SpanWrapper {
 public:
  SpanWrapper(std::shared_ptr<RequestSpan> span, bool legacy, bool stable)
      : span_(std::move(span)), legacy_(legacy), stable_(stable) {}

  void SetSystemName();
  void SetClusterName(const std::string& name);
  void SetClusterUUID(const std::string& uuid);
  void SetNetworkTransportTCP();
  void SetOperationID(const std::string& id);
  void SetLocalID(const std::string& id);
  void SetHostAddress(const std::string& host, const std::string& port);
  void SetPeerAddress(const std::string& host, const std::string& port);
  void SetServerAddress(const std::string& host, const std::string& port);
  void SetServerDuration(std::chrono::nanoseconds d);
  void SetNumRetries(uint32_t n);
  void End() { span_->End(); }
  RequestSpanContext Context() const { return span_->Context(); }

 private:
  void Set(const char* legacy_key, const char* stable_key, const SpanAttributeValue& v);

  std::shared_ptr<RequestSpan> span_;
  bool legacy_, stable_;
};

class TracerWrapper {
 public:
  TracerWrapper(std::shared_ptr<RequestTracer> tracer, bool legacy, bool stable)
      : tracer_(std::move(tracer)), legacy_(legacy), stable_(stable) {}
  SpanWrapper StartSpan(const RequestSpanContext& parent, const std::string& name) const {
    return SpanWrapper(tracer_->RequestSpan(parent, name), legacy_, stable_);
  }

 private:
  std::shared_ptr<RequestTracer> tracer_;
  bool legacy_, stable_;
};

// Turns finished operations into values of the application's meter; the
// attribute maps are built once per service and operation.
class MeterWrapper {
 public:
  MeterWrapper(std::shared_ptr<Meter> meter, bool legacy, bool stable,
               std::function<ClusterLabels()> labels)
      : meter_(std::move(meter)), legacy_(legacy), stable_(stable), labels_(std::move(labels)) {}
  void RecordOperation(const std::string& service, const std::string& operation, uint64_t micros);

 private:
  MetricAttributes Attributes(const std::string& key, bool stable, const std::string& service,
                              const std::string& operation);

  std::shared_ptr<Meter> meter_;
  bool legacy_, stable_;
  std::function<ClusterLabels()> labels_;
  std::mutex mu_;  // guards cache_
  std::unordered_map<std::string, MetricAttributes> cache_;
};

// The span of one public operation, or none when root spans are off.
class OpTracer {
 public:
  OpTracer(RequestSpanContext parent, std::optional<SpanWrapper> span)
      : parent_(std::move(parent)), span_(std::move(span)) {}
  void Finish() {
    if (span_) span_->End();
  }
  RequestSpanContext RootContext() const { return span_ ? span_->Context() : parent_; }

 private:
  RequestSpanContext parent_;
  std::optional<SpanWrapper> span_;
};

class TracerComponent;

// What the tracer reads and keeps on a queued KV request. The request's own
// lock (TraceLock) guards both span fields.
class TracedKvRequest {
 public:
  virtual ~TracedKvRequest() = default;
  virtual std::mutex& TraceLock() = 0;
  virtual uint8_t CommandCode() const = 0;
  virtual std::string CommandName() const = 0;
  virtual uint32_t TraceOpaque() const = 0;
  // Null when the request has no root trace context.
  virtual const RequestSpanContext* TraceRootContext() const = 0;
  virtual uint32_t RetryAttempts() const = 0;

  std::optional<SpanWrapper> cmdTraceSpan;
  std::optional<SpanWrapper> netTraceSpan;
};

// What the tracer reads of a KV response.
struct TracedKvResponse {
  uint32_t Opaque = 0;
  std::string SourceConnectionID;
  std::optional<std::chrono::nanoseconds> ServerDuration;  // from its server-duration frame
};

// Opens an operation's span and records its latency when it finishes.
class OpTelemetryHandler {
 public:
  OpTelemetryHandler(OpTracer tracer, std::string service, std::string operation,
                     std::function<void(const std::string&, const std::string&,
                                        std::chrono::steady_clock::time_point)>
                         complete)
      : tracer_(std::move(tracer)),
        service_(std::move(service)),
        operation_(std::move(operation)),
        start_(std::chrono::steady_clock::now()),
        complete_(std::move(complete)) {}
  // Ends the span and records the latency; later calls do nothing.
  void Finish();
  RequestSpanContext RootContext() const { return tracer_.RootContext(); }
  std::chrono::steady_clock::time_point StartTime() const { return start_; }

 private:
  OpTracer tracer_;
  std::string service_, operation_;
  std::chrono::steady_clock::time_point start_;
  std::function<void(const std::string&, const std::string&, std::chrono::steady_clock::time_point)>
      complete_;
  std::once_flag finished_;
};

// The agent's tracer and meter, with the cluster labels of the latest route
// configuration.
class TracerComponent : public RouteConfigWatcher {
 public:
  // `tracer` and `meter` may be null. With `watch_config` (the agent has a
  // configuration manager) and a tracer or meter given, the caller registers
  // the component as a configuration watcher; see WantsConfig.
  TracerComponent(std::shared_ptr<RequestTracer> tracer,
                  const std::vector<ObservabilitySemanticConvention>& opt_in,
                  bool no_root_trace_spans, std::shared_ptr<Meter> meter);

  // Whether the component wants route configurations.
  bool WantsConfig() const { return wants_config_; }
  void OnNewRouteConfig(const RouteConfig& cfg) override {
    OnNewClusterLabels({cfg.clusterUUID, cfg.clusterName});
  }
  void OnNewClusterLabels(ClusterLabels labels);
  ClusterLabels Labels() const;

  OpTracer CreateOpTrace(const std::string& operation, const RequestSpanContext& parent) const;
  std::unique_ptr<OpTelemetryHandler> StartTelemeteryHandler(const std::string& service,
                                                             const std::string& operation,
                                                             const RequestSpanContext& parent);
  void ResponseValueRecord(const std::string& service, const std::string& operation,
                           std::chrono::steady_clock::time_point start);

  // The command span of a KV request, and the dispatch span of one send.
  void StartCmdTrace(TracedKvRequest& req) const;
  void StartNetTrace(TracedKvRequest& req) const;
  // REQUIRES: the caller holds req.TraceLock(). These only touch the
  // request's own spans, so a request can end them without its tracer.
  static void StopCmdTraceLocked(TracedKvRequest& req);
  static void StopNetTraceLocked(TracedKvRequest& req, const TracedKvResponse* resp,
                                 std::string_view local, std::string_view remote,
                                 std::string_view canonical_remote);
  static void CancelReqTraceLocked(TracedKvRequest& req, const std::string& local,
                                   const std::string& remote, const std::string& canonical_remote);

  SpanWrapper StartHTTPDispatchSpan(const RequestSpanContext& root, const std::string& name) const;
  // `host_port` is the outgoing request's "host:port".
  void StopHTTPDispatchSpan(SpanWrapper& span, const std::string& host_port,
                            const std::string& operation_id, uint32_t retries) const;

 private:
  void SetClusterLabels(SpanWrapper& span) const;

  TracerWrapper tracer_;
  bool no_root_trace_spans_;
  bool wants_config_;
  std::shared_ptr<MeterWrapper> meter_;
  base::SharedSlot<const ClusterLabels> labels_;
};

// "host:port" split at the last colon, brackets removed from the host.
bool SplitHostPort(const std::string& hostport, std::string* host, std::string* port);

}  // namespace hdcore
