#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "hdcore/config_manager.h"
#include "hdcore/config_snapshot.h"
#include "hdcore/memd_dialer.h"
#include "hdcore/memd_pipeline.h"
#include "hdcore/route_config.h"
#include "hdcore/sasl.h"

namespace hdcore {

enum class BucketCapability : int {
  DurableWrites = 0,
  TombstonedUserXattrs = 1,
  ReplaceBodyWithXattr = 2,
  RangeScan = 3,
  ReplicaRead = 4,
  NonDedupedHistory = 5,
  ReviveDocument = 6,
  BinaryXattr = 7,
  AccessDeleted = 8,
};
inline constexpr int kNumBucketCapabilities = 9;

enum class CapabilityStatus : int { Unknown = 0, Supported = 1, Unsupported = 2 };

// The text of a capability in a configuration's bucket capability list.
const char* BucketCapabilityText(BucketCapability cap);

// One immutable routing state of the KV multiplexer: a pipeline per KV
// server in configuration order (the position is the server index of the
// vbucket map and the ketama ring) and a dead pipeline for requests that
// cannot be routed yet.
class KvMuxState : public KvMuxStateView {
 public:
  struct Security {
    std::shared_ptr<const KvTlsConfig> Tls;  // null: plain connections
    std::vector<AuthMechanism> Mechanisms;
    std::shared_ptr<AuthProvider> Auth;
  };

  KvMuxState(std::vector<std::shared_ptr<MemdPipeline>> pipelines,
             std::shared_ptr<MemdPipeline> dead_pipe, RouteConfig cfg,
             std::string expected_bucket_name, std::vector<RouteEndpoint> kv_servers,
             Security security);

  const RouteConfig& RouteCfg() const override { return cfg_; }
  size_t NumPipelines() const override { return pipelines_.size(); }
  std::string PipelineServerGroup(size_t index) const override;

  int64_t RevID() const { return cfg_.revID; }
  const std::string& UUID() const { return cfg_.uuid; }
  BucketType BktType() const { return cfg_.bktType; }
  const std::shared_ptr<const VbucketMap>& VBMap() const { return cfg_.vbMap; }
  const std::shared_ptr<const KetamaContinuum>& KetamaMap() const { return cfg_.ketamaMap; }
  const std::string& ExpectedBucketName() const { return expected_bucket_name_; }
  bool CollectionsSupported() const { return collections_supported_; }
  std::vector<std::string> KVEps() const;
  const std::vector<RouteEndpoint>& KvServerList() const { return kv_servers_; }
  const Security& Sec() const { return security_; }

  const std::vector<std::shared_ptr<MemdPipeline>>& Pipelines() const { return pipelines_; }
  const std::shared_ptr<MemdPipeline>& DeadPipe() const { return dead_pipe_; }
  // The dead pipeline for a negative or too large index.
  const std::shared_ptr<MemdPipeline>& GetPipeline(int64_t index) const;

  CapabilityStatus BucketCapabilityStatus(BucketCapability cap) const;
  bool HasBucketCapabilityStatus(BucketCapability cap, CapabilityStatus status) const {
    return BucketCapabilityStatus(cap) == status;
  }

  // Picks the pipeline of a request; sets its vbucket from its key on
  // vbucket-mapped buckets.
  base::Result<std::shared_ptr<MemdPipeline>> RouteRequest(MemdQRequest& req) const;

 private:
  const std::vector<std::shared_ptr<MemdPipeline>> pipelines_;
  const std::shared_ptr<MemdPipeline> dead_pipe_;
  const RouteConfig cfg_;
  const std::string expected_bucket_name_;
  const std::vector<RouteEndpoint> kv_servers_;
  const Security security_;
  bool collections_supported_ = false;
  std::array<CapabilityStatus, kNumBucketCapabilities> capabilities_{};
};

// A read-only view of the pipelines of one routing state.
class PipelineSnapshot : public ConfigPipelineSnapshot {
 public:
  explicit PipelineSnapshot(std::shared_ptr<const KvMuxState> state) : state_(std::move(state)) {}

  int64_t RevID() const { return state_->RevID(); }
  size_t NumPipelines() const override { return state_->NumPipelines(); }
  const std::shared_ptr<MemdPipeline>& PipelineAt(int64_t index) const {
    return state_->GetPipeline(index);
  }
  void Iterate(size_t offset, const std::function<bool(ConfigPipeline&)>& fn) const override;
  base::Result<int> NodeByVbucket(uint16_t vb_id, uint32_t replica_idx) const;
  const std::shared_ptr<const KvMuxState>& State() const { return state_; }

 private:
  std::shared_ptr<const KvMuxState> state_;
};

}  // namespace hdcore
