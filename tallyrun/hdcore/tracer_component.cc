#include "hdcore/tracer_component.h"

#include "base/strconv.h"
#include "hdcore/logging.h"

namespace hdcore {

namespace {

class NoopSpan : public RequestSpan {
 public:
  void AddEvent(const std::string&, std::chrono::system_clock::time_point) override {}
  RequestSpanContext Context() const override { return RequestSpanContext(); }
  void End() override {}
  void SetAttribute(const std::string&, const SpanAttributeValue&) override {}
};

void Conventions(const std::vector<ObservabilitySemanticConvention>& opt_in, bool* legacy,
                 bool* stable) {
  *legacy = opt_in.empty();
  *stable = false;
  for (ObservabilitySemanticConvention c : opt_in) {
    if (c == ObservabilitySemanticConventionDatabase) *stable = true;
    if (c == ObservabilitySemanticConventionDatabaseDup) *legacy = *stable = true;
  }
}

}  // namespace

std::shared_ptr<RequestSpan> NoopTracer::RequestSpan(const RequestSpanContext&,
                                                     const std::string&) {
  static const auto span = std::make_shared<NoopSpan>();
  return span;
}

bool SplitHostPort(const std::string& hostport, std::string* host, std::string* port) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = hostport.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return false;  // an IPv6 literal must be bracketed
  }
  *host = h;
  *port = hostport.substr(colon + 1);
  return true;
}

void SpanWrapper::Set(const char* legacy_key, const char* stable_key, const SpanAttributeValue& v) {
  if (legacy_ && legacy_key) span_->SetAttribute(legacy_key, v);
  if (stable_ && stable_key) span_->SetAttribute(stable_key, v);
}

void SpanWrapper::SetSystemName() { Set("db.system", "db.system.name", std::string("halden")); }
void SpanWrapper::SetClusterName(const std::string& name) {
  Set("db.halden.cluster_name", "halden.cluster.name", name);
}
void SpanWrapper::SetClusterUUID(const std::string& uuid) {
  Set("db.halden.cluster_uuid", "halden.cluster.uuid", uuid);
}
void SpanWrapper::SetNetworkTransportTCP() {
  if (legacy_) span_->SetAttribute("net.transport", std::string("IP.TCP"));
  if (stable_) span_->SetAttribute("network.transport", std::string("tcp"));
}
void SpanWrapper::SetOperationID(const std::string& id) {
  Set("db.halden.operation_id", "halden.operation_id", id);
}
void SpanWrapper::SetLocalID(const std::string& id) {
  Set("db.halden.local_id", "halden.local_id", id);
}
void SpanWrapper::SetHostAddress(const std::string& host, const std::string& port) {
  if (!legacy_) return;
  span_->SetAttribute("net.host.name", host);
  span_->SetAttribute("net.host.port", port);
}
void SpanWrapper::SetPeerAddress(const std::string& host, const std::string& port) {
  if (legacy_) {
    span_->SetAttribute("net.peer.name", host);
    span_->SetAttribute("net.peer.port", port);
  }
  if (stable_) {
    span_->SetAttribute("network.peer.address", host);
    if (base::Result<int64_t> p = base::ParseInt(port, 10); p.ok()) {
      span_->SetAttribute("network.peer.port", *p);
    }
  }
}
void SpanWrapper::SetServerAddress(const std::string& host, const std::string& port) {
  if (!stable_) return;
  span_->SetAttribute("server.address", host);
  if (base::Result<int64_t> p = base::ParseInt(port, 10); p.ok()) {
    span_->SetAttribute("server.port", *p);
  }
}
void SpanWrapper::SetServerDuration(std::chrono::nanoseconds d) {
  Set("db.halden.server_duration", "halden.server_duration", d);
}
void SpanWrapper::SetNumRetries(uint32_t n) { Set("db.halden.retries", "halden.retries", n); }

