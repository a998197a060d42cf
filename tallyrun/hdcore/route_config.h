#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hdcore/cluster_config.h"
#include "hdcore/ketama.h"
#include "hdcore/vbucket_map.h"

// The routing view of one cluster configuration: endpoints of every service,
// the vbucket map or ketama ring, capabilities. Immutable once built and
// shared by reference with every watcher.
namespace hdcore {

struct RouteEndpoint {
  std::string Address;  // "halden://10.0.0.5:11210"; bare host:port in the older form
  bool IsSeedNode = false;
  std::string ServerGroup;
  std::string NodeUUID;
  // The same endpoint with the node's default-network host and port.
  std::string CanonicalAddress;

  friend bool operator==(const RouteEndpoint&, const RouteEndpoint&) = default;
};

struct RouteEndpoints {
  std::vector<RouteEndpoint> SSLEndpoints;
  std::vector<RouteEndpoint> NonSSLEndpoints;
};

using BucketType = int;
inline constexpr BucketType BktTypeNone = -1;  // cluster-level configuration
inline constexpr BucketType BktTypeInvalid = 0;
inline constexpr BucketType BktTypeVbucket = 2;
inline constexpr BucketType BktTypeKetama = 3;

struct RouteConfig {
  int64_t revID = 0;  // -1: a configuration no server sent
  int64_t revEpoch = 0;
  std::string uuid;
  std::string name;
  BucketType bktType = BktTypeInvalid;
  RouteEndpoints kvServerList;
  RouteEndpoints capiEpList;
  RouteEndpoints mgmtEpList;
  RouteEndpoints dqlEpList;
  RouteEndpoints ftsEpList;
  RouteEndpoints hdasEpList;
  RouteEndpoints eventingEpList;
  RouteEndpoints gsiEpList;
  RouteEndpoints backupEpList;
  RouteEndpoints appTelemetryEpList;
  std::shared_ptr<const VbucketMap> vbMap;           // vbucket buckets only
  std::shared_ptr<const KetamaContinuum> ketamaMap;  // ketama buckets only
  std::vector<int64_t> clusterCapabilitiesVer;
  std::map<std::string, std::vector<std::string>> clusterCapabilities;
  std::vector<std::string> bucketCapabilities;
  std::string bucketCapabilitiesVer;
  std::string clusterUUID;
  std::string clusterName;
  std::string prod;

  bool IsValid() const;
  bool IsGKVCPConfig() const { return bktType == BktTypeNone; }
  // The receiver is the new configuration: epoch first, then revision.
  bool IsNewerThan(const RouteConfig& old) const;
  bool ContainsClusterCapability(int64_t version, const std::string& category,
                                 const std::string& capability) const;
  bool ContainsBucketCapability(const std::string& capability) const;
  std::string DebugString() const;
};

// The seed node's address override: `Identifier` is host:mgmt port as the
// document names the node.
struct LocalLoopbackAddress {
  std::string LoopbackAddr;
  std::string Identifier;
};

// One node's endpoints, in the order TLS kv, capi, mgmt, dql, fts, hdas,
// eventing, gsi, backup, then the same plain; an empty Address is absent.
struct ServerEps {
  RouteEndpoint kvServerSSL, capiEpSSL, mgmtEpSSL, dqlEpSSL, ftsEpSSL, hdasEpSSL, eventingEpSSL,
      gsiEpSSL, backupEpSSL;
  RouteEndpoint kvServer, capiEp, mgmtEp, dqlEp, ftsEp, hdasEp, eventingEp, gsiEp, backupEp;
};

ServerEps EndpointsFromPorts(const std::string& hostname, const std::string& canonical_hostname,
                             bool is_seed, const std::string& server_group,
                             const std::string& node_uuid, const CfgNodeServices& ports,
                             const CfgNodeServices& default_ports);

// Always returns a configuration; IsValid tells whether it can be used.
std::shared_ptr<const RouteConfig> BuildRouteConfig(const CfgBucket& config, bool use_ssl,
                                                    const std::string& network_type,
                                                    bool first_connect,
                                                    const LocalLoopbackAddress* loopback);

}  // namespace hdcore
