#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "hdcore/circuit_breaker.h"
#include "hdcore/memd/conn.h"
#include "hdcore/memd_op_queue.h"
#include "hdcore/memd_request.h"
#include "hdcore/task_group.h"
#include "hdcore/telemetry_metrics.h"

namespace hdcore {

class ZombieLogger;
class TelemetryComponent;

// A socket with its packet codec, as a KV connection sees it.
class MemdConn {
 public:
  virtual ~MemdConn() = default;
  // Unblocks a pending ReadPacket; the descriptor stays until Release.
  virtual base::Error Close() = 0;
  virtual void EnableFeature(memd::HelloFeature feature) = 0;
  virtual bool IsFeatureEnabled(memd::HelloFeature feature) const = 0;
  virtual std::string LocalAddr() const = 0;
  virtual base::Result<memd::Conn::ReadResult> ReadPacket() = 0;
  // Gives the read buffer back; after Close, once nothing reads any more.
  virtual void Release() = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual base::Error WritePacket(const memd::Packet& packet) = 0;
  // The batch's packets in order, in one socket write where it can.
  virtual base::Error WriteBatch(const memd::WriteBatch& batch) = 0;
  // True when TryWriteBatch can be used.
  virtual bool WritesWithoutWaiting() const { return false; }
  // WriteBatch without waiting for the peer: what the socket does not take
  // now is kept and goes out before any later write.
  virtual base::Error TryWriteBatch(const memd::WriteBatch&) { return base::ErrWouldWait(); }
  // Bytes a TryWriteBatch left behind; FlushWriteBacklog sends them, waiting.
  virtual bool HasWriteBacklog() const { return false; }
  virtual base::Error FlushWriteBacklog() { return base::Error(); }
  // True when a whole packet is buffered, so ReadPacket will not wait.
  virtual bool HasBufferedPacket() const { return false; }
  // The enabled features as the codec encodes with them.
  virtual uint64_t FeatureMask() const = 0;
};

// Decides what happens to a failed reply or lost request before its
// callback runs: handled means the handler took the request over.
using PostCompleteErrorHandler = std::function<std::pair<bool, base::Error>(
    const MemdQResponse* resp, MemdQRequest* req, const base::Error& err)>;
using ServerRequestHandler = std::function<void(const memd::Packet& packet)>;

struct MemdClientProps {
  std::string ClientID;
  std::string CanonicalAddress;
  std::string NodeUUID;
  int DcpQueueSize = 0;  // 0: a hand-off
  int64_t CompressionMinSize = 32;
  double CompressionMinRatio = 0.83;
  bool DisableDecompression = false;
  std::unique_ptr<MemdConn> Conn;
  CircuitBreakerConfig BreakerCfg;
  PostCompleteErrorHandler PostErrHandler;
  ::hdcore::ServerRequestHandler ServerRequestHandler;
  std::shared_ptr<::hdcore::ZombieLogger> ZombieLogger;
  // Opens the dispatch span of each write; null: no spans.
  std::shared_ptr<TracerComponent> Tracer;
  // Told of every completed, cancelled and orphaned KV command; may be null.
  std::shared_ptr<TelemetryComponent> Telemetry;
};

// The bootstrap's view of a connection.
class BootstrapableClient {
 public:
  virtual ~BootstrapableClient() = default;
  virtual std::string Address() const = 0;
  virtual std::string ConnID() const = 0;
  virtual void Features(const std::vector<memd::HelloFeature>& features) = 0;
  virtual base::Error SendRequest(const std::shared_ptr<MemdQRequest>& req) = 0;
  virtual bool SupportsFeature(memd::HelloFeature feature) const = 0;
  virtual std::string loggerID() const = 0;
};

// One negotiated KV connection: opaques, the in-flight map, a read task and
// a change-stream task. Owners Close it and wait for CloseNotify.
class MemdClient : public BootstrapableClient, public std::enable_shared_from_this<MemdClient> {
 public:
  static std::shared_ptr<MemdClient> New(MemdClientProps props);
  ~MemdClient() override;
  // What a request in flight here refers to the connection by.
  const std::weak_ptr<MemdClient>& WeakSelf() const { return weak_self_; }

  // An error means the request was not taken. A request refused by the
  // circuit breaker is completed through its callback instead.
  base::Error SendRequest(const std::shared_ptr<MemdQRequest>& req) override;
  using SendFailures = std::vector<std::pair<std::shared_ptr<MemdQRequest>, base::Error>>;
  // SendRequest for each request in order, written to the socket together
  // (a large batch in a few writes). The requests not taken come back with
  // their errors, in order; after a failed write none of the later ones is
  // taken. The caller bounds the batch.
  SendFailures SendRequests(const std::vector<std::shared_ptr<MemdQRequest>>& reqs);
  // SendRequests without waiting for the peer; REQUIRES:
  // WritesWithoutWaiting(). What the socket does not take now stays in the
  // connection's backlog, which FlushWriteBacklog (or the next write) sends.
  SendFailures TrySendRequests(const std::vector<std::shared_ptr<MemdQRequest>>& reqs);
  bool WritesWithoutWaiting() const { return conn_->WritesWithoutWaiting(); }
  bool HasWriteBacklog() const { return conn_->HasWriteBacklog(); }
  base::Error FlushWriteBacklog() { return conn_->FlushWriteBacklog(); }
  // True when the request was in flight here.
  bool CancelRequest(MemdQRequest* req, const base::Error& err);
  void GracefulClose(const base::Error& err);
  // Waits until the read task has stopped reading, so it must not be called
  // from a reply callback (those run on the read task); GracefulClose may.
  base::Error Close();
  // Closed once the connection has fully shut down.
  base::Channel<bool>& CloseNotify() { return *close_notify_; }