MetricAttributes MeterWrapper::Attributes(const std::string& key, bool stable,
                                          const std::string& service,
                                          const std::string& operation) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  const ClusterLabels labels = labels_();
  MetricAttributes attrs;
  if (stable) {
    attrs["db.system.name"] = "halden";
    attrs["__unit"] = "s";
    attrs["halden.service"] = service;
    if (!operation.empty()) attrs["db.operation.name"] = operation;
    if (!labels.ClusterUUID.empty()) attrs["halden.cluster.uuid"] = labels.ClusterUUID;
    if (!labels.ClusterName.empty()) attrs["halden.cluster.name"] = labels.ClusterName;
  } else {
    attrs["db.halden.service"] = service;
    if (!operation.empty()) attrs["db.operation"] = operation;
    if (!labels.ClusterUUID.empty()) attrs["db.halden.cluster_uuid"] = labels.ClusterUUID;
    if (!labels.ClusterName.empty()) attrs["db.halden.cluster_name"] = labels.ClusterName;
  }
  std::lock_guard<std::mutex> lock(mu_);
  cache_[key] = attrs;
  return attrs;
}

void MeterWrapper::RecordOperation(const std::string& service, const std::string& operation,
                                   uint64_t micros) {
  if (!meter_) return;
  auto record = [&](const char* name, const MetricAttributes& attrs) {
    base::Result<std::shared_ptr<ValueRecorder>> rec = meter_->ValueRecorder(name, attrs);
    if (!rec.ok()) {
      LogExf(LogDebug, 1, "Failed to get value recorder: {}", rec.error().Message());
      return;
    }
    (*rec)->RecordValue(micros);
  };
  if (legacy_) {
    record("db.halden.operations",
           Attributes("v0." + service + "." + operation, false, service, operation));
  }
  if (stable_) {
    record("db.client.operation.duration",
           Attributes("v1." + service + "." + operation, true, service, operation));
  }
}

void OpTelemetryHandler::Finish() {
  std::call_once(finished_, [this] {
    tracer_.Finish();
    if (complete_) complete_(service_, operation_, start_);
  });
}

TracerComponent::TracerComponent(std::shared_ptr<RequestTracer> tracer,
                                 const std::vector<ObservabilitySemanticConvention>& opt_in,
                                 bool no_root_trace_spans, std::shared_ptr<Meter> meter)
    : tracer_(tracer ? tracer : std::make_shared<NoopTracer>(), false, false),
      no_root_trace_spans_(no_root_trace_spans),
      wants_config_(tracer != nullptr || meter != nullptr),
      labels_(std::make_shared<const ClusterLabels>()) {
  bool legacy, stable;
  Conventions(opt_in, &legacy, &stable);
  tracer_ = TracerWrapper(tracer ? tracer : std::make_shared<NoopTracer>(), legacy, stable);
  meter_ =
      std::make_shared<MeterWrapper>(std::move(meter), legacy, stable, [this] { return Labels(); });
}

void TracerComponent::OnNewClusterLabels(ClusterLabels labels) {
  labels_.store(std::make_shared<const ClusterLabels>(std::move(labels)));
}

ClusterLabels TracerComponent::Labels() const { return *labels_.load(); }

void TracerComponent::SetClusterLabels(SpanWrapper& span) const {
  const ClusterLabels labels = Labels();
  if (!labels.ClusterName.empty()) span.SetClusterName(labels.ClusterName);
  if (!labels.ClusterUUID.empty()) span.SetClusterUUID(labels.ClusterUUID);
}

OpTracer TracerComponent::CreateOpTrace(const std::string& operation,
                                        const RequestSpanContext& parent) const {
  if (no_root_trace_spans_) return OpTracer(parent, std::nullopt);
  SpanWrapper span = tracer_.StartSpan(parent, operation);
  span.SetSystemName();
  SetClusterLabels(span);
  return OpTracer(parent, std::move(span));
}

std::unique_ptr<OpTelemetryHandler> TracerComponent::StartTelemeteryHandler(
    const std::string& service, const std::string& operation, const RequestSpanContext& parent) {
  return std::make_unique<OpTelemetryHandler>(
      CreateOpTrace(operation, parent), service, operation,
      [this](const std::string& s, const std::string& o, std::chrono::steady_clock::time_point t) {
        ResponseValueRecord(s, o, t);
      });
}

void TracerComponent::ResponseValueRecord(const std::string& service, const std::string& operation,
                                          std::chrono::steady_clock::time_point start) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  uint64_t micros = nanos > 0 ? static_cast<uint64_t>(nanos) / 1000 : 0;
  if (micros == 0) micros = 1000;
  meter_->RecordOperation(service, operation, micros);
}

