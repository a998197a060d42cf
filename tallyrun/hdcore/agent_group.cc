#include "hdcore/agent_group.h"

#include <algorithm>
#include <utility>

#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/logging.h"
#include "hdcore/task_group.h"

namespace hdcore {

base::Result<std::unique_ptr<AgentGroup>> AgentGroup::New(AgentGroupConfig config) {
  LogInfof("SDK Version: hdcore/{}", "v10.9.0");
  LogInfof("Creating new agent group: {}", config);
  auto first = Agent::New(config.AgentConfig);
  if (!first.ok()) return first.error();

  std::unique_ptr<AgentGroup> group(new AgentGroup());
  const std::string bucket = config.AgentConfig.BucketName;
  auto cluster = ClusterAgent::New(ClusterAgentConfig::From(config.AgentConfig));
  group->config_ = std::move(config);
  if (!cluster.ok()) {
    // Nothing else holds the first agent: it must not keep running.
    (void)first.value()->Close();
    return cluster.error();
  }
  group->cluster_agent_ = std::move(cluster).value();
  group->cluster_agent_->RegisterWith(*first.value());
  group->bound_agents_[bucket] = std::move(first).value();
  return group;
}

AgentGroup::~AgentGroup() {
  bool closed;
  {
    std::lock_guard<std::mutex> lock(agents_lock_);
    closed = closed_;
  }
  // The agents would otherwise outlive the cluster-level agent they feed.
  if (!closed) (void)Close();
  std::vector<std::thread> closers;
  {
    std::lock_guard<std::mutex> lock(agents_lock_);
    closers = std::move(closers_);
  }
  for (auto& t : closers) t.join();
}

std::shared_ptr<Agent> AgentGroup::GetAgent(const std::string& bucket_name) {
  if (bucket_name.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(agents_lock_);
  auto it = bound_agents_.find(bucket_name);
  return it == bound_agents_.end() ? nullptr : it->second;
}

base::Error AgentGroup::OpenBucket(const std::string& bucket_name) {
  if (bucket_name.empty()) {
    return WrapError(Twin(ErrInvalidArgument), "bucket name cannot be empty");
  }
  if (GetAgent(bucket_name)) return {};
  AgentConfig copy;
  {
    std::lock_guard<std::mutex> lock(config_lock_);
    copy = config_.AgentConfig;
  }
  copy.BucketName = bucket_name;
  auto made = Agent::New(copy);
  if (!made.ok()) return made.error();
  std::shared_ptr<Agent> agent = std::move(made).value();
  bool group_closed = false;
  {
    std::lock_guard<std::mutex> lock(agents_lock_);
    group_closed = closed_;
    if (!group_closed && bound_agents_.count(bucket_name) == 0) {
      cluster_agent_->RegisterWith(*agent);
      bound_agents_[bucket_name] = agent;
      MaybeCloseGlobalAgentLocked();
      return {};
    }
  }
  // A concurrent call bound the bucket first, or the group was closed
  // meanwhile (nothing would ever close an agent bound now): ours is not needed.
  if (base::Error err = agent->Close()) {
    LogDebugf("Failed to close agent: {}", err.Message());
  }
  if (group_closed) return Twin(ErrConnectionShutDown);
  return {};
}

void AgentGroup::MaybeCloseGlobalAgentLocked() {
  auto it = bound_agents_.find("");
  if (it == bound_agents_.end()) return;
  LogDebugf("Shutting down global level agent");
  std::shared_ptr<Agent> global = std::move(it->second);
  bound_agents_.erase(it);
  closers_.emplace_back([this, global] {
    cluster_agent_->UnregisterWith(*global);
    if (base::Error err = global->Close()) {
      LogDebugf("Failed to close agent: {}", err.Message());
    }
  });
}

base::Error AgentGroup::Close() {
  base::Error first_err;
  std::vector<std::thread> closers;
  {
    std::lock_guard<std::mutex> lock(agents_lock_);
    closed_ = true;
    for (auto& [name, agent] : bound_agents_) {
      cluster_agent_->UnregisterWith(*agent);
      if (base::Error err = agent->Close(); err && !first_err) first_err = err;
    }
    closers = std::move(closers_);
  }
  // The global agent's close may still run: nothing of the group outlives Close.
  for (auto& t : closers) t.join();
  (void)cluster_agent_->Close();
  // Connections and slots may have let their last task threads go: those
  // still release what they held.
  TaskGroup::WaitForDetached();
  return first_err;
}

AgentGroupConfig AgentGroup::Config() const {
  std::lock_guard<std::mutex> lock(config_lock_);
  return config_;
}

std::vector<std::shared_ptr<Agent>> AgentGroup::BoundAgents() {
  std::vector<std::shared_ptr<Agent>> out;
  std::lock_guard<std::mutex> lock(agents_lock_);
  for (auto& [name, agent] : bound_agents_) out.push_back(agent);
  return out;
}

base::Result<std::shared_ptr<PendingOp>> AgentGroup::DQLQuery(DQLQueryOptions opts,
                                                              DQLQueryCallback cb) {
  return cluster_agent_->DQLQuery(std::move(opts), std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> AgentGroup::PreparedDQLQuery(DQLQueryOptions opts,
                                                                      DQLQueryCallback cb) {
  return cluster_agent_->PreparedDQLQuery(std::move(opts), std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> AgentGroup::DoHTTPRequest(const HTTPRequest& req,
                                                                   HTTPCallback cb) {
  return cluster_agent_->DoHTTPRequest(req, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> AgentGroup::AnalyticsQuery(
    const AnalyticsQueryOptions& opts, AnalyticsQueryCallback cb) {
  return cluster_agent_->AnalyticsQuery(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> AgentGroup::SearchQuery(const SearchQueryOptions& opts,
                                                                 SearchQueryCallback cb) {
  return cluster_agent_->SearchQuery(opts, std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> AgentGroup::WaitUntilReady(
    std::chrono::steady_clock::time_point deadline, WaitUntilReadyOptions opts,
    WaitUntilReadyCallback cb) {
  return cluster_agent_->WaitUntilReady(deadline, std::move(opts), std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> AgentGroup::Ping(PingOptions opts, PingCallback cb) {
  return cluster_agent_->Ping(std::move(opts), std::move(cb));
}

base::Error AgentGroup::LastConnectionFailure() {
  for (const auto& agent : BoundAgents()) {
    if (base::Error err = agent->LastConnectionFailure()) return err;
  }
  return base::Error();
}

base::Result<DiagnosticInfo> AgentGroup::Diagnostics(const DiagnosticsOptions& opts) {
  std::vector<std::shared_ptr<Agent>> agents = BoundAgents();
  if (agents.empty()) return base::New("no agents available");
  base::Error first_err;
  std::vector<DiagnosticInfo> reports;
  for (auto& agent : agents) {
    auto report = agent->Diagnostics(opts);
    if (report.ok()) {
      reports.push_back(std::move(report).value());
    } else if (!first_err) {
      first_err = report.error();
    }
  }
  if (reports.empty()) return first_err;
  DiagnosticInfo merged;
  merged.ConfigRev = reports.front().ConfigRev;
  for (auto& r : reports) {
    merged.MemdConns.insert(merged.MemdConns.end(), r.MemdConns.begin(), r.MemdConns.end());
    merged.ConfigRev = std::max(merged.ConfigRev, r.ConfigRev);
  }
  // Counted over every connection, as one agent counts its own: merging the
  // agents' states made a single degraded agent an offline cluster.
  const size_t connected =
      std::count_if(merged.MemdConns.begin(), merged.MemdConns.end(),
                    [](const MemdConnInfo& c) { return c.State == EndpointState::Connected; });
  merged.State = ClusterStateOf(connected, merged.MemdConns.size());
  return merged;
}

base::Error AgentGroup::ReconfigureSecurity(const ReconfigureSecurityOptions& opts) {
  LogDebugf("Updating auth provider for agent group");
  {
    std::lock_guard<std::mutex> lock(config_lock_);
    SecurityConfig& sec = config_.AgentConfig.SecurityConfig;
    if (opts.Auth) sec.Auth = opts.Auth;
    if (!opts.AuthMechanisms.empty()) sec.AuthMechanisms = opts.AuthMechanisms;
    if (auto checked = agent_internal::TLSFromOptions(opts, sec.Auth); !checked.ok()) {
      return checked.error();
    }
    sec.UseTLS = opts.UseTLS;
    sec.TLSRootCAProvider = opts.TLSRootCAProvider;
    sec.TLSSkipVerify = opts.TLSSkipVerify;
  }
  std::vector<base::Error> errs;
  for (auto& agent : BoundAgents()) {
    if (base::Error err = agent->ReconfigureSecurity(opts)) errs.push_back(err);
  }
  if (base::Error err = cluster_agent_->ReconfigureSecurity(opts)) errs.push_back(err);
  if (errs.empty()) return {};
  return base::Join(errs);
}

base::Error AgentGroup::Reauthenticate(const ReauthenticateOptions& opts) {
  std::vector<base::Error> errs;
  for (auto& agent : BoundAgents()) {
    if (base::Error err = agent->Reauthenticate(opts)) errs.push_back(err);
  }
  if (errs.empty()) return {};
  return base::Join(errs);
}

}  // namespace hdcore
