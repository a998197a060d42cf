#pragma once

// The cluster's nodes as "/pools/default/nodeServices" lists them, and the
// manager that holds the current list for the REST client.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/slog.h"

namespace toolkit::rest {

// A service that nodes may run, by the name requests route on.
using Service = std::string;
inline constexpr std::string_view kServiceAnalytics = "Analytics";
inline constexpr std::string_view kServiceBackup = "Backup";
inline constexpr std::string_view kServiceData = "Data";
inline constexpr std::string_view kServiceEventing = "Eventing";
inline constexpr std::string_view kServiceIndexing = "Indexing";
inline constexpr std::string_view kServiceManagement = "Management";
inline constexpr std::string_view kServiceQuery = "Query";
inline constexpr std::string_view kServiceSearch = "Search";
inline constexpr std::string_view kServiceViews = "Views";

// The ports of a node's services; 0 where the service does not run.
struct Services {
  uint16_t CAPI = 0, CAPISSL = 0;
  uint16_t KV = 0, KVSSL = 0;
  uint16_t Management = 0, ManagementSSL = 0;
  uint16_t FullText = 0, FullTextSSL = 0;
  uint16_t SecondaryIndex = 0, SecondaryIndexSSL = 0;
  uint16_t DQL = 0, DQLSSL = 0;
  uint16_t Eventing = 0, EventingSSL = 0;
  uint16_t HDAS = 0, HDASSSL = 0;
  uint16_t Backup = 0, BackupSSL = 0;

  // The port that serves `service`; "Views" only on data nodes. An unknown
  // service is a programming error and ends the process.
  uint16_t GetPort(std::string_view service, bool use_tls) const;
};

struct External {
  std::string Hostname;
  std::optional<Services> Ports;
};

struct AlternateAddresses {
  std::optional<rest::External> External;
};

// Copies are deep, so a stored configuration is never changed through one.
struct Node {
  std::string Hostname;
  rest::Services Services;
  rest::AlternateAddresses AlternateAddresses;
  bool BootstrapNode = false;  // "thisNode"

  // The external host name with `use_external`, else the node's own.
  std::string GetHostname(bool use_external) const;
  uint16_t GetPort(std::string_view service, bool use_tls, bool use_external) const;
  // "scheme://host:port" of the service on this node, or "" when it has
  // none there.
  std::string GetQualifiedHostname(std::string_view service, bool use_tls, bool use_external) const;
};

struct ClusterConfig {
  int64_t Revision = 0;
  std::vector<Node> Nodes;

  // The node that answered ("thisNode"), else the first; null when there are
  // no nodes.
  const Node* BootstrapNode() const;
  // Keeps only the bootstrap node.
  void FilterOtherNodes();
};

// Decodes a "/pools/default/nodeServices" body: "failed to unmarshal
// response: <cause>".
base::Result<ClusterConfig> UnmarshalClusterConfig(std::string_view body);

// Holds the current configuration, refuses older revisions and lets callers
// wait for the next offer or for the configuration to expire.
class ClusterConfigManager {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads the maximum age from "HD_REST_CC_MAX_AGE" (15s when not set).
  explicit ClusterConfigManager(const base::slog::Logger& logger);

  std::optional<ClusterConfig> GetClusterConfig() const;
  // OldClusterConfigError for a lower revision; an equal one is accepted.
  base::Error Update(ClusterConfig config);
  // Asks the poller for a refresh and waits for the next offer; the
  // context's cause when it ends first.
  base::Error WaitUntilUpdated(const base::Context& ctx);
  // Returns when the configuration is older than the maximum age, when a
  // refresh is asked for, or when the context ends.
  void WaitUntilExpired(const base::Context& ctx);
  // A failed refresh counts as fresh, so the next one comes a maximum age
  // later unless one is asked for.
  void MarkRefreshed();

  std::chrono::nanoseconds maxAge() const { return max_age_; }

  struct State;

 private:
  const std::chrono::nanoseconds max_age_;
  // Shared with the wake-ups that ending contexts run, which may come late.
  std::shared_ptr<State> state_;
};

}  // namespace toolkit::rest
