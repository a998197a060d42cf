#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "hdcore/config_snapshot.h"
#include "hdcore/kv_mux_state.h"
#include "hdcore/memd_client.h"
#include "hdcore/memd_request.h"
#include "hdcore/pending_op.h"

// What the KV operation components need of the multiplexer, as narrow
// interfaces so tests can stand in for it. KvMuxDispatcher serves all of
// them from an agent's KvMux:
//
//   KvMuxDispatcher dispatcher(&mux);
//   auto collections = newCollectionIDManager(0, retry, &dispatcher, &tracer, &cfg_mgr);
namespace hdcore {

class KvMux;

// Routes and queues requests.
class KvDispatcher {
 public:
  virtual ~KvDispatcher() = default;
  // The agent was configured to use collections.
  virtual bool CollectionsEnabled() const = 0;
  // Routes by the current state; the request itself is the pending op.
  virtual base::Result<std::shared_ptr<PendingOp>> DispatchDirect(
      const std::shared_ptr<MemdQRequest>& req) = 0;
  // Pinned to the pipeline whose address is `address` ("host:port").
  virtual base::Result<std::shared_ptr<PendingOp>> DispatchDirectToAddress(
      const std::shared_ptr<MemdQRequest>& req, const std::string& address) = 0;
  // "connection shut down" when the multiplexer has no state.
  virtual base::Result<std::shared_ptr<PipelineSnapshot>> GetPipelineSnapshot() const = 0;
  // Routes and sends again without a queue limit; a failure completes the
  // request with the error.
  virtual void RequeueDirect(const std::shared_ptr<MemdQRequest>& req, bool is_retry) = 0;
  virtual void SetPostCompleteErrorHandler(PostCompleteErrorHandler handler) = 0;
  // Collections are enabled and the current routing state supports them.
  virtual bool SupportsCollections() const = 0;
};

class BucketCapabilityVerifier {
 public:
  virtual ~BucketCapabilityVerifier() = default;
  virtual bool HasBucketCapabilityStatus(BucketCapability cap, CapabilityStatus status) const = 0;
};

class ClientProvider {
 public:
  virtual ~ClientProvider() = default;
  virtual base::Result<std::shared_ptr<MemdClient>> GetByConnID(
      const std::string& conn_id) const = 0;
};

class ConfigSnapshotProvider {
 public:
  virtual ~ConfigSnapshotProvider() = default;
  // Zero deadline: none. The callback runs once.
  virtual base::Result<std::shared_ptr<PendingOp>> WaitForConfigSnapshot(
      std::chrono::steady_clock::time_point deadline,
      std::function<void(base::Result<ConfigSnapshot>)> cb) = 0;
};

// The bucket's type and key placement by the current routing state.
class BucketUtils {
 public:
  virtual ~BucketUtils() = default;
  virtual BucketType GetBucketType() const = 0;
  virtual base::Result<uint16_t> KeyToVbucket(std::string_view key) const = 0;
};

// All of the above over one multiplexer, which must outlive it.
class KvMuxDispatcher : public KvDispatcher,
                        public BucketCapabilityVerifier,
                        public ClientProvider,
                        public ConfigSnapshotProvider,
                        public BucketUtils {
 public:
  explicit KvMuxDispatcher(KvMux* mux) : mux_(mux) {}

  bool CollectionsEnabled() const override;
  base::Result<std::shared_ptr<PendingOp>> DispatchDirect(
      const std::shared_ptr<MemdQRequest>& req) override;
  base::Result<std::shared_ptr<PendingOp>> DispatchDirectToAddress(
      const std::shared_ptr<MemdQRequest>& req, const std::string& address) override;
  base::Result<std::shared_ptr<PipelineSnapshot>> GetPipelineSnapshot() const override;
  void RequeueDirect(const std::shared_ptr<MemdQRequest>& req, bool is_retry) override;
  void SetPostCompleteErrorHandler(PostCompleteErrorHandler handler) override;
  bool SupportsCollections() const override;
  bool HasBucketCapabilityStatus(BucketCapability cap, CapabilityStatus status) const override;
  base::Result<std::shared_ptr<MemdClient>> GetByConnID(const std::string& conn_id) const override;
  base::Result<std::shared_ptr<PendingOp>> WaitForConfigSnapshot(
      std::chrono::steady_clock::time_point deadline,
      std::function<void(base::Result<ConfigSnapshot>)> cb) override;
  BucketType GetBucketType() const override;
  base::Result<uint16_t> KeyToVbucket(std::string_view key) const override;

 private:
  KvMux* const mux_;
};

}  // namespace hdcore
