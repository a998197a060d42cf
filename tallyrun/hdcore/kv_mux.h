#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/shared_slot.h"
#include "hdcore/async_wait_group.h"
#include "hdcore/config_manager.h"
#include "hdcore/config_snapshot.h"
#include "hdcore/kv_error_map.h"
#include "hdcore/kv_mux_state.h"
#include "hdcore/memd_dialer.h"
#include "hdcore/pending_op.h"
#include "hdcore/route_config_watcher.h"
#include "hdcore/task_group.h"
#include "hdcore/tracer_component.h"

namespace hdcore {

// The KV router of one agent: one immutable routing state per cluster
// configuration, swapped atomically; live connections move to the new state
// by server address and waiting requests are requeued oldest first.
class KvMux : public RouteConfigWatcher {
 public:
  struct Props {
    bool CollectionsEnabled = false;
    int QueueSize = 0;  // 2048 when below 1
    int PoolSize = 0;   // 1 when below 1
    bool NoTLSSeedNode = false;
    ConfigManagementComponent* CfgMgr = nullptr;  // not owned
    std::shared_ptr<ErrMapComponent> ErrMapMgr;
    MemdClientDialerComponent* Dialer = nullptr;  // not owned
    std::function<void()> OnAllPipelinesDisconnected;
    // Opens each dispatched request's command span; null: no spans.
    std::shared_ptr<TracerComponent> Tracer;
  };
  using FirstConfigCallback =
      std::function<void(std::shared_ptr<const KvMuxState> state, const base::Error& err)>;

  // Registers itself as a watcher of the configuration manager.
  KvMux(Props props, std::shared_ptr<const KvMuxState> initial);
  ~KvMux() override;

  // An empty state that only carries the bucket name and security settings.
  static std::shared_ptr<const KvMuxState> InitialState(std::string bucket,
                                                        KvMuxState::Security security);

  void OnNewRouteConfig(const RouteConfig& cfg) override;

  base::Result<std::shared_ptr<MemdPipeline>> RouteRequest(MemdQRequest& req) const;
  base::Result<std::shared_ptr<PendingOp>> DispatchDirect(const std::shared_ptr<MemdQRequest>& req);
  base::Result<std::shared_ptr<PendingOp>> DispatchDirectToAddress(
      const std::shared_ptr<MemdQRequest>& req, const std::string& address);
  void RequeueDirect(const std::shared_ptr<MemdQRequest>& req, bool is_retry) {
    Requeue(req, nullptr, is_retry);
  }
  void SetPostCompleteErrorHandler(PostCompleteErrorHandler handler);

  base::Result<std::shared_ptr<MemdClient>> GetByConnID(const std::string& conn_id) const;
  base::Result<std::shared_ptr<PipelineSnapshot>> GetPipelineSnapshot() const;
  base::Result<ConfigSnapshot> GetConfigSnapshot() const;
  // Zero deadline: none. The callback runs once.
  base::Result<std::shared_ptr<PendingOp>> BlockUntilFirstConfig(
      std::chrono::steady_clock::time_point deadline, const std::string& op_name,
      FirstConfigCallback cb);
  base::Result<std::shared_ptr<PendingOp>> WaitForConfigSnapshot(
      std::chrono::steady_clock::time_point deadline,
      std::function<void(base::Result<ConfigSnapshot>)> cb);

  void ReconfigureSecurity(KvMuxState::Security security, bool reconnect, bool credentials_changed);
  // New TLS settings and provider for connections made from now on; live
  // connections and the mechanisms stay.
  void UpdateTLS(std::shared_ptr<const KvTlsConfig> tls, std::shared_ptr<AuthProvider> auth);
  // Sends every live connection a fresh bearer token and returns without
  // waiting; a connection that refuses it, or has not confirmed it by
  // `expiry` (zero: no limit), is closed.
  base::Error ReauthenticateAuthBearer(std::shared_ptr<AuthProviderJWT> provider,
                                       std::chrono::steady_clock::time_point expiry);

  base::Result<int64_t> ConfigRev() const;
  std::string ConfigUUID() const;
  base::Result<uint16_t> KeyToVbucket(std::string_view key) const;
  int NumReplicas() const;
  BucketType GetBucketType() const;
  bool SupportsGKVCP() const { return GetBucketType() == BktTypeNone; }
  size_t NumPipelines() const;
  bool CollectionsEnabled() const { return props_.CollectionsEnabled; }
  bool IsSecure() const;
  bool SupportsCollections() const;
  bool HasBucketCapabilityStatus(BucketCapability cap, CapabilityStatus status) const;
  CapabilityStatus GetBucketCapabilityStatus(BucketCapability cap) const;

