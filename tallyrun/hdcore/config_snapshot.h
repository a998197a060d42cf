#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hdcore/route_config.h"

namespace hdcore {

// What a snapshot reads of the KV multiplexer's routing state: the
// configuration and, per KV server in configuration order, its server group.
class KvMuxStateView {
 public:
  virtual ~KvMuxStateView() = default;
  virtual const RouteConfig& RouteCfg() const = 0;
  virtual size_t NumPipelines() const = 0;
  virtual std::string PipelineServerGroup(size_t index) const = 0;
};

// A read-only view of one routing state; it never changes.
class ConfigSnapshot {
 public:
  explicit ConfigSnapshot(std::shared_ptr<const KvMuxStateView> state) : state_(std::move(state)) {}

  int64_t RevID() const { return state_->RouteCfg().revID; }
  std::string BucketUUID() const { return state_->RouteCfg().uuid; }
  int NumServers() const { return static_cast<int>(state_->NumPipelines()); }
  base::Result<int> NumVbuckets() const;
  base::Result<int> NumReplicas() const;
  base::Result<uint16_t> KeyToVbucket(std::string_view key) const;
  base::Result<int> VbucketToServer(uint16_t vb_id, uint32_t replica_idx) const;
  base::Result<std::vector<uint16_t>> VbucketsOnServer(int index) const;
  // On a ketama bucket the copy index is ignored.
  base::Result<int> KeyToServer(std::string_view key, uint32_t replica_idx) const;
  // Server group -> the copy indexes held there (0 is the active copy).
  base::Result<std::map<std::string, std::vector<int>>> KeyToServersByServerGroup(
      std::string_view key) const;

 private:
  std::shared_ptr<const KvMuxStateView> state_;
};

}  // namespace hdcore
