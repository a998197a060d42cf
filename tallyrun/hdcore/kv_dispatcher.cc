#include "hdcore/kv_dispatcher.h"

#include "hdcore/kv_mux.h"

namespace hdcore {

bool KvMuxDispatcher::CollectionsEnabled() const { return mux_->CollectionsEnabled(); }

base::Result<std::shared_ptr<PendingOp>> KvMuxDispatcher::DispatchDirect(
    const std::shared_ptr<MemdQRequest>& req) {
  return mux_->DispatchDirect(req);
}

base::Result<std::shared_ptr<PendingOp>> KvMuxDispatcher::DispatchDirectToAddress(
    const std::shared_ptr<MemdQRequest>& req, const std::string& address) {
  return mux_->DispatchDirectToAddress(req, address);
}

base::Result<std::shared_ptr<PipelineSnapshot>> KvMuxDispatcher::GetPipelineSnapshot() const {
  return mux_->GetPipelineSnapshot();
}

void KvMuxDispatcher::RequeueDirect(const std::shared_ptr<MemdQRequest>& req, bool is_retry) {
  mux_->RequeueDirect(req, is_retry);
}

void KvMuxDispatcher::SetPostCompleteErrorHandler(PostCompleteErrorHandler handler) {
  mux_->SetPostCompleteErrorHandler(std::move(handler));
}

bool KvMuxDispatcher::SupportsCollections() const { return mux_->SupportsCollections(); }

bool KvMuxDispatcher::HasBucketCapabilityStatus(BucketCapability cap,
                                                CapabilityStatus status) const {
  return mux_->HasBucketCapabilityStatus(cap, status);
}

base::Result<std::shared_ptr<MemdClient>> KvMuxDispatcher::GetByConnID(
    const std::string& conn_id) const {
  return mux_->GetByConnID(conn_id);
}

base::Result<std::shared_ptr<PendingOp>> KvMuxDispatcher::WaitForConfigSnapshot(
    std::chrono::steady_clock::time_point deadline,
    std::function<void(base::Result<ConfigSnapshot>)> cb) {
  return mux_->WaitForConfigSnapshot(deadline, std::move(cb));
}

BucketType KvMuxDispatcher::GetBucketType() const { return mux_->GetBucketType(); }

base::Result<uint16_t> KvMuxDispatcher::KeyToVbucket(std::string_view key) const {
  return mux_->KeyToVbucket(key);
}

}  // namespace hdcore