  void Features(const std::vector<memd::HelloFeature>& features) override;
  bool SupportsFeature(memd::HelloFeature feature) const override;
  std::string Address() const override { return remote_addr_; }
  std::string LocalAddress() const { return local_addr_; }
  std::string CanonicalAddress() const;
  std::shared_ptr<const std::string> CanonicalRef() const;
  std::string ConnID() const override { return conn_id_; }
  std::string loggerID() const override;
  void UpdateTelemetryAttributes(const std::string& node_uuid, const std::string& canonical);
  void EnableDcpBufferAck(int size) { dcp_ack_size_.store(size); }
  void SetStreamEndNotSupported(bool v) { stream_end_not_supported_.store(v); }
  // Unix nanoseconds of the last packet read.
  int64_t LastActivity() const { return last_activity_.load(); }
  CircuitBreaker& breaker() { return *breaker_; }
  // The owner's decision on requests that failed here, for writers that
  // failed to hand one over.
  const PostCompleteErrorHandler& PostErrHandler() const { return post_err_handler_; }

 private:
  struct DcpBuffer {
    memd::PacketPtr packet;
    size_t packetLen = 0;
    bool isInternal = false;
  };
  // The change-stream queue; capacity 0 hands each packet over directly.
  class DcpQueue;

  explicit MemdClient(MemdClientProps props);
  void Start();
  base::Error InternalSendRequest(const std::shared_ptr<MemdQRequest>& req);
  // Takes, encodes and writes `n` requests; what was not taken goes to
  // `failed`.
  void WriteRequests(const std::shared_ptr<MemdQRequest>* reqs, size_t n, bool check_breaker,
                     bool wait, SendFailures* failed);
  // After a failed write: takes the request back from the operation map and
  // returns `err`, or nothing when the read task's drain already has it.
  base::Error GiveBack(const std::shared_ptr<MemdQRequest>& req, const base::Error& err);
  base::Error TakeRequestOwnership(const std::shared_ptr<MemdQRequest>& req);
  void ReadLoop();
  void DcpLoop();
  void ResolveRequest(memd::PacketPtr packet);
  void FinishReadLoop(const base::Error& read_err);
  base::Error CloseConn(bool internal);
  void CloseInBackground(const char* failure_format);
  void SendCanary();
  void FeedBreaker(const base::Error& err);
  TelemetryOperationAttributes TelemetryAttrs(memd::CmdCode command, bool durable,
                                              std::chrono::nanoseconds took) const;
  void RecordTelemetry(MemdQRequest& req, const base::Error& err);
  void RecordTelemetryForOrphan(const MemdOpTombstone& tombstone);
  // REQUIRES: `canonical` outlives the response.
  MemdQResponse MakeResponse(memd::Packet* packet, const std::string& canonical) const;

  std::weak_ptr<MemdClient> weak_self_;  // set once by New
  const std::string conn_id_;
  const std::unique_ptr<MemdConn> conn_;
  const std::string local_addr_;   // conn_'s, read once
  const std::string remote_addr_;  // conn_'s, read once
  // Where requests sent here were dispatched: shared by all of them.
  const std::shared_ptr<const MemdQRequestConnInfo> dispatch_record_;
  const int64_t compression_min_size_;
  const double compression_min_ratio_;
  const bool disable_decompression_;
  const PostCompleteErrorHandler post_err_handler_;
  const ServerRequestHandler server_request_handler_;
  const std::shared_ptr<ZombieLogger> zombie_logger_;
  const std::shared_ptr<TracerComponent> tracer_;
  const std::shared_ptr<TelemetryComponent> telemetry_;  // null: none with a reporter
  std::unique_ptr<CircuitBreaker> breaker_;
  CircuitBreakerConfig breaker_cfg_;

  std::atomic<int64_t> last_activity_{0};
  std::atomic<int> dcp_ack_size_{0};
  int dcp_flow_recv_ = 0;  // change-stream task only
  std::atomic<bool> stream_end_not_supported_{false};
  std::atomic<bool> shutdown_dcp_{false};
  std::atomic<uint32_t> graceful_close_triggered_{0};

  std::shared_ptr<base::Channel<bool>> close_notify_;
  std::shared_ptr<base::Channel<bool>> conn_release_notify_;
  std::shared_ptr<base::Channel<bool>> conn_released_notify_;
  std::unique_ptr<DcpQueue> dcp_queue_;
  std::shared_ptr<base::Channel<bool>> dcp_done_;

  mutable std::mutex lock_;  // guards closed_, op_list_, tombstones_
  bool closed_ = false;
  MemdOpMap op_list_;
  std::unique_ptr<MemdOpTombstoneStore> tombstones_;

  mutable std::mutex features_lock_;  // guards features_
  std::vector<memd::HelloFeature> features_;

  mutable std::mutex attrs_lock_;  // guards canonical_, node_, alt_node_, node_uuid_
  // Replaced, never changed: a reply's views of it stay valid while held.
  std::shared_ptr<const std::string> canonical_;
  std::string node_, alt_node_, node_uuid_;

  // The read and change-stream tasks and background closes; each holds the
  // client, so the last to end may destroy it. Last: joined first.
  TaskGroup tasks_;

  friend class MemdClientTestPeer;
};

}  // namespace hdcore
