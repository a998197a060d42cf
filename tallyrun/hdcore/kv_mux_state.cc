#include "hdcore/kv_mux_state.h"

#include "hdcore/errors.h"
#include "hdcore/ketama.h"
#include "hdcore/vbucket_map.h"

namespace hdcore {

const char* BucketCapabilityText(BucketCapability cap) {
  static constexpr const char* kTexts[kNumBucketCapabilities] = {
      "durableWrite",
      "tombstonedUserXAttrs",
      "subdoc.ReplaceBodyWithXattr",
      "rangeScan",
      "subdoc.ReplicaRead",
      "nonDedupedHistory",
      "subdoc.ReviveDocument",
      "subdoc.BinaryXattr",
      "subdoc.AccessDeleted",
  };
  const int i = static_cast<int>(cap);
  return i >= 0 && i < kNumBucketCapabilities ? kTexts[i] : "";
}

KvMuxState::KvMuxState(std::vector<std::shared_ptr<MemdPipeline>> pipelines,
                       std::shared_ptr<MemdPipeline> dead_pipe, RouteConfig cfg,
                       std::string expected_bucket_name, std::vector<RouteEndpoint> kv_servers,
                       Security security)
    : pipelines_(std::move(pipelines)),
      dead_pipe_(std::move(dead_pipe)),
      cfg_(std::move(cfg)),
      expected_bucket_name_(std::move(expected_bucket_name)),
      kv_servers_(std::move(kv_servers)),
      security_(std::move(security)) {
  collections_supported_ = cfg_.ContainsBucketCapability("collections");
  // Only a real configuration of our own bucket says what the bucket can do.
  if (cfg_.revID > -1 && cfg_.name == expected_bucket_name_) {
    for (int i = 0; i < kNumBucketCapabilities; ++i) {
      capabilities_[i] =
          cfg_.ContainsBucketCapability(BucketCapabilityText(static_cast<BucketCapability>(i)))
              ? CapabilityStatus::Supported
              : CapabilityStatus::Unsupported;
    }
  }
}

std::string KvMuxState::PipelineServerGroup(size_t index) const {
  return index < pipelines_.size() ? pipelines_[index]->ServerGroup() : std::string();
}

std::vector<std::string> KvMuxState::KVEps() const {
  std::vector<std::string> out;
  out.reserve(kv_servers_.size());
  for (const auto& ep : kv_servers_) out.push_back(ep.Address);
  return out;
}

const std::shared_ptr<MemdPipeline>& KvMuxState::GetPipeline(int64_t index) const {
  if (index < 0 || index >= static_cast<int64_t>(pipelines_.size())) return dead_pipe_;
  return pipelines_[static_cast<size_t>(index)];
}

CapabilityStatus KvMuxState::BucketCapabilityStatus(BucketCapability cap) const {
  const int i = static_cast<int>(cap);
  if (i < 0 || i >= kNumBucketCapabilities) return CapabilityStatus::Unsupported;
  return capabilities_[i];
}

base::Result<std::shared_ptr<MemdPipeline>> KvMuxState::RouteRequest(MemdQRequest& req) const {
  if (cfg_.revID == -1) return dead_pipe_;

  int64_t server = 0;
  if (req.ReplicaIdx < 0) {
    server = -req.ReplicaIdx - 1;
  } else if (cfg_.bktType == BktTypeVbucket) {
    if (!cfg_.vbMap) return Twin(ErrUnsupportedOperation);
    if (!req.Packet.Key.empty())
      req.Packet.Vbucket = cfg_.vbMap->VbucketByKey(req.Packet.Key.view());
    auto node =
        cfg_.vbMap->NodeByVbucket(req.Packet.Vbucket, static_cast<uint32_t>(req.ReplicaIdx));
    if (!node.ok()) return node.error();
    server = node.value();
  } else if (cfg_.bktType == BktTypeKetama) {
    if (req.ReplicaIdx > 0) return Twin(ErrInvalidServerIndex);
    if (req.Packet.Key.empty()) return Twin(ErrInvalidArgument);
    if (!cfg_.ketamaMap) return Twin(ErrUnsupportedOperation);
    auto node = cfg_.ketamaMap->NodeByKey(req.Packet.Key.view());
    if (!node.ok()) return node.error();
    server = node.value();
  } else if (cfg_.bktType == BktTypeNone) {
    return Twin(ErrGKVCPInUse);
  }

  const std::shared_ptr<MemdPipeline>& pipe = GetPipeline(server);
  if (!req.ServerGroup.empty() && pipe->ServerGroup() != req.ServerGroup) {
    return ErrNoReplicaForVBucketInServerGroup;
  }
  return pipe;
}

void PipelineSnapshot::Iterate(size_t offset,
                               const std::function<bool(ConfigPipeline&)>& fn) const {
  const size_t n = state_->NumPipelines();
  for (size_t i = 0; i < n; ++i) {
    if (fn(*state_->Pipelines()[(offset + 1 + i) % n])) return;
  }
}

base::Result<int> PipelineSnapshot::NodeByVbucket(uint16_t vb_id, uint32_t replica_idx) const {
  const auto& vb_map = state_->VBMap();
  if (!vb_map) return Twin(ErrUnsupportedOperation);
  return vb_map->NodeByVbucket(vb_id, replica_idx);
}

}  // namespace hdcore
