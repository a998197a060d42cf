#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "hdsdk/provider_wrappers.h"
#include "hdsdk/request_tracer.h"
#include "hdsdk/retry.h"
#include "hdsdk/tracer_adapters.h"

// Cluster operations for the SDK's own tools: the cluster manager's node
// list.
namespace hdsdk {

class ConnectionManager;

struct GetNodesMetadataOptions {
  std::chrono::nanoseconds Timeout{0};  // zero: the management timeout
  std::shared_ptr<const hdsdk::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
};

struct NodeMetadata {
  int64_t ClusterCompatibility = 0;
  std::string ClusterMembership;
  std::string PageAPIBase;
  std::string Hostname;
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

// The nodes of a "/pools/default" answer, in order; a member of the wrong
// type (an "uptime" that is not a decimal text) fails the whole answer.
base::Result<std::vector<NodeMetadata>> DecodeNodesMetadata(const std::string& body);

class InternalProvider {
 public:
  virtual ~InternalProvider() = default;
  virtual base::Result<std::vector<NodeMetadata>> GetNodesMetadata(
      const GetNodesMetadataOptions& opts) = 0;
};

class InternalProviderCore : public InternalProvider {
 public:
  InternalProviderCore(std::shared_ptr<MgmtProvider> provider,
                       std::shared_ptr<TracerWrapper> tracer)
      : provider_(std::move(provider)), tracer_(std::move(tracer)) {}

  // "GET /pools/default"; a failing status is an HTTPError "failed to get
  // nodes metadata" with the answer's body.
  base::Result<std::vector<NodeMetadata>> GetNodesMetadata(
      const GetNodesMetadataOptions& opts) override;

 private:
  std::shared_ptr<MgmtProvider> provider_;
  std::shared_ptr<TracerWrapper> tracer_;
};

// The internal view of a cluster; it keeps the cluster's connection manager.
class InternalCluster {
 public:
  explicit InternalCluster(std::shared_ptr<ConnectionManager> mgr) : mgr_(std::move(mgr)) {}
  // `opts` may be null.
  base::Result<std::vector<NodeMetadata>> GetNodesMetadata(
      const GetNodesMetadataOptions* opts) const;

 private:
  std::shared_ptr<ConnectionManager> mgr_;
};

}  // namespace hdsdk
