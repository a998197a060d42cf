#include "hdcore/config_snapshot.h"

#include "hdcore/errors.h"

namespace hdcore {

base::Result<int> ConfigSnapshot::NumVbuckets() const {
  const auto& vb = state_->RouteCfg().vbMap;
  if (!vb) return Twin(ErrUnsupportedOperation);
  return vb->NumVbuckets();
}

base::Result<int> ConfigSnapshot::NumReplicas() const {
  const auto& vb = state_->RouteCfg().vbMap;
  if (!vb) return Twin(ErrUnsupportedOperation);
  return vb->NumReplicas();
}

base::Result<uint16_t> ConfigSnapshot::KeyToVbucket(std::string_view key) const {
  const auto& vb = state_->RouteCfg().vbMap;
  if (!vb) return Twin(ErrUnsupportedOperation);
  return vb->VbucketByKey(key);
}

base::Result<int> ConfigSnapshot::VbucketToServer(uint16_t vb_id, uint32_t replica_idx) const {
  const auto& vb = state_->RouteCfg().vbMap;
  if (!vb) return Twin(ErrUnsupportedOperation);
  return vb->NodeByVbucket(vb_id, replica_idx);
}

base::Result<std::vector<uint16_t>> ConfigSnapshot::VbucketsOnServer(int index) const {
  const auto& vb = state_->RouteCfg().vbMap;
  if (!vb) return Twin(ErrUnsupportedOperation);
  return vb->VbucketsOnServer(index);
}

base::Result<int> ConfigSnapshot::KeyToServer(std::string_view key, uint32_t replica_idx) const {
  const RouteConfig& cfg = state_->RouteCfg();
  if (cfg.vbMap) return cfg.vbMap->NodeByKey(key, replica_idx);
  if (cfg.ketamaMap) return cfg.ketamaMap->NodeByKey(key);
  return Twin(ErrClientInternal);
}

base::Result<std::map<std::string, std::vector<int>>> ConfigSnapshot::KeyToServersByServerGroup(
    std::string_view key) const {
  const auto& vb = state_->RouteCfg().vbMap;
  if (!vb) return Twin(ErrUnsupportedOperation);
  const uint16_t vb_id = vb->VbucketByKey(key);
  std::map<std::string, std::vector<int>> groups;
  for (int i = 0; i <= vb->NumReplicas(); ++i) {
    auto server = vb->NodeByVbucket(vb_id, static_cast<uint32_t>(i));
    if (!server.ok()) return server.error();
    // A copy without a server, or beyond the pipeline list, has no group.
    if (*server < 0 || static_cast<size_t>(*server) >= state_->NumPipelines()) continue;
    groups[state_->PipelineServerGroup(static_cast<size_t>(*server))].push_back(i);
  }
  return groups;
}

}  // namespace hdcore
