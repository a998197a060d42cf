#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "hdcore/agent.h"
#include "hdcore/agent_config.h"
#include "hdcore/cluster_agent.h"

namespace hdcore {

class AgentGroupInternal;

// One cluster connection: an agent per opened bucket and a cluster-level
// agent for the cluster-wide services. Without a bucket in its settings the
// group starts with a global agent that lives until the first bucket opens.
class AgentGroup {
 public:
  // Keeps `config`; security changes are written into it, so buckets
  // opened later take them.
  static base::Result<std::unique_ptr<AgentGroup>> New(AgentGroupConfig config);
  ~AgentGroup();

  base::Error OpenBucket(const std::string& bucket_name);
  // None for an empty name or a bucket not opened.
  std::shared_ptr<Agent> GetAgent(const std::string& bucket_name);
  // Closes every agent, then the cluster-level agent's HTTP services; the
  // first agent close error is returned. The destructor closes a group that
  // was not closed. Once Close returns no thread of the stack runs any more.
  // REQUIRES: called (or the group destroyed) before the process exits,
  // never from exit handlers or static destructors: until Close returns the
  // group's threads use process-wide state that exit tears down.
  base::Error Close();

  base::Result<std::shared_ptr<PendingOp>> DQLQuery(DQLQueryOptions opts, DQLQueryCallback cb);
  base::Result<std::shared_ptr<PendingOp>> PreparedDQLQuery(DQLQueryOptions opts,
                                                            DQLQueryCallback cb);
  base::Result<std::shared_ptr<PendingOp>> DoHTTPRequest(const HTTPRequest& req, HTTPCallback cb);
  base::Result<std::shared_ptr<PendingOp>> AnalyticsQuery(const AnalyticsQueryOptions& opts,
                                                          AnalyticsQueryCallback cb);
  base::Result<std::shared_ptr<PendingOp>> SearchQuery(const SearchQueryOptions& opts,
                                                       SearchQueryCallback cb);

  base::Result<std::shared_ptr<PendingOp>> WaitUntilReady(
      std::chrono::steady_clock::time_point deadline, WaitUntilReadyOptions opts,
      WaitUntilReadyCallback cb);
  base::Result<std::shared_ptr<PendingOp>> Ping(PingOptions opts, PingCallback cb);
  // The bound agents' connection reports merged.
  base::Result<DiagnosticInfo> Diagnostics(const DiagnosticsOptions& opts);
  // The last failure to connect of the first bound agent that has one, or
  // none.
  base::Error LastConnectionFailure();

  base::Error ReconfigureSecurity(const ReconfigureSecurityOptions& opts);
  base::Error Reauthenticate(const ReauthenticateOptions& opts);

  // Cluster UUID and name from the cluster-level agent's last configuration
  // (only kept when a tracer or meter is configured).
  ClusterLabels Labels() const { return cluster_agent_->Labels(); }
  ClusterAgent& cluster_agent() { return *cluster_agent_; }
  AgentGroupConfig Config() const;
  AgentGroupInternal Internal();

 private:
  AgentGroup() = default;

  std::vector<std::shared_ptr<Agent>> BoundAgents();
  // REQUIRES: agents_lock_ is held.
  void MaybeCloseGlobalAgentLocked();

  std::mutex agents_lock_;  // guards bound_agents_, closers_, closed_
  std::map<std::string, std::shared_ptr<Agent>> bound_agents_;
  bool closed_ = false;
  std::vector<std::thread> closers_;  // closes of the global agent; joined by Close

  mutable std::mutex config_lock_;  // guards config_
  AgentGroupConfig config_;

  std::unique_ptr<ClusterAgent> cluster_agent_;
};

// What the SDK reads of a group beyond its operations. Points at the group,
// which must outlive it.
class AgentGroupInternal {
 public:
  explicit AgentGroupInternal(AgentGroup* group) : agent_group_(group) {}

  // Unknown until the cluster-level agent has seen a configuration.
  CapabilityStatus SearchCapabilityStatus(SearchCapability cap) const {
    return agent_group_->cluster_agent().SearchCapabilityStatus(cap);
  }
  ::hdcore::ClusterLabels ClusterLabels() const { return agent_group_->Labels(); }

 private:
  AgentGroup* agent_group_;
};

inline AgentGroupInternal AgentGroup::Internal() { return AgentGroupInternal(this); }

}  // namespace hdcore
