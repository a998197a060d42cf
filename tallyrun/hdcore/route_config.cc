#include "hdcore/route_config.h"

#include <fmt/format.h>

#include <algorithm>

#include "hdcore/logging.h"

namespace hdcore {
namespace {

RouteEndpoint MakeEndpoint(const char* scheme, const std::string& host, uint16_t port,
                           const std::string& canonical_host, uint16_t canonical_port, bool is_seed,
                           const std::string& server_group, const std::string& node_uuid) {
  if (port == 0) return RouteEndpoint{};
  RouteEndpoint ep;
  ep.Address = fmt::format("{}://{}:{}", scheme, host, port);
  ep.CanonicalAddress = fmt::format("{}://{}:{}", scheme, canonical_host, canonical_port);
  ep.IsSeedNode = is_seed;
  ep.ServerGroup = server_group;
  ep.NodeUUID = node_uuid;
  return ep;
}

void AddIfPresent(std::vector<RouteEndpoint>* list, const RouteEndpoint& ep) {
  if (!ep.Address.empty()) list->push_back(ep);
}

std::string ReplaceFirst(std::string s, std::string_view from, std::string_view to) {
  const size_t pos = s.find(from);
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

RouteEndpoint TelemetryEndpoint(const RouteEndpoint& mgmt, std::string_view from,
                                std::string_view to, const std::string& path) {
  RouteEndpoint ep = mgmt;
  ep.Address = ReplaceFirst(ep.Address, from, to) + path;
  ep.CanonicalAddress = ReplaceFirst(ep.CanonicalAddress, from, to) + path;
  return ep;
}

void AppendEndpointLines(std::string* out, const char* label, const RouteEndpoints& eps) {
  *out += fmt::format("{} Eps:\n", label);
  *out += "  TLS:\n";
  for (const auto& ep : eps.SSLEndpoints) {
    *out += fmt::format("  - {} seed: {}\n", ep.Address, ep.IsSeedNode);
  }
  *out += "  Non-TLS:\n";
  for (const auto& ep : eps.NonSSLEndpoints) {
    *out += fmt::format("  - {} seed: {}\n", ep.Address, ep.IsSeedNode);
  }
}

bool HasKvAndMgmt(const std::vector<RouteEndpoint>& kv, const std::vector<RouteEndpoint>& mgmt) {
  return !kv.empty() && !mgmt.empty();
}

}  // namespace

ServerEps EndpointsFromPorts(const std::string& hostname, const std::string& canonical_hostname,
                             bool is_seed, const std::string& server_group,
                             const std::string& node_uuid, const CfgNodeServices& ports,
                             const CfgNodeServices& d) {
  auto ep = [&](const char* scheme, uint16_t port, uint16_t canonical_port) {
    return MakeEndpoint(scheme, hostname, port, canonical_hostname, canonical_port, is_seed,
                        server_group, node_uuid);
  };
  const CfgNodeServices& p = ports;
  ServerEps eps;
  eps.kvServerSSL = ep("haldens", p.KvSsl, d.KvSsl);
  eps.capiEpSSL = ep("https", p.CapiSsl, d.CapiSsl);
  eps.mgmtEpSSL = ep("https", p.MgmtSsl, d.MgmtSsl);
  eps.dqlEpSSL = ep("https", p.DqlSsl, d.DqlSsl);
  eps.ftsEpSSL = ep("https", p.FtsSsl, d.FtsSsl);
  eps.hdasEpSSL = ep("https", p.HdasSsl, d.HdasSsl);
  eps.eventingEpSSL = ep("https", p.EventingSsl, d.EventingSsl);
  eps.gsiEpSSL = ep("https", p.GSISsl, d.GSISsl);
  eps.backupEpSSL = ep("https", p.BackupSsl, d.BackupSsl);
  eps.kvServer = ep("halden", p.Kv, d.Kv);
  eps.capiEp = ep("http", p.Capi, d.Capi);
  eps.mgmtEp = ep("http", p.Mgmt, d.Mgmt);
  eps.dqlEp = ep("http", p.Dql, d.Dql);
  eps.ftsEp = ep("http", p.Fts, d.Fts);
  eps.hdasEp = ep("http", p.Hdas, d.Hdas);
  eps.eventingEp = ep("http", p.Eventing, d.Eventing);
  eps.gsiEp = ep("http", p.GSI, d.GSI);
  eps.backupEp = ep("http", p.Backup, d.Backup);
  return eps;
}

std::shared_ptr<const RouteConfig> BuildRouteConfig(const CfgBucket& config, bool use_ssl,
                                                    const std::string& network_type,
                                                    bool first_connect,
                                                    const LocalLoopbackAddress* loopback) {
  BucketType bkt_type;
  if (config.NodeLocator == "ketama") {
    bkt_type = BktTypeKetama;
  } else if (config.NodeLocator == "vbucket") {
    bkt_type = BktTypeVbucket;
  } else if (!config.UUID.empty()) {
    LogExf(LogDebug, 1, "Invalid nodeLocator {}", config.NodeLocator);
    bkt_type = BktTypeInvalid;
  } else {
    bkt_type = BktTypeNone;
  }

  auto cfg = std::make_shared<RouteConfig>();
  if (config.NodesExt.has_value()) {
    const auto& nodes_ext = *config.NodesExt;
    for (size_t i = 0; i < nodes_ext.size(); ++i) {
      const CfgNodeExt& node = nodes_ext[i];
      std::string host;
      const CfgNodeServices* ports = nullptr;
      if (network_type == "default") {
        host = node.Hostname;
        ports = &node.Services;
      } else {
        auto alt = node.AltAddresses.find(network_type);
        if (alt == node.AltAddresses.end()) {
          if (!first_connect) LogExf(LogDebug, 1, "Invalid config network type {}", network_type);
          continue;
        }
        host = alt->second.Hostname;
        ports = alt->second.Ports.has_value() ? &*alt->second.Ports : &node.Services;
      }

      std::string hostname, canonical_hostname;
      bool is_seed = false;
      if (loopback != nullptr &&
          fmt::format("{}:{}", node.Hostname, node.Services.Mgmt) == loopback->Identifier) {
        LogExf(LogDebug, 1, "Seed node detected and set to overwrite, setting hostname to {}",
               loopback->LoopbackAddr);
        hostname = loopback->LoopbackAddr;
        canonical_hostname = loopback->LoopbackAddr;
        is_seed = true;
      } else {
        hostname = GetHostname(host, config.SourceHostname);
        canonical_hostname = GetHostname(node.Hostname, config.SourceHostname);
      }

      const ServerEps eps =
          EndpointsFromPorts(hostname, canonical_hostname, is_seed, node.ServerGroup, node.NodeUUID,
                             *ports, node.Services);
      const bool kv_allowed =
          bkt_type == BktTypeNone || bkt_type == BktTypeInvalid || i < config.Nodes.size();
      auto add_kv = [&](std::vector<RouteEndpoint>* list, const RouteEndpoint& ep) {
        if (ep.Address.empty()) return;
        if (kv_allowed) {
          list->push_back(ep);
        } else {
          LogExf(LogDebug, 1, "KV node present in nodesext but not in nodes for {}", ep.Address);
        }
      };
      add_kv(&cfg->kvServerList.SSLEndpoints, eps.kvServerSSL);
      AddIfPresent(&cfg->capiEpList.SSLEndpoints, eps.capiEpSSL);
      AddIfPresent(&cfg->mgmtEpList.SSLEndpoints, eps.mgmtEpSSL);
      AddIfPresent(&cfg->dqlEpList.SSLEndpoints, eps.dqlEpSSL);
      AddIfPresent(&cfg->ftsEpList.SSLEndpoints, eps.ftsEpSSL);
      AddIfPresent(&cfg->hdasEpList.SSLEndpoints, eps.hdasEpSSL);
      AddIfPresent(&cfg->eventingEpList.SSLEndpoints, eps.eventingEpSSL);
      AddIfPresent(&cfg->gsiEpList.SSLEndpoints, eps.gsiEpSSL);
      AddIfPresent(&cfg->backupEpList.SSLEndpoints, eps.backupEpSSL);
      add_kv(&cfg->kvServerList.NonSSLEndpoints, eps.kvServer);
      AddIfPresent(&cfg->capiEpList.NonSSLEndpoints, eps.capiEp);
      AddIfPresent(&cfg->mgmtEpList.NonSSLEndpoints, eps.mgmtEp);
      AddIfPresent(&cfg->dqlEpList.NonSSLEndpoints, eps.dqlEp);
      AddIfPresent(&cfg->ftsEpList.NonSSLEndpoints, eps.ftsEp);
      AddIfPresent(&cfg->hdasEpList.NonSSLEndpoints, eps.hdasEp);
      AddIfPresent(&cfg->eventingEpList.NonSSLEndpoints, eps.eventingEp);
      AddIfPresent(&cfg->gsiEpList.NonSSLEndpoints, eps.gsiEp);
      AddIfPresent(&cfg->backupEpList.NonSSLEndpoints, eps.backupEp);

      // A path that does not start with "/" could move the address to
      // another host ("@elsewhere/..."): such a node offers no endpoint.
      if (!node.AppTelemetryPath.empty() && node.AppTelemetryPath.front() == '/') {
        if (!eps.mgmtEp.Address.empty()) {
          cfg->appTelemetryEpList.NonSSLEndpoints.push_back(
              TelemetryEndpoint(eps.mgmtEp, "http://", "ws://", node.AppTelemetryPath));
        }
        if (!eps.mgmtEpSSL.Address.empty()) {
          cfg->appTelemetryEpList.SSLEndpoints.push_back(
              TelemetryEndpoint(eps.mgmtEpSSL, "https://", "wss://", node.AppTelemetryPath));
        }
      }
    }
  } else {
    if (use_ssl) {
      LogExf(LogError, 1,
             "Received config without nodesExt while SSL is enabled.  Generating invalid config.");
      return std::make_shared<RouteConfig>();
    }
    if (bkt_type == BktTypeVbucket) {
      for (const auto& server : config.VBucketServerMap.ServerList) {
        RouteEndpoint ep;
        ep.Address = server;
        cfg->kvServerList.NonSSLEndpoints.push_back(ep);
      }
    }
    for (const auto& node : config.Nodes) {
      if (!node.TweedAPIBase.empty()) {
        RouteEndpoint ep;
        ep.Address = node.TweedAPIBase.substr(0, node.TweedAPIBase.find("%2B"));
        cfg->capiEpList.NonSSLEndpoints.push_back(ep);
      }
      if (!node.Hostname.empty()) {
        RouteEndpoint ep;
        ep.Address = fmt::format("http://{}", node.Hostname);
        cfg->mgmtEpList.NonSSLEndpoints.push_back(ep);
      }
      if (bkt_type == BktTypeKetama) {
        auto host = HostFromHostPort(node.Hostname);
        if (!host.ok()) {
          LogExf(LogError, 1, "Encountered invalid memcached host/port string. Ignoring node.");
          continue;
        }
        auto direct = node.Ports.find("direct");
        RouteEndpoint ep;
        ep.Address = fmt::format("{}:{}", *host, direct == node.Ports.end() ? 0 : direct->second);
        cfg->kvServerList.NonSSLEndpoints.push_back(ep);
      }
    }
  }

  cfg->revID = config.Rev;
  cfg->revEpoch = config.RevEpoch;
  cfg->uuid = config.UUID;
  cfg->name = config.Name;
  cfg->bktType = bkt_type;
  cfg->clusterCapabilities = config.ClusterCapabilities;
  cfg->clusterCapabilitiesVer = config.ClusterCapabilitiesVer;
  cfg->bucketCapabilities = config.Capabilities;
  cfg->bucketCapabilitiesVer = config.CapabilitiesVersion;
  cfg->clusterUUID = config.ClusterUUID;
  cfg->clusterName = config.ClusterName;
  cfg->prod = config.Prod;

  if (bkt_type == BktTypeVbucket) {
    cfg->vbMap = std::make_shared<VbucketMap>(
        config.VBucketServerMap.VBucketMap, static_cast<int>(config.VBucketServerMap.NumReplicas));
  } else if (bkt_type == BktTypeKetama) {
    cfg->ketamaMap = std::make_shared<KetamaContinuum>(use_ssl ? cfg->kvServerList.SSLEndpoints
                                                               : cfg->kvServerList.NonSSLEndpoints);
  }
  return cfg;
}

bool RouteConfig::IsValid() const {
  if (!HasKvAndMgmt(kvServerList.SSLEndpoints, mgmtEpList.SSLEndpoints) &&
      !HasKvAndMgmt(kvServerList.NonSSLEndpoints, mgmtEpList.NonSSLEndpoints)) {
    return false;
  }
  switch (bktType) {
    case BktTypeNone:
      return true;
    case BktTypeVbucket:
      return vbMap != nullptr && vbMap->IsValid();
    case BktTypeKetama:
      return ketamaMap != nullptr && ketamaMap->IsValid();
    default:
      return false;
  }
}

bool RouteConfig::IsNewerThan(const RouteConfig& old) const {
  if (revEpoch < old.revEpoch) {
    LogExf(LogDebug, 1,
           "Ignoring new configuration as it has an older revision epoch. Old: {}, new: {}",
           old.revEpoch, revEpoch);
    return false;
  }
  if (revEpoch > old.revEpoch) return true;
  if (revID == 0) {
    LogExf(LogDebug, 1, "Unversioned configuration data, switching.");
    return true;
  }
  if (revID == old.revID) {
    LogExf(LogDebug, 1, "Ignoring configuration with identical revision number - {}", revID);
    return false;
  }
  if (revID < old.revID) {
    LogExf(LogDebug, 1,
           "Ignoring new configuration as it has an older revision id. Old: {}, new: {}", old.revID,
           revID);
    return false;
  }
  return true;
}

bool RouteConfig::ContainsClusterCapability(int64_t version, const std::string& category,
                                            const std::string& capability) const {
  if (clusterCapabilitiesVer.empty() || clusterCapabilitiesVer[0] != version) return false;
  auto it = clusterCapabilities.find(category);
  if (it == clusterCapabilities.end()) return false;
  return std::find(it->second.begin(), it->second.end(), capability) != it->second.end();
}

bool RouteConfig::ContainsBucketCapability(const std::string& capability) const {
  return std::find(bucketCapabilities.begin(), bucketCapabilities.end(), capability) !=
         bucketCapabilities.end();
}

std::string RouteConfig::DebugString() const {
  std::string out = fmt::format("Revision ID: {}\nRevision Epoch: {}\n", revID, revEpoch);
  if (!name.empty()) out += fmt::format("Bucket: {}\n", name);
  AppendEndpointLines(&out, "Capi", capiEpList);
  AppendEndpointLines(&out, "Mgmt", mgmtEpList);
  AppendEndpointLines(&out, "Dql", dqlEpList);
  AppendEndpointLines(&out, "FTS", ftsEpList);
  AppendEndpointLines(&out, "HDAS", hdasEpList);
  AppendEndpointLines(&out, "Eventing", eventingEpList);
  AppendEndpointLines(&out, "GSI", gsiEpList);
  AppendEndpointLines(&out, "Backup", backupEpList);
  if (vbMap) {
    out += "VBMap:\n" + vbMap->DebugString() + "\n";
  } else {
    out += "VBMap: not-used\n";
  }
  if (ketamaMap) {
    out += "KetamaMap:\n" + ketamaMap->DebugString() + "\n";
  } else {
    out += "KetamaMap: not-used\n";
  }
  if (!prod.empty()) out += "Prod:\n" + prod + "\n";
  return out;
}

}  // namespace hdcore
