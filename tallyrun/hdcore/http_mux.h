#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/shared_slot.h"
#include "hdcore/circuit_breaker.h"
#include "hdcore/http_client.h"
#include "hdcore/http_request.h"
#include "hdcore/route_config_watcher.h"
#include "hdcore/sasl.h"

namespace hdcore {

// The agent's TLS settings, with the root certificates and the client
// certificate looked up per connection.
struct DynTLSConfig {
  TLSDialSettings BaseConfig;
  // The PEM pool of trusted roots (empty text: the system's); none when the
  // provider has none.
  std::function<std::optional<std::string>()> Provider;
  // Set only by the explicit skip-verify setting; see MakeForAddr.
  bool SkipVerify = false;
  // Asked for the client certificate of every connection; may be null.
  std::shared_ptr<AuthProvider> Auth;

  // The settings for "host:port": the server name is the host. A provider
  // without a pool turns verification off only with SkipVerify; otherwise
  // the base roots (or the system's) stay in force. The provider's
  // certificate error fails the connection.
  base::Result<TLSDialSettings> MakeForAddr(const std::string& addr) const;
};

// A TLS configuration presenting `auth`'s client certificate, with the
// agent's root-CA provider (may be empty).
std::shared_ptr<const DynTLSConfig> CreateTLSConfig(
    std::shared_ptr<AuthProvider> auth, std::function<std::optional<std::string>()> ca_provider,
    bool skip_verify = false);

// One published view of the endpoints; never changed once published.
struct HTTPClientMux {
  std::vector<RouteEndpoint> capiEpList, mgmtEpList, dqlEpList, ftsEpList, hdasEpList,
      eventingEpList, gsiEpList, backupEpList;
  std::string bucket, prod, uuid;
  int64_t revID = 0;
  CircuitBreakerConfig breakerCfg;
  std::shared_ptr<const RouteConfig> srcConfig;
  std::shared_ptr<const DynTLSConfig> tlsConfig;
  std::shared_ptr<AuthProvider> auth;

  // The list of a service (2 to 9); null for others.
  const std::vector<RouteEndpoint>* Endpoints(ServiceType service) const;
  // The views endpoints with "/<bucket>" appended: the views service reads
  // its bucket from the path.
  std::vector<RouteEndpoint> BucketCapiEps() const;
  // Where requests of a service (2 to 9) go: its list, the views one with
  // the bucket's path; empty for others.
  std::vector<RouteEndpoint> RequestEndpoints(ServiceType service) const;
};

// Turns route configurations into endpoint snapshots that requests read
// without a lock.
class HTTPMux : public RouteConfigWatcher {
 public:
  HTTPMux(std::shared_ptr<const DynTLSConfig> tls, std::shared_ptr<AuthProvider> auth,
          CircuitBreakerConfig breaker, bool no_seed_node_tls);

  std::shared_ptr<const HTTPClientMux> Get() const { return mux_.load(); }
  // Installs `next` when the current snapshot is still `old` (or, with no
  // `old`, unconditionally); see http_mux.cc for the log lines.
  bool Update(const std::shared_ptr<const HTTPClientMux>& old,
              std::shared_ptr<const HTTPClientMux> next);
  std::shared_ptr<const HTTPClientMux> Clear() { return mux_.exchange(nullptr); }

  void OnNewRouteConfig(const RouteConfig& cfg) override;
  void UpdateTLS(std::shared_ptr<const DynTLSConfig> tls, std::shared_ptr<AuthProvider> auth);

  std::vector<RouteEndpoint> CapiEps() const;  // with "/<bucket>" appended
  std::vector<RouteEndpoint> MgmtEps() const;
  std::vector<RouteEndpoint> DqlEps() const;
  std::vector<RouteEndpoint> FtsEps() const;
  std::vector<RouteEndpoint> HdasEps() const;
  std::vector<RouteEndpoint> EventingEps() const;
  std::vector<RouteEndpoint> GSIEps() const;
  std::vector<RouteEndpoint> BackupEps() const;
  base::Result<int64_t> ConfigRev() const;
  std::shared_ptr<AuthProvider> Auth() const;
  base::Error Close();

  struct EndpointLists {
    std::vector<RouteEndpoint> capi, mgmt, dql, fts, hdas, eventing, gsi, backup;
  };
  EndpointLists BuildEndpoints(const RouteConfig& cfg, bool tls) const;

 private:
  std::vector<RouteEndpoint> List(std::vector<RouteEndpoint> HTTPClientMux::*list) const;

  base::SharedSlot<const HTTPClientMux> mux_;
  const CircuitBreakerConfig breaker_;
  const bool no_seed_node_tls_;
};

// Refuses analytics requests to an Insight Suite cluster (product
// "analytics" in any case).
base::Error CanSendAnalyticsRequest(const std::string& prod);

// Hands the configuration poller one management endpoint per pass.
class HTTPConfigController {
 public:
  explicit HTTPConfigController(std::shared_ptr<HTTPMux> muxer) : muxer_(std::move(muxer)) {}
  // The next endpoint not yet handed out in pass `n` (counted from 1), or "".
  std::string GetEndpoint(uint64_t n);
  bool CanPoll() const;

 private:
  std::shared_ptr<HTTPMux> muxer_;
  std::map<std::string, uint64_t> seen_nodes_;  // the poller's task only
};

}  // namespace hdcore
