#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// The cluster configuration document as the cluster publishes it. Absent
// keys leave the zero value.
namespace hdcore {

struct CfgNodeServices {
  uint16_t Kv = 0, KvSsl = 0;
  uint16_t Capi = 0, CapiSsl = 0;
  uint16_t Mgmt = 0, MgmtSsl = 0;
  uint16_t Dql = 0, DqlSsl = 0;
  uint16_t Fts = 0, FtsSsl = 0;
  uint16_t Hdas = 0, HdasSsl = 0;
  uint16_t Eventing = 0, EventingSsl = 0;
  uint16_t GSI = 0, GSISsl = 0;
  uint16_t Backup = 0, BackupSsl = 0;
};

struct CfgNodeAltAddress {
  std::string Hostname;
  std::optional<CfgNodeServices> Ports;  // none: the default network's ports
};

struct CfgNodeExt {
  CfgNodeServices Services;
  std::string Hostname;  // without port; empty means the source host
  bool ThisNode = false;
  std::map<std::string, CfgNodeAltAddress> AltAddresses;
  std::string ServerGroup;
  std::string NodeUUID;
  std::string AppTelemetryPath;
};

struct CfgNode {
  int64_t ClusterCompatibility = 0;
  std::string ClusterMembership;
  std::string TweedAPIBase;
  std::string Hostname;  // host:port of the management service
  std::map<std::string, double> InterestingStats;
  double MCDMemoryAllocated = 0;
  double MCDMemoryReserved = 0;
  double MemoryFree = 0;
  double MemoryTotal = 0;
  std::string OS;
  std::map<std::string, int64_t> Ports;
  std::string Status;
  int64_t Uptime = 0;
  std::string Version;
  bool ThisNode = false;
};

struct CfgVBucketServerMap {
  std::string HashAlgorithm;
  int64_t NumReplicas = 0;
  std::vector<std::string> ServerList;
  std::vector<std::vector<int>> VBucketMap;
};

struct CfgDDocs {
  std::string URI;
};

struct CfgBucket {
  int64_t Rev = 0;
  int64_t RevEpoch = 0;
  std::string SourceHostname;
  std::vector<std::string> Capabilities;
  std::string CapabilitiesVersion;
  std::string Name;
  std::string NodeLocator;
  std::string URI;
  std::string StreamingURI;
  std::string UUID;
  CfgDDocs DDocs;
  CfgVBucketServerMap VBucketServerMap;
  std::vector<CfgNode> Nodes;
  // none when absent or null: the older derivation applies.
  std::optional<std::vector<CfgNodeExt>> NodesExt;
  std::vector<int64_t> ClusterCapabilitiesVer;
  std::map<std::string, std::vector<std::string>> ClusterCapabilities;
  std::string ClusterUUID;
  std::string ClusterName;
  std::string Prod;
};

// Replaces every "$HOST" with `source_host` (bracketed when it is IPv6), then
// decodes the document.
base::Result<CfgBucket> ParseConfig(std::string_view config, std::string_view source_host);

// The host of "host:port"; an IPv6 host comes back in brackets.
base::Result<std::string> HostFromHostPort(std::string_view hostport);
// HostFromHostPort of the URL's host part; the input when that fails.
std::string HostnameFromURI(std::string_view uri);
// `hostname`, bracketed when it has a colon; `source` when it is empty.
std::string GetHostname(std::string_view hostname, std::string_view source);

}  // namespace hdcore
