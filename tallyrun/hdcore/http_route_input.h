#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What the HTTP layer reads of one cluster configuration: the agent's
// configuration manager hands it to every route-configuration watcher.
namespace hdcore {

struct RouteEndpoint {
  std::string Address;  // scheme, host and port
  bool IsSeedNode = false;
  std::string ServerGroup;
  std::string NodeUUID;
  std::string CanonicalAddress;
};

struct RouteEndpoints {
  std::vector<RouteEndpoint> SSLEndpoints;
  std::vector<RouteEndpoint> NonSSLEndpoints;
};

struct HTTPRouteConfig {
  int64_t revID = 0;  // -1 for the seed configuration
  std::string uuid;
  std::string name;  // the bucket
  std::string prod;
  std::string clusterUUID;
  std::string clusterName;
  std::vector<int> clusterCapabilitiesVer;
  std::map<std::string, std::vector<std::string>> clusterCapabilities;
  RouteEndpoints capiEpList, mgmtEpList, dqlEpList, ftsEpList, hdasEpList, eventingEpList,
      gsiEpList, backupEpList;
};

// Receives every configuration the manager accepts, on the manager's task.
class HTTPRouteWatcher {
 public:
  virtual ~HTTPRouteWatcher() = default;
  virtual void OnNewRouteConfig(const HTTPRouteConfig& cfg) = 0;
};

}  // namespace hdcore
