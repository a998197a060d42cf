#pragma once

// The report tool's REST client: the tools' REST client together with what
// the tool checks of the cluster when it connects (its versions and its
// vBucket layout).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "toolkit/rest_client.h"
#include "toolkit/tls.h"
#include "toolkit/version.h"

namespace backup::rest {

// The largest number of vBuckets per bucket the tool supports.
inline constexpr int kMaxSupportedVBuckets = 1024;
// "cluster contains buckets with an unsupported number of vBuckets (>1024)"
extern const base::Error kErrUnsupportedVBuckets;

struct ClusterInfo {
  std::string UUID;                 // "uuid"
  bool DeveloperPreview = false;    // "developer_preview"
  toolkit::ClusterVersion Version;  // "version"
  // "max_vbuckets": the largest of any bucket, at most 65535.
  uint16_t MaxVBuckets = 0;
  bool UniformVBuckets = true;  // "uniform_vbuckets"

  // The JSON object that the connection line logs.
  std::string JSON() const;
};

class Client {
 public:
  explicit Client(std::unique_ptr<toolkit::rest::Client> rest) : rest_(std::move(rest)) {}

  toolkit::rest::Client& rest() const { return *rest_; }
  std::pair<std::optional<toolkit::rest::Response>, base::Error> Execute(
      const toolkit::rest::Request& request) const {
    return rest_->Execute(request);
  }
  base::Result<std::string> ServiceHost(std::string_view service, int index) const {
    return rest_->ServiceHost(service, index);
  }
  const ClusterInfo& clusterInfo() const { return *cluster_info_; }

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(
      const std::string& connection_string, std::shared_ptr<toolkit::rest::Provider> provider,
      std::optional<toolkit::tls::Config> tls_config);

  base::Result<ClusterInfo> getClusterInfo() const;
  base::Result<toolkit::ClusterVersion> getClusterVersion() const;
  base::Result<std::pair<uint16_t, bool>> getMaxVBuckets() const;
  void logConnectionInfo() const;
  base::Error validateClient() const;

  const std::unique_ptr<toolkit::rest::Client> rest_;
  std::optional<ClusterInfo> cluster_info_;  // set once by NewClient
};

// Bootstraps against the cluster, reads and logs what the tool checks of it,
// warns once when the cluster is newer than the tool and refuses buckets of
// more than kMaxSupportedVBuckets vBuckets.
base::Result<std::unique_ptr<Client>> NewClient(const std::string& connection_string,
                                                std::shared_ptr<toolkit::rest::Provider> provider,
                                                std::optional<toolkit::tls::Config> tls_config);

// A bootstrap refused for its credentials gets a hint for command-line
// users; other errors come back unchanged.
base::Error handleBootstrapError(base::Error err);

// The lowest version of the nodes' version texts (compared as plain text,
// as the cluster manager orders them) and whether they differ.
base::Result<toolkit::ClusterVersion> LowestVersion(const std::string& pools_default_body);
// The largest vBucket count of the buckets and whether all are the same.
base::Result<std::pair<uint16_t, bool>> MaxVBuckets(const std::string& buckets_body);

}  // namespace backup::rest