  // The post-error decision: true when the multiplexer took the request
  // over; otherwise the caller completes it with the returned error. With
  // `deferred`, a decision that needs the request's retry strategy is not
  // made: the reason is stored there and the error returned is the one to
  // complete with should the strategy decline (the post-complete handler not
  // yet asked).
  std::pair<bool, base::Error> HandleOpRoutingResp(const MemdQResponse* resp, MemdQRequest* req,
                                                   const base::Error& err,
                                                   const RetryReason** deferred = nullptr);
  // The decision as the connections and pipelines ask for it: a retry
  // strategy of the application (anything but the core's fail-fast one) is
  // asked on a task of the request's own, never on the caller's I/O task,
  // and not once the request has ended. Such a request is always taken over.
  std::pair<bool, base::Error> HandleOpRoutingRespOffIo(const MemdQResponse* resp,
                                                        MemdQRequest* req, const base::Error& err);
  void HandleServerRequest(const memd::Packet& packet);

  base::Error Close();

 private:
  std::shared_ptr<const KvMuxState> State() const { return mux_ptr_.load(); }
  void StartCmdTrace(MemdQRequest& req) const;
  static void EndCmdTrace(MemdQRequest& req);
  // Ends the span of a request refused at once and returns `err`.
  static base::Error Refuse(MemdQRequest& req, base::Error err);
  std::shared_ptr<const KvMuxState> NewState(const RouteConfig& cfg, KvMuxState::Security security);
  void Takeover(const KvMuxState* old_state, const KvMuxState& new_state);
  void ChangeSecurity(const std::function<KvMuxState::Security(const KvMuxState::Security&)>& next,
                      bool reconnect, bool credentials_changed);
  void ReauthenticateClient(const std::shared_ptr<MemdClient>& client,
                            const std::shared_ptr<AuthProviderJWT>& provider,
                            std::chrono::steady_clock::time_point expiry);
  void Reconnect(const KvMuxState& old_state, const KvMuxState& new_state,
                 bool credentials_changed);
  // Moves live connections from old pipelines to new ones of the same
  // address where `may_take_over` allows; closes the rest gracefully.
  void MoveConnections(const KvMuxState* old_state, const KvMuxState& new_state,
                       const std::function<bool(const MemdPipeline&)>& may_take_over,
                       const base::Error& close_err);
  void CloseClientGracefully(const std::shared_ptr<MemdClient>& client, const base::Error& err);
  std::vector<std::shared_ptr<MemdQRequest>> DrainState(const KvMuxState& state);
  void RequeueRequests(const KvMuxState& old_state);
  void RequeueAll(std::vector<std::shared_ptr<MemdQRequest>> reqs);
  void Requeue(const std::shared_ptr<MemdQRequest>& req, std::shared_ptr<MemdPipeline> pipe,
               bool is_retry);
  base::Result<std::shared_ptr<PendingOp>> HandlePushError(const std::shared_ptr<MemdQRequest>& req,
                                                           base::Error err);
  bool WaitAndRetryOperation(MemdQRequest* req, const RetryReason& reason,
                             const RetryReason** deferred = nullptr);
  // Blocks until `at` or Close, then sends the request again.
  void WaitAndRequeue(const std::shared_ptr<MemdQRequest>& req,
                      std::chrono::steady_clock::time_point at);
  // The post-complete handler's answer, or (false, err) without one.
  std::pair<bool, base::Error> PostComplete(const MemdQResponse* resp, MemdQRequest* req,
                                            const base::Error& err);
  bool HandleNotMyVbucket(const MemdQResponse& resp, MemdQRequest* req);
  void HandleConfigOnly(MemdQRequest* req);
  // Starts a background task; Close and the destructor join them all.
  void Go(std::function<void()> fn) { tasks_.Go(std::move(fn)); }
  void PipelineConnected() { pipelines_connected_.fetch_add(1); }
  void PipelineDisconnected();

  const Props props_;
  const std::string bucket_name_;
  base::SharedSlot<const KvMuxState> mux_ptr_;

  std::mutex post_handler_lock_;  // guards post_complete_err_handler_
  PostCompleteErrorHandler post_complete_err_handler_;

  std::mutex mux_state_write_lock_;  // serialises every change of mux_ptr_
  base::Context shutdown_sig_;
  base::CancelFunc fire_shutdown_;
  base::Context has_seen_config_;
  base::CancelFunc fire_has_seen_config_;

  std::atomic<uint32_t> pipelines_connected_{0};

  // Last: destroyed first, so no task outlives the fields it uses.
  TaskGroup tasks_;
};

}  // namespace hdcore
