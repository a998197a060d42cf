#include "hdsdk/diagnostics.h"

#include <nlohmann/json.hpp>

#include "hdcore/ids.h"
#include "hdsdk/async_op.h"
#include "hdsdk/bucket.h"
#include "hdsdk/cluster.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/json_text.h"
#include "hdsdk/op_control.h"

namespace hdsdk {
namespace {

constexpr const char* kDiagnosticsSdk = "hdsdk/v2.10.0";
constexpr const char* kPingSdk = "hdsdk/v2.10.0 hdcore/v10.9.0";

// Sorted keys: nlohmann::json keeps objects in a std::map.
using SortedJson = nlohmann::json;

base::Result<std::string> ReportIDOr(const std::string& given) {
  if (!given.empty()) return given;
  return NewReportID();
}

}  // namespace

std::string ServiceTypeName(ServiceType t) {
  switch (t) {
    case ServiceType::MemdService:
      return "kv";
    case ServiceType::MgmtService:
      return "mgmt";
    case ServiceType::CapiService:
      return "views";
    case ServiceType::DQLService:
      return "query";
    case ServiceType::FtsService:
      return "search";
    case ServiceType::HdasService:
      return "analytics";
    default:
      return "";
  }
}

std::string ClusterStateName(ClusterState s) {
  switch (s) {
    case ClusterState::Online:
      return "online";
    case ClusterState::Degraded:
      return "degraded";
    case ClusterState::Offline:
      return "offline";
    default:
      return "";
  }
}

std::string EndpointStateName(EndpointState s) {
  switch (s) {
    case EndpointState::Disconnected:
      return "disconnected";
    case EndpointState::Connecting:
      return "connecting";
    case EndpointState::Connected:
      return "connected";
    case EndpointState::Disconnecting:
      return "disconnecting";
  }
  return "";
}

std::string PingStateName(PingState s) {
  switch (s) {
    case PingState::Ok:
      return "ok";
    case PingState::Timeout:
      return "timeout";
    case PingState::Error:
      return "error";
    default:
      return "";
  }
}

base::Result<std::string> NewReportID() { return hdcore::TryRandomUUIDString(); }

base::Result<std::string> DiagnosticsResult::MarshalJSON() const {
  SortedJson j;
  j["version"] = 2;
  if (!sdk.empty()) j["sdk"] = sdk;
  if (!ID.empty()) j["id"] = ID;
  SortedJson services = SortedJson::object();
  for (const auto& [key, entries] : Services) {
    for (const EndPointDiagnostics& e : entries) {
      SortedJson entry = SortedJson::object();
      if (!e.ID.empty()) entry["id"] = e.ID;
      if (e.LastActivity != std::chrono::system_clock::time_point{}) {
        entry["last_activity_us"] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now() - e.LastActivity)
                                        .count();
      }
      if (!e.Remote.empty()) entry["remote"] = e.Remote;
      if (!e.Local.empty()) entry["local"] = e.Local;
      const std::string state = EndpointStateName(e.State);
      if (!state.empty()) entry["state"] = state;
      if (!e.Namespace.empty()) entry["namespace"] = e.Namespace;
      // Each entry goes under its own type's name.
      services[ServiceTypeName(e.Type)].push_back(std::move(entry));
    }
  }
  j["services"] = std::move(services);
  j["state"] = ClusterStateName(State);
  return DumpJSON(j);
}

base::Result<std::string> PingResult::MarshalJSON() const {
  SortedJson j;
  j["version"] = 2;
  if (!sdk.empty()) j["sdk"] = sdk;
  if (!ID.empty()) j["id"] = ID;
  if (!Services.empty()) {
    SortedJson services = SortedJson::object();
    for (const auto& [type, reports] : Services) {
      SortedJson list = SortedJson::array();
      for (const EndpointPingReport& r : reports) {
        SortedJson entry = SortedJson::object();
        if (!r.ID.empty()) entry["id"] = r.ID;
        if (!r.Local.empty()) entry["local"] = r.Local;
        if (!r.Remote.empty()) entry["remote"] = r.Remote;
        const std::string state = PingStateName(r.State);
        if (!state.empty()) entry["state"] = state;
        if (!r.Error.empty()) entry["error"] = r.Error;
        if (!r.Namespace.empty()) entry["namespace"] = r.Namespace;
        entry["latency_us"] = r.Latency.count();
        list.push_back(std::move(entry));
      }
      services[ServiceTypeName(type)] = std::move(list);
    }
    j["services"] = std::move(services);
  }
  return DumpJSON(j);
}

DiagnosticsProviderCore::DiagnosticsProviderCore(CoreDiagnostics core,
                                                 std::shared_ptr<TracerWrapper> tracer,
                                                 const TimeoutsConfig& timeouts)
    : core_(std::move(core)),
      tracer_(std::move(tracer)),
      kv_(timeouts.KVTimeout),
      views_(timeouts.ViewTimeout),
      query_(timeouts.QueryTimeout),
      analytics_(timeouts.AnalyticsTimeout),
      search_(timeouts.SearchTimeout),
      management_(timeouts.ManagementTimeout) {}