void TracerComponent::StartCmdTrace(TracedKvRequest& req) const {
  std::unique_lock<std::mutex> lock(req.TraceLock());
  if (req.cmdTraceSpan) {
    lock.unlock();
    LogExf(LogWarn, 1, "Attempted to start tracing on traced request OP=0x{:x}, Opaque={}",
           req.CommandCode(), req.TraceOpaque());
    return;
  }
  const RequestSpanContext* root = req.TraceRootContext();
  if (root == nullptr) return;
  SpanWrapper span = tracer_.StartSpan(*root, req.CommandName());
  span.SetSystemName();
  SetClusterLabels(span);
  req.cmdTraceSpan = std::move(span);
}

void TracerComponent::StartNetTrace(TracedKvRequest& req) const {
  std::unique_lock<std::mutex> lock(req.TraceLock());
  if (!req.cmdTraceSpan) return;
  if (req.netTraceSpan) {
    lock.unlock();
    LogExf(LogWarn, 1, "Attempted to start net tracing on traced request");
    return;
  }
  SpanWrapper span = tracer_.StartSpan(req.cmdTraceSpan->Context(), "dispatch_to_server");
  span.SetSystemName();
  SetClusterLabels(span);
  req.netTraceSpan = std::move(span);
}

void TracerComponent::StopNetTraceLocked(TracedKvRequest& req, const TracedKvResponse* resp,
                                         std::string_view local, std::string_view remote,
                                         std::string_view canonical_remote) {
  if (!req.cmdTraceSpan) return;
  if (!req.netTraceSpan) {
    LogExf(LogWarn, 1, "Attempted to stop net tracing on an untraced request");
    return;
  }
  SpanWrapper& span = *req.netTraceSpan;
  span.SetNetworkTransportTCP();
  if (resp) {
    span.SetOperationID(std::to_string(resp->Opaque));
    span.SetLocalID(resp->SourceConnectionID);
  }
  auto split = [](std::string_view addr, std::string* host, std::string* port) {
    if (!SplitHostPort(std::string(addr), host, port)) {
      LogExf(LogDebug, 1, "Failed to split host port: {}", addr);
      host->clear();
      port->clear();
    }
  };
  std::string lh, lp, rh, rp, ch, cp;
  split(local, &lh, &lp);
  split(remote, &rh, &rp);
  split(canonical_remote, &ch, &cp);
  span.SetHostAddress(lh, lp);
  span.SetPeerAddress(rh, rp);
  span.SetServerAddress(ch, cp);
  if (resp && resp->ServerDuration) span.SetServerDuration(*resp->ServerDuration);
  span.End();
  req.netTraceSpan.reset();
}

void TracerComponent::StopCmdTraceLocked(TracedKvRequest& req) {
  if (req.TraceRootContext() == nullptr) return;
  if (!req.cmdTraceSpan) {
    LogExf(LogWarn, 1, "Attempted to stop tracing on untraced request");
    return;
  }
  req.cmdTraceSpan->SetNumRetries(req.RetryAttempts());
  req.cmdTraceSpan->End();
  req.cmdTraceSpan.reset();
}

void TracerComponent::CancelReqTraceLocked(TracedKvRequest& req, const std::string& local,
                                           const std::string& remote,
                                           const std::string& canonical_remote) {
  if (!req.cmdTraceSpan) return;
  if (req.netTraceSpan) StopNetTraceLocked(req, nullptr, local, remote, canonical_remote);
  StopCmdTraceLocked(req);
}

SpanWrapper TracerComponent::StartHTTPDispatchSpan(const RequestSpanContext& root,
                                                   const std::string& name) const {
  return tracer_.StartSpan(root, name);
}

void TracerComponent::StopHTTPDispatchSpan(SpanWrapper& span, const std::string& host_port,
                                           const std::string& operation_id,
                                           uint32_t retries) const {
  span.SetSystemName();
  SetClusterLabels(span);
  span.SetNetworkTransportTCP();
  if (!operation_id.empty()) span.SetOperationID(operation_id);
  std::string host, port;
  if (!SplitHostPort(host_port, &host, &port)) {
    LogExf(LogDebug, 1, "Failed to split host port: {}", host_port);
    host.clear();
    port.clear();
  }
  span.SetPeerAddress(host, port);
  span.SetNumRetries(retries);
  span.End();
}

}  // namespace hdcore
