#include "hdcore/http_mux.h"

#include <algorithm>
#include <cctype>

#include "base/url.h"
#include "hdcore/errors.h"
#include "hdcore/logging.h"
#include "hdcore/tracer_component.h"

namespace hdcore {

namespace {

std::vector<RouteEndpoint> Pick(const RouteEndpoints& eps, bool tls, bool no_seed_node_tls) {
  if (!tls) return eps.NonSSLEndpoints;
  if (!no_seed_node_tls) return eps.SSLEndpoints;
  std::vector<RouteEndpoint> out;
  for (const RouteEndpoint& ep : eps.SSLEndpoints) {
    if (!ep.IsSeedNode) out.push_back(ep);
  }
  for (const RouteEndpoint& ep : eps.NonSSLEndpoints) {
    if (ep.IsSeedNode) {
      out.push_back(ep);
      break;
    }
  }
  return out;
}

void Fill(HTTPClientMux& mux, HTTPMux::EndpointLists lists) {
  mux.capiEpList = std::move(lists.capi);
  mux.mgmtEpList = std::move(lists.mgmt);
  mux.dqlEpList = std::move(lists.dql);
  mux.ftsEpList = std::move(lists.fts);
  mux.hdasEpList = std::move(lists.hdas);
  mux.eventingEpList = std::move(lists.eventing);
  mux.gsiEpList = std::move(lists.gsi);
  mux.backupEpList = std::move(lists.backup);
}

}  // namespace

base::Result<TLSDialSettings> DynTLSConfig::MakeForAddr(const std::string& addr) const {
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) {
    return base::Errorf("address {}: missing port in address", addr);
  }
  TLSDialSettings out = BaseConfig;
  out.ServerName = host;
  if (Provider) {
    if (std::optional<std::string> pool = Provider()) {
      out.RootCAs = std::move(*pool);
    } else if (SkipVerify) {
      out.SkipVerify = true;
    } else {
      // A trust store that came up empty must not switch verification off.
      LogExf(LogDebug, 1, "No root certificate pool for {}; verifying with the default roots",
             addr);
    }
  }
  if (base::Error err = PresentClientCertificate(Auth.get(), out)) return err;
  return out;
}

std::shared_ptr<const DynTLSConfig> CreateTLSConfig(
    std::shared_ptr<AuthProvider> auth, std::function<std::optional<std::string>()> ca_provider,
    bool skip_verify) {
  auto cfg = std::make_shared<DynTLSConfig>();
  cfg->Provider = std::move(ca_provider);
  cfg->SkipVerify = skip_verify;
  cfg->Auth = std::move(auth);
  return cfg;
}

const std::vector<RouteEndpoint>* HTTPClientMux::Endpoints(ServiceType service) const {
  switch (service) {
    case ServiceType::MgmtService:
      return &mgmtEpList;
    case ServiceType::CapiService:
      return &capiEpList;
    case ServiceType::DQLService:
      return &dqlEpList;
    case ServiceType::FtsService:
      return &ftsEpList;
    case ServiceType::HdasService:
      return &hdasEpList;
    case ServiceType::EventingService:
      return &eventingEpList;
    case ServiceType::GSIService:
      return &gsiEpList;
    case ServiceType::BackupService:
      return &backupEpList;
    default:
      return nullptr;
  }
}

HTTPMux::HTTPMux(std::shared_ptr<const DynTLSConfig> tls, std::shared_ptr<AuthProvider> auth,
                 CircuitBreakerConfig breaker, bool no_seed_node_tls)
    : breaker_(breaker), no_seed_node_tls_(no_seed_node_tls) {
  auto first = std::make_shared<HTTPClientMux>();
  first->tlsConfig = std::move(tls);
  first->auth = std::move(auth);
  first->breakerCfg = breaker_;
  mux_.store(std::move(first));
}

bool HTTPMux::Update(const std::shared_ptr<const HTTPClientMux>& old,
                     std::shared_ptr<const HTTPClientMux> next) {
  if (!next) {
    LogExf(LogError, 1, "Attempted to update to nil httpClientMux");
    return false;
  }
  if (old) {
    std::shared_ptr<const HTTPClientMux> expected = old;
    return mux_.compare_exchange(expected, std::move(next));
  }
  if (mux_.exchange(std::move(next))) {
    LogExf(LogError, 1, "Updated from nil attempted on initialized httpClientMux");
    return false;
  }
  return true;
}

HTTPMux::EndpointLists HTTPMux::BuildEndpoints(const RouteConfig& cfg, bool tls) const {
  EndpointLists l;
  l.capi = Pick(cfg.capiEpList, tls, no_seed_node_tls_);
  l.mgmt = Pick(cfg.mgmtEpList, tls, no_seed_node_tls_);
  l.dql = Pick(cfg.dqlEpList, tls, no_seed_node_tls_);
  l.fts = Pick(cfg.ftsEpList, tls, no_seed_node_tls_);
  l.hdas = Pick(cfg.hdasEpList, tls, no_seed_node_tls_);
  l.eventing = Pick(cfg.eventingEpList, tls, no_seed_node_tls_);
  l.gsi = Pick(cfg.gsiEpList, tls, no_seed_node_tls_);
  l.backup = Pick(cfg.backupEpList, tls, no_seed_node_tls_);
  return l;
}