base::Result<DiagnosticsResult> DiagnosticsProviderCore::Diagnostics(
    const DiagnosticsOptions& opts) {
  auto id = ReportIDOr(opts.ReportID);
  if (!id.ok()) return id.error();
  auto info = core_.Diagnostics(hdcore::DiagnosticsOptions{});
  if (!info.ok()) return info.error();
  DiagnosticsResult out;
  out.ID = *id;
  out.sdk = kDiagnosticsSdk;
  out.State = info->State;
  std::vector<EndPointDiagnostics>& kv = out.Services["kv"];
  for (const hdcore::MemdConnInfo& c : info->MemdConns) {
    EndPointDiagnostics e;
    e.Type = ServiceType::MemdService;
    e.ID = c.ID;
    e.Local = c.LocalAddr;
    e.Remote = c.RemoteAddr;
    e.LastActivity = c.LastActivity;
    e.State = c.State;
    e.Namespace = c.Scope;
    kv.push_back(std::move(e));
  }
  return out;
}

base::Result<PingResult> DiagnosticsProviderCore::Ping(const PingOptions& opts) {
  std::shared_ptr<RequestSpan> span = tracer_->CreateSpan(opts.ParentSpan, "ping", "kv");
  internal::ScopeExit end_span([&span] { span->End(); });
  hdcore::PingOptions core;
  core.ServiceTypes = opts.ServiceTypes;
  core.TraceContext = span->Context();
  const auto now = std::chrono::steady_clock::now();
  const bool one = opts.Timeout.count() > 0;
  core.KVDeadline = now + (one ? opts.Timeout : kv_);
  core.CapiDeadline = now + (one ? opts.Timeout : views_);
  core.DQLDeadline = now + (one ? opts.Timeout : query_);
  core.HdasDeadline = now + (one ? opts.Timeout : analytics_);
  core.FtsDeadline = now + (one ? opts.Timeout : search_);
  core.MgmtDeadline = now + (one ? opts.Timeout : management_);
  auto id = ReportIDOr(opts.ReportID);
  if (!id.ok()) return id.error();

  AsyncOpManager waiter(opts.Context.value_or(base::Context::Background()));
  struct Outcome {
    hdcore::PingResult result;
    base::Error err;
  };
  auto outcome = std::make_shared<Outcome>();
  auto signal = waiter.signal();
  auto op = core_.Ping(std::move(core),
                       [outcome, signal](const hdcore::PingResult* res, const base::Error& err) {
                         if (err) {
                           outcome->err = err;
                         } else if (res != nullptr) {
                           outcome->result = *res;
                         }
                         signal->TrySend(true);
                       });
  if (base::Error err = waiter.Wait(op)) return err;
  if (outcome->err) return outcome->err;

  PingResult out;
  out.ID = *id;
  out.sdk = kPingSdk;
  for (const auto& [type, endpoints] : outcome->result.Services) {
    std::vector<EndpointPingReport>& reports = out.Services[type];
    for (const hdcore::EndpointPingResult& e : endpoints) {
      EndpointPingReport r;
      r.ID = e.ID;
      r.Remote = e.Endpoint;
      r.State = e.State;
      if (e.Error) r.Error = e.Error.Message();
      r.Namespace = e.Scope;
      r.Latency = e.Latency;
      reports.push_back(std::move(r));
    }
  }
  return out;
}

namespace {

template <typename R>
base::Result<R> Controlled(ConnectionManager* mgr,
                           std::function<base::Result<std::shared_ptr<DiagnosticsProvider>>()> get,
                           std::function<base::Result<R>(DiagnosticsProvider&)> run) {
  ProviderController<std::shared_ptr<DiagnosticsProvider>> ctl;
  ctl.get = std::move(get);
  ctl.opController = mgr;
  auto [out, err] =
      AutoOpControl<std::optional<R>>(ctl, "", [&](std::shared_ptr<DiagnosticsProvider>& p) {
        auto r = run(*p);
        if (!r.ok()) return std::pair<std::optional<R>, base::Error>(std::nullopt, r.error());
        return std::pair<std::optional<R>, base::Error>(std::move(*r), base::Error());
      });
  if (err) return err;
  return std::move(*out);
}

}  // namespace

base::Result<DiagnosticsResult> Cluster::Diagnostics(const DiagnosticsOptions* opts) const {
  ConnectionManager* mgr = mgr_.get();
  DiagnosticsOptions o = opts ? *opts : DiagnosticsOptions{};
  return Controlled<DiagnosticsResult>(
      mgr, [mgr] { return mgr->getDiagnosticsProvider(""); },
      [&o](DiagnosticsProvider& p) -> base::Result<DiagnosticsResult> {
        if (o.ReportID.empty()) {
          auto id = NewReportID();
          if (!id.ok()) return id.error();
          o.ReportID = *id;
        }
        return p.Diagnostics(o);
      });
}

base::Result<PingResult> Cluster::Ping(const PingOptions* opts) const {
  ConnectionManager* mgr = mgr_.get();
  const PingOptions o = opts ? *opts : PingOptions{};
  return Controlled<PingResult>(
      mgr, [mgr] { return mgr->getDiagnosticsProvider(""); },
      [&o](DiagnosticsProvider& p) { return p.Ping(o); });
}

base::Result<PingResult> Bucket::Ping(const PingOptions* opts) const {
  ConnectionManager* mgr = mgr_.get();
  const std::string name = name_;
  const PingOptions o = opts ? *opts : PingOptions{};
  return Controlled<PingResult>(
      mgr, [mgr, name] { return mgr->getDiagnosticsProvider(name); },
      [&o](DiagnosticsProvider& p) { return p.Ping(o); });
}

}  // namespace hdsdk
