#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timer.h"
#include "hdcore/kv_request_info.h"
#include "hdcore/memd/packet.h"
#include "hdcore/pending_op.h"
#include "hdcore/retry.h"
#include "hdcore/tracer_component.h"
#include "hdcore/tracing.h"

namespace hdcore {

class MemdClient;
class MemdOpQueue;
struct MemdOpQueueRef;
class MemdQRequest;

// One decoded KV reply, valid only during the callback that receives it
// (the texts too: they view the connection's own).
struct MemdQResponse {
  memd::Packet* Packet = nullptr;
  std::string_view remoteAddr;           // the local address (the peer as the server sees it)
  std::string_view canonicalRemoteAddr;  // the connection's canonical address
  std::string_view sourceAddr;           // the server, as dialled
  std::string_view sourceConnID;
};

// Where and when a request was last handed to a connection.
struct MemdQRequestConnInfo {
  std::string lastDispatchedTo;
  std::string lastDispatchedFrom;
  std::string lastConnectionID;
  std::chrono::steady_clock::time_point lastDispatchedAt{};
};

struct ResourceUnitResult {
  uint16_t ReadUnits = 0;
  uint16_t WriteUnits = 0;
};

// Called exactly once (per reply for a persistent request, then once with
// the final error). `resp` is null when the request ends without a reply.
using MemdCallback =
    std::function<void(const MemdQResponse* resp, MemdQRequest* req, const base::Error& err)>;

// One KV request from its producer to its completion. Shared: the producer,
// the queue or connection holding it, timers and retry tasks all refer to it.
// Its command span is open from dispatch to completion; every way of
// completing it ends the span once.
class MemdQRequest : public PendingOp,
                     public RetryRequest,
                     public TracedKvRequest,
                     public std::enable_shared_from_this<MemdQRequest> {
 public:
  MemdQRequest() = default;
  MemdQRequest(const MemdQRequest&) = delete;
  MemdQRequest& operator=(const MemdQRequest&) = delete;

  memd::Packet Packet;
  int64_t ReplicaIdx = 0;
  MemdCallback Callback;
  bool Persistent = false;
  std::string ServerGroup;
  std::shared_ptr<const ::hdcore::RetryStrategy> RetryStrategy;
  std::string CollectionName;
  std::string ScopeName;
  RequestSpanContext RootTraceContext;  // parent of the request's command span
  std::chrono::system_clock::time_point dispatchTime{};

  // Completes the request with this outcome (see the class comment).
  void tryCallback(const MemdQResponse* resp, const base::Error& err);
  // Marks the request completed and detaches it from its queue or
  // connection; true only for the caller that completed it.
  bool internalCancel(const base::Error& err);
  void cancelWithCallback(const base::Error& err);
  // PendingOp: completes with "request canceled".
  void Cancel() override;

  bool isCompleted() const { return completed_.load(std::memory_order_acquire) != 0; }
  uint32_t Opaque() const { return opaque_.load(std::memory_order_acquire); }
  void SetOpaque(uint32_t opaque) { opaque_.store(opaque, std::memory_order_release); }

  // RetryRequest (RetryAttempts also serves TracedKvRequest).
  bool Idempotent() const override;
  std::string Identifier() const override;
  uint32_t RetryAttempts() const override;
  std::vector<RetryReason> RetryReasons() const override;
  void RecordRetryAttempt(const RetryReason& reason) override;
  const hdcore::RetryStrategy* retryStrategy() const override { return RetryStrategy.get(); }

  // TracedKvRequest.
  std::mutex& TraceLock() override { return processingLock; }
  uint8_t CommandCode() const override { return Packet.Command; }
  std::string CommandName() const override;
  uint32_t TraceOpaque() const override { return Opaque(); }
  const RequestSpanContext* TraceRootContext() const override {
    return RootTraceContext.has_value() ? &RootTraceContext : nullptr;
  }

  MemdQRequestConnInfo ConnectionInfo() const;
  // ConnectionInfo().lastDispatchedAt without copying the rest.
  std::chrono::steady_clock::time_point LastDispatchedAt() const;
  // `where` is the connection's record (its time unused), shared by every
  // request dispatched on it; `at` the dispatch time.
  void SetConnectionInfo(std::shared_ptr<const MemdQRequestConnInfo> where,
                         std::chrono::steady_clock::time_point at);
  void SetTimer(base::Timer timer);

  void AddResourceUnits(const memd::ReadUnitsFrame* read, const memd::WriteUnitsFrame* write);
  void AddResourceUnitsFromUnitResult(const ResourceUnitResult* units);
  // A copy; null before the server reported any.
  std::unique_ptr<ResourceUnitResult> ResourceUnits() const;

  void AddServerDuration(std::chrono::nanoseconds d);
  std::chrono::nanoseconds TotalServerDuration() const;

  // Ownership tokens: each changes only from empty to a holder and back, by
  // the holder. Compare-and-set semantics. They take no reference count of
  // the holder, whose object many threads share: the reference the getters
  // lock is the holder's own weak self, for a queue one of its per-thread
  // references (REQUIRES: `next` was made by its factory, so that it has
  // them).
  bool SetQueuedWith(MemdOpQueue* expected, MemdOpQueue* next);
  bool SetWaitingIn(MemdClient* expected, MemdClient* next);
  std::shared_ptr<MemdClient> WaitingIn() const;
  std::shared_ptr<MemdOpQueue> QueuedWith() const;

  // Held by the connection while it adds units and decompresses a reply,
  // and by every step that opens or ends the request's spans.
  std::mutex processingLock;

 private:
  // Ends spans still open when the request completes.
  void EndTrace();

  std::atomic<uint32_t> completed_{0};
  std::atomic<uint32_t> opaque_{0};

  // The raw pointers are the tokens; each weak reference names the last
  // holder of its token and is only read while that token is set.
  mutable std::mutex owner_lock_;  // guards the four below
  std::weak_ptr<MemdOpQueueRef> queued_with_;
  MemdOpQueue* queued_with_raw_ = nullptr;
  std::weak_ptr<MemdClient> waiting_in_;
  MemdClient* waiting_in_raw_ = nullptr;

  mutable std::mutex retry_lock_;  // guards retry_count_, retry_reasons_
  uint32_t retry_count_ = 0;
  std::vector<RetryReason> retry_reasons_;

  mutable std::mutex cell_lock_;  // guards timer_, conn_info_, server_duration_
  base::Timer timer_;
  std::shared_ptr<const MemdQRequestConnInfo> conn_info_;
  std::chrono::steady_clock::time_point conn_info_at_{};
  std::chrono::nanoseconds server_duration_{0};

  mutable std::mutex units_lock_;  // guards units_
  std::unique_ptr<ResourceUnitResult> units_;
};

// What error records read of a request.
KvRequestInfo RequestInfo(const MemdQRequest& req);

// Orders requests by dispatch time (ties in no fixed order).
bool DispatchedBefore(const std::shared_ptr<MemdQRequest>& a,
                      const std::shared_ptr<MemdQRequest>& b);

}  // namespace hdcore