void HTTPMux::OnNewRouteConfig(const RouteConfig& cfg) {
  std::shared_ptr<const HTTPClientMux> old = Get();
  if (!old) {
    LogExf(LogWarn, 1, "HTTP mux received new route config after shutdown");
    return;
  }
  EndpointLists lists = BuildEndpoints(cfg, old->tlsConfig != nullptr);
  std::string text = "HTTP muxer applying endpoints:\nBucket: " + cfg.name + "\n";
  const std::pair<const char*, const std::vector<RouteEndpoint>*> labelled[] = {
      {"Capi", &lists.capi}, {"Mgmt", &lists.mgmt},    {"Dql", &lists.dql},
      {"FTS", &lists.fts},   {"HDAS", &lists.hdas},    {"Eventing", &lists.eventing},
      {"GSI", &lists.gsi},   {"Backup", &lists.backup}};
  for (const auto& [label, list] : labelled) {
    text += std::string(label) + " Eps:\n";
    for (const RouteEndpoint& ep : *list) text += "  - " + ep.Address + "\n";
  }
  LogExf(LogDebug, 1, "{}", text);

  auto next = std::make_shared<HTTPClientMux>();
  Fill(*next, std::move(lists));
  next->bucket = cfg.name;
  next->prod = cfg.prod;
  next->uuid = cfg.uuid;
  next->revID = cfg.revID;
  next->breakerCfg = breaker_;
  next->srcConfig = std::make_shared<const RouteConfig>(cfg);
  next->tlsConfig = old->tlsConfig;
  next->auth = old->auth;
  if (!Update(old, std::move(next))) LogExf(LogDebug, 1, "Failed to update HTTP mux");
}

void HTTPMux::UpdateTLS(std::shared_ptr<const DynTLSConfig> tls,
                        std::shared_ptr<AuthProvider> auth) {
  for (;;) {
    std::shared_ptr<const HTTPClientMux> old = Get();
    if (!old) {
      LogExf(LogWarn, 1, "HTTP mux received TLS update after shutdown");
      return;
    }
    auto next = std::make_shared<HTTPClientMux>(*old);
    if (old->srcConfig) Fill(*next, BuildEndpoints(*old->srcConfig, tls != nullptr));
    next->tlsConfig = tls;
    next->auth = auth;
    if (Update(old, std::move(next))) return;
  }
}

std::vector<RouteEndpoint> HTTPMux::List(std::vector<RouteEndpoint> HTTPClientMux::*list) const {
  std::shared_ptr<const HTTPClientMux> mux = Get();
  return mux ? (*mux).*list : std::vector<RouteEndpoint>();
}

std::vector<RouteEndpoint> HTTPClientMux::BucketCapiEps() const {
  std::vector<RouteEndpoint> out = capiEpList;
  for (RouteEndpoint& ep : out) ep.Address += "/" + base::PathSegmentEscape(bucket);
  return out;
}

std::vector<RouteEndpoint> HTTPClientMux::RequestEndpoints(ServiceType service) const {
  if (service == ServiceType::CapiService) return BucketCapiEps();
  const std::vector<RouteEndpoint>* list = Endpoints(service);
  return list ? *list : std::vector<RouteEndpoint>();
}

std::vector<RouteEndpoint> HTTPMux::CapiEps() const {
  std::shared_ptr<const HTTPClientMux> mux = Get();
  if (!mux) return {};
  return mux->BucketCapiEps();
}
std::vector<RouteEndpoint> HTTPMux::MgmtEps() const { return List(&HTTPClientMux::mgmtEpList); }
std::vector<RouteEndpoint> HTTPMux::DqlEps() const { return List(&HTTPClientMux::dqlEpList); }
std::vector<RouteEndpoint> HTTPMux::FtsEps() const { return List(&HTTPClientMux::ftsEpList); }
std::vector<RouteEndpoint> HTTPMux::HdasEps() const { return List(&HTTPClientMux::hdasEpList); }
std::vector<RouteEndpoint> HTTPMux::EventingEps() const {
  return List(&HTTPClientMux::eventingEpList);
}
std::vector<RouteEndpoint> HTTPMux::GSIEps() const { return List(&HTTPClientMux::gsiEpList); }
std::vector<RouteEndpoint> HTTPMux::BackupEps() const { return List(&HTTPClientMux::backupEpList); }

base::Result<int64_t> HTTPMux::ConfigRev() const {
  std::shared_ptr<const HTTPClientMux> mux = Get();
  if (!mux) return Twin(ErrConnectionShutDown);
  return mux->revID;
}

std::shared_ptr<AuthProvider> HTTPMux::Auth() const {
  std::shared_ptr<const HTTPClientMux> mux = Get();
  return mux ? mux->auth : nullptr;
}

base::Error HTTPMux::Close() {
  Clear();
  return base::Error();
}

base::Error CanSendAnalyticsRequest(const std::string& prod) {
  std::string lower = prod;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!lower.empty() && lower == "analytics") {
    return base::New(
        "this 'analytics' cluster cannot be used with this SDK, which is intended for use with "
        "operational clusters, for this cluster, an Insight Suite SDK should be use");
  }
  return base::Error();
}

std::string HTTPConfigController::GetEndpoint(uint64_t n) {
  std::shared_ptr<const HTTPClientMux> mux = muxer_->Get();
  if (!mux) return std::string();
  for (const RouteEndpoint& ep : mux->mgmtEpList) {
    uint64_t& seen = seen_nodes_[ep.Address];
    if (seen < n) {
      seen = n;
      return ep.Address;
    }
  }
  return std::string();
}

bool HTTPConfigController::CanPoll() const {
  std::shared_ptr<const HTTPClientMux> mux = muxer_->Get();
  return mux && !mux->mgmtEpList.empty();
}

}  // namespace hdcore
