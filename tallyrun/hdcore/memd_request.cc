#include "hdcore/memd_request.h"

#include <algorithm>

#include "hdcore/errors.h"
#include "hdcore/memd_client.h"
#include "hdcore/memd_op_queue.h"

namespace hdcore {

void MemdQRequest::SetTimer(base::Timer timer) {
  std::lock_guard<std::mutex> lock(cell_lock_);
  timer_ = std::move(timer);
}

namespace {
void StopTimer(std::mutex& mu, base::Timer& timer) {
  base::Timer t;
  {
    std::lock_guard<std::mutex> lock(mu);
    t = timer;
  }
  if (t) t.Stop();
}
}  // namespace

void MemdQRequest::tryCallback(const MemdQResponse* resp, const base::Error& err) {
  if (!Persistent) {
    StopTimer(cell_lock_, timer_);
    if (completed_.exchange(1, std::memory_order_acq_rel) != 0) return;
    EndTrace();
    if (Callback) Callback(resp, this, err);
    return;
  }
  // A stream's deadline covers the whole stream: only its end (below, or
  // an explicit internalCancel) stops the timer.
  if (!err) {
    if (isCompleted()) return;
    if (Callback) Callback(resp, this, err);
    return;
  }
  if (internalCancel(err) && Callback) Callback(resp, this, err);
}

bool MemdQRequest::internalCancel(const base::Error& err) {
  std::lock_guard<std::mutex> lock(processingLock);
  if (completed_.exchange(1, std::memory_order_acq_rel) != 0) return false;
  StopTimer(cell_lock_, timer_);
  if (auto queue = QueuedWith()) queue->Remove(this);
  std::string local, remote, canonical;
  if (auto client = WaitingIn()) {
    client->CancelRequest(this, err);
    local = client->LocalAddress();
    remote = client->Address();
    canonical = client->CanonicalAddress();
  }
  TracerComponent::CancelReqTraceLocked(*this, local, remote, canonical);
  return true;
}

void MemdQRequest::EndTrace() {
  // A reply ends the spans on the connection; every other way of
  // completing (a refusal, a drain, a closing pipeline) ends them here.
  std::lock_guard<std::mutex> lock(processingLock);
  if (!cmdTraceSpan) return;
  const MemdQRequestConnInfo info = ConnectionInfo();
  TracerComponent::CancelReqTraceLocked(*this, info.lastDispatchedFrom, info.lastDispatchedTo, "");
}

std::string MemdQRequest::CommandName() const { return memd::CmdName(Packet.Command); }

void MemdQRequest::cancelWithCallback(const base::Error& err) {
  // Keeps the record alive through the callback even if its last holder
  // lets go meanwhile.
  auto self = weak_from_this().lock();
  if (internalCancel(err) && Callback) Callback(nullptr, this, err);
}

void MemdQRequest::Cancel() { cancelWithCallback(Twin(ErrRequestCanceled)); }

bool MemdQRequest::Idempotent() const {
  switch (Packet.Command) {
    case memd::CmdGet:
    case memd::CmdNoop:
    case memd::CmdStat:
    case memd::CmdGetReplica:
    case memd::CmdObserveSeqNo:
    case memd::CmdObserve:
    case memd::CmdGetMeta:
    case memd::CmdGetClusterConfig:
    case memd::CmdGetRandom:
    case memd::CmdCollectionsGetManifest:
    case memd::CmdCollectionsGetID:
    case memd::CmdSubDocGet:
    case memd::CmdSubDocExists:
    case memd::CmdSubDocGetCount:
      return true;
    default:
      return false;
  }
}

std::string MemdQRequest::Identifier() const { return std::to_string(Opaque()); }

uint32_t MemdQRequest::RetryAttempts() const {
  std::lock_guard<std::mutex> lock(retry_lock_);
  return retry_count_;
}

std::vector<RetryReason> MemdQRequest::RetryReasons() const {
  std::lock_guard<std::mutex> lock(retry_lock_);
  return retry_reasons_;
}

void MemdQRequest::RecordRetryAttempt(const RetryReason& reason) {
  std::lock_guard<std::mutex> lock(retry_lock_);
  ++retry_count_;
  if (std::find(retry_reasons_.begin(), retry_reasons_.end(), reason) == retry_reasons_.end()) {
    retry_reasons_.push_back(reason);
  }
}

MemdQRequestConnInfo MemdQRequest::ConnectionInfo() const {
  std::lock_guard<std::mutex> lock(cell_lock_);
  if (!conn_info_) return MemdQRequestConnInfo{};
  MemdQRequestConnInfo info = *conn_info_;
  info.lastDispatchedAt = conn_info_at_;
  return info;
}

std::chrono::steady_clock::time_point MemdQRequest::LastDispatchedAt() const {
  std::lock_guard<std::mutex> lock(cell_lock_);
  return conn_info_ ? conn_info_at_ : std::chrono::steady_clock::time_point{};
}

void MemdQRequest::SetConnectionInfo(std::shared_ptr<const MemdQRequestConnInfo> where,
                                     std::chrono::steady_clock::time_point at) {
  std::lock_guard<std::mutex> lock(cell_lock_);
  conn_info_.swap(where);
  conn_info_at_ = at;
}

void MemdQRequest::AddResourceUnits(const memd::ReadUnitsFrame* read,
                                    const memd::WriteUnitsFrame* write) {
  if (read == nullptr && write == nullptr) return;
  std::lock_guard<std::mutex> lock(units_lock_);
  if (!units_) units_ = std::make_unique<ResourceUnitResult>();
  if (read) units_->ReadUnits = static_cast<uint16_t>(units_->ReadUnits + read->ReadUnits);
  if (write) units_->WriteUnits = static_cast<uint16_t>(units_->WriteUnits + write->WriteUnits);
}

void MemdQRequest::AddResourceUnitsFromUnitResult(const ResourceUnitResult* units) {
  if (units == nullptr) return;
  memd::ReadUnitsFrame read{units->ReadUnits};
  memd::WriteUnitsFrame write{units->WriteUnits};
  AddResourceUnits(&read, &write);
}

std::unique_ptr<ResourceUnitResult> MemdQRequest::ResourceUnits() const {
  std::lock_guard<std::mutex> lock(units_lock_);
  return units_ ? std::make_unique<ResourceUnitResult>(*units_) : nullptr;
}

void MemdQRequest::AddServerDuration(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lock(cell_lock_);
  server_duration_ += d;
}

std::chrono::nanoseconds MemdQRequest::TotalServerDuration() const {
  std::lock_guard<std::mutex> lock(cell_lock_);
  return server_duration_;
}

namespace {

// Sets the token `raw` from `expected` to `next`; REQUIRES: the owner lock.
// The weak reference, `ref_of(*next)`, is only replaced when it names
// another holder, so a request moving between the same holders touches no
// shared count.
template <typename T, typename R, typename RefOf>
bool SwapToken(T*& raw, std::weak_ptr<R>& ref, T* expected, T* next, RefOf ref_of) {
  if (raw != expected) return false;
  raw = next;
  if (next != nullptr) {
    const std::weak_ptr<R>& self = ref_of(*next);
    if (self.owner_before(ref) || ref.owner_before(self)) ref = self;
  }
  return true;
}

}  // namespace

bool MemdQRequest::SetQueuedWith(MemdOpQueue* expected, MemdOpQueue* next) {
  std::lock_guard<std::mutex> lock(owner_lock_);
  return SwapToken(queued_with_raw_, queued_with_, expected, next,
                   [](const MemdOpQueue& q) -> const std::weak_ptr<MemdOpQueueRef>& {
                     return q.RefForThread();
                   });
}

bool MemdQRequest::SetWaitingIn(MemdClient* expected, MemdClient* next) {
  std::lock_guard<std::mutex> lock(owner_lock_);
  return SwapToken(
      waiting_in_raw_, waiting_in_, expected, next,
      [](const MemdClient& c) -> const std::weak_ptr<MemdClient>& { return c.WeakSelf(); });
}

std::shared_ptr<MemdClient> MemdQRequest::WaitingIn() const {
  std::lock_guard<std::mutex> lock(owner_lock_);
  return waiting_in_raw_ != nullptr ? waiting_in_.lock() : nullptr;
}

std::shared_ptr<MemdOpQueue> MemdQRequest::QueuedWith() const {
  std::shared_ptr<MemdOpQueueRef> ref;
  {
    std::lock_guard<std::mutex> lock(owner_lock_);
    if (queued_with_raw_ == nullptr) return nullptr;
    ref = queued_with_.lock();
  }
  return ref ? ref->queue.lock() : nullptr;
}

KvRequestInfo RequestInfo(const MemdQRequest& req) {
  KvRequestInfo info;
  info.Command = req.Packet.Command;
  info.Opaque = req.Opaque();
  info.Cas = req.Packet.Cas;
  info.Key = req.Packet.Key.str();
  info.ScopeName = req.ScopeName;
  info.CollectionName = req.CollectionName;
  info.CollectionID = req.Packet.CollectionID;
  info.RetryReasons = req.RetryReasons();
  info.RetryAttempts = req.RetryAttempts();
  const MemdQRequestConnInfo conn = req.ConnectionInfo();
  info.LastDispatchedTo = conn.lastDispatchedTo;
  info.LastDispatchedFrom = conn.lastDispatchedFrom;
  info.LastConnectionID = conn.lastConnectionID;
  if (auto units = req.ResourceUnits()) {
    info.Units =
        std::make_shared<ResourceUnits>(ResourceUnits{units->ReadUnits, units->WriteUnits});
  }
  return info;
}

bool DispatchedBefore(const std::shared_ptr<MemdQRequest>& a,
                      const std::shared_ptr<MemdQRequest>& b) {
  return a->dispatchTime < b->dispatchTime;
}

}  // namespace hdcore
