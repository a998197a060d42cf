#include "hdcore/collections_component.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "hdcore/errors.h"
#include "hdcore/logging.h"
#include "hdcore/memd/wire.h"
#include "hdcore/memd_request_deadline.h"
#include "hdcore/server_fan_out.h"

namespace hdcore {

namespace {

constexpr uint32_t kUnknownCid = 0xFFFFFFFF;
constexpr uint32_t kPendingCid = 0xFFFFFFFE;

bool IsDefaultName(const std::string& name) { return name.empty() || name == "_default"; }

bool TargetsDefaultCollection(const MemdQRequest& req) {
  return IsDefaultName(req.CollectionName) && IsDefaultName(req.ScopeName);
}

// Keyed by the names exactly as requests carry them: "" and "_default" are
// different keys.
std::string CacheKey(const std::string& scope, const std::string& collection) {
  return scope + "." + collection;
}

bool IsCollectionUnknown(const base::Error& err) {
  return base::Is(err, ErrCollectionNotFound) || base::Is(err, ErrScopeNotFound);
}

}  // namespace

// The id of one scope.collection pair and the requests waiting for it.
class CollectionIDCache : public std::enable_shared_from_this<CollectionIDCache> {
 public:
  CollectionIDCache(CollectionsComponent* parent, std::string scope, std::string collection)
      : scopeName(std::move(scope)), collectionName(std::move(collection)), parent_(parent) {}

  base::Error dispatch(const std::shared_ptr<MemdQRequest>& req);
  // REQUIRES: lock is held.
  void setIDLocked(uint32_t id);
  // REQUIRES: lock is held. `id` is known.
  bool IsKnownLocked() const { return id_ != kUnknownCid && id_ != kPendingCid; }
  // Fails every waiting request with `err`; for Close.
  void FailWaiting(const base::Error& err);

  const std::string scopeName;
  const std::string collectionName;
  std::mutex lock;  // guards id_ and opQueue_

 private:
  base::Error sendWithCid(uint32_t id, const std::shared_ptr<MemdQRequest>& req);
  // REQUIRES: lock is held via `held`. Releases it while the id request is
  // sent, whose completion may run on this task.
  base::Error refreshCidLocked(std::unique_lock<std::mutex>& held,
                               const std::shared_ptr<MemdQRequest>& req);
  void OnRefreshed(const std::shared_ptr<MemdQRequest>& req, const GetCollectionIDResult* res,
                   const base::Error& err);
  // Swaps in a new open queue and returns the old one, closed.
  // REQUIRES: lock is held.
  std::shared_ptr<MemdOpQueue> TakeQueueLocked();

  CollectionsComponent* const parent_;  // owns this entry through its map
  std::shared_ptr<MemdOpQueue> opQueue_;
  uint32_t id_ = kUnknownCid;
};

void CollectionIDCache::setIDLocked(uint32_t id) {
  id_ = id;
  if (id == kUnknownCid) {
    LogDebugf("Setting cache ID to unknown for {}.{}", scopeName, collectionName);
  } else if (id == kPendingCid) {
    LogDebugf("Setting cache ID to pending for {}.{}", scopeName, collectionName);
  } else {
    LogDebugf("Setting cache ID to {} for {}.{}", id, scopeName, collectionName);
  }
}

std::shared_ptr<MemdOpQueue> CollectionIDCache::TakeQueueLocked() {
  std::shared_ptr<MemdOpQueue> old = std::move(opQueue_);
  opQueue_ = MemdOpQueue::Create();
  if (old) old->Close();
  return old;
}

base::Error CollectionIDCache::sendWithCid(uint32_t id, const std::shared_ptr<MemdQRequest>& req) {
  if (base::Error err = setRequestCid(*req, id)) {
    LogDebugf("Failed to set collection ID on request: {}", err.Message());
    return err;
  }
  auto op = parent_->dispatcher_->DispatchDirect(req);
  return op.ok() ? base::Error() : op.error();
}

base::Error CollectionIDCache::dispatch(const std::shared_ptr<MemdQRequest>& req) {
  std::unique_lock<std::mutex> held(lock);
  if (id_ == kPendingCid) {
    LogDebugf("Collection {}.{} pending, queueing request OP=0x{:x}", scopeName, collectionName,
              req->Packet.Command);
    return opQueue_->Push(req, parent_->max_queue_size_);
  }
  if (id_ != kUnknownCid) {
    const uint32_t id = id_;
    held.unlock();
    return sendWithCid(id, req);
  }
  LogDebugf("Collection {}.{} unknown, refreshing id", scopeName, collectionName);
  setIDLocked(kPendingCid);
  std::shared_ptr<MemdOpQueue> old = TakeQueueLocked();
  if (old) {
    // Requests left behind by a refresh that found nothing come along.
    old->Drain([this](const std::shared_ptr<MemdQRequest>& waiting) {
      if (base::Error err = opQueue_->Push(waiting, 0)) waiting->tryCallback(nullptr, err);
    });
  }
  return refreshCidLocked(held, req);
}

base::Error CollectionIDCache::refreshCidLocked(std::unique_lock<std::mutex>& held,
                                                const std::shared_ptr<MemdQRequest>& req) {
  if (base::Error err = opQueue_->Push(req, parent_->max_queue_size_)) {
    setIDLocked(kUnknownCid);
    return err;
  }
  LogDebugf("Refreshing collection ID for {}.{}", scopeName, collectionName);
  // The state is pending now, so every other request queues behind this
  // one; the lock can go while the id request is sent.
  held.unlock();
  auto self = shared_from_this();
  auto component = parent_->shared_from_this();
  auto op = parent_->GetCollectionID(
      scopeName, collectionName,
      [self, component, req](const GetCollectionIDResult* res, const base::Error& err) {
        self->OnRefreshed(req, res, err);
      },
      nullptr, req->RootTraceContext, {}, "");
  if (op.ok()) return base::Error();
  // The caller gets the error, so the request must not complete as well;
  // whatever queued behind it meanwhile has no refresh left to wait for.
  std::vector<std::shared_ptr<MemdQRequest>> waiting;
  held.lock();
  setIDLocked(kUnknownCid);
  opQueue_->Remove(req.get());
  TakeQueueLocked()->Drain([&](const std::shared_ptr<MemdQRequest>& r) { waiting.push_back(r); });
  held.unlock();
  for (const auto& r : waiting) r->tryCallback(nullptr, op.error());
  return op.error();
}

void CollectionIDCache::OnRefreshed(const std::shared_ptr<MemdQRequest>& req,
                                    const GetCollectionIDResult* res, const base::Error& err) {
  if (!err) {
    std::shared_ptr<MemdOpQueue> old;
    {
      std::lock_guard<std::mutex> guard(lock);
      old = TakeQueueLocked();
    }
    std::vector<std::shared_ptr<MemdQRequest>> waiting;
    old->Drain([&](const std::shared_ptr<MemdQRequest>& r) { waiting.push_back(r); });
    LogDebugf("Collection {}.{} refresh succeeded, requeuing {} requests", scopeName,
              collectionName, waiting.size());
    for (const auto& r : waiting) {
      if (res->Internal.ResourceUnits)
        r->AddResourceUnitsFromUnitResult(&*res->Internal.ResourceUnits);
      if (base::Error stamp_err = setRequestCid(*r, res->CollectionID)) {
        LogDebugf("Failed to set collection ID on request: {}", stamp_err.Message());
        r->cancelWithCallback(stamp_err);
        continue;
      }
      parent_->dispatcher_->RequeueDirect(r, false);
    }
    return;
  }

  if (IsCollectionUnknown(err)) {
    LogDebugf("Collection {}.{} not found, attempting retry", scopeName, collectionName);
    std::shared_ptr<MemdQRequest> trigger;
    {
      std::lock_guard<std::mutex> guard(lock);
      setIDLocked(kUnknownCid);
      if (opQueue_->Remove(req.get())) {
        trigger = req;
      } else {
        LogDebugf("Request no longer existed in op queue, possibly cancelled? {}, {}.{}",
                  req->Opaque(), scopeName, collectionName);
        // Another waiting request carries the retry, so the others are
        // not left without a refresh.
        std::shared_ptr<MemdOpQueue> old = TakeQueueLocked();
        old->Drain([&](const std::shared_ptr<MemdQRequest>& r) {
          if (!trigger && !r->isCompleted()) {
            trigger = r;
          } else if (base::Error push_err = opQueue_->Push(r, 0)) {
            r->tryCallback(nullptr, push_err);
          }
        });
      }
    }
    if (!trigger) return;
    if (parent_->handleCollectionUnknown(trigger)) return;
    trigger->tryCallback(nullptr, err);
  } else {
    LogDebugf("Collection ID refresh failed: {}", err.Message());
  }

  std::shared_ptr<MemdOpQueue> old;
  {
    std::lock_guard<std::mutex> guard(lock);
    old = TakeQueueLocked();
  }
  parent_->remove(scopeName, collectionName);
  std::vector<std::shared_ptr<MemdQRequest>> waiting;
  old->Drain([&](const std::shared_ptr<MemdQRequest>& r) { waiting.push_back(r); });
  for (const auto& r : waiting) r->tryCallback(nullptr, err);
}

void CollectionIDCache::FailWaiting(const base::Error& err) {
  std::shared_ptr<MemdOpQueue> old;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!opQueue_) return;
    old = TakeQueueLocked();
  }
  std::vector<std::shared_ptr<MemdQRequest>> waiting;
  old->Drain([&](const std::shared_ptr<MemdQRequest>& r) { waiting.push_back(r); });
  for (const auto& r : waiting) r->tryCallback(nullptr, err);
}

CollectionsComponent::CollectionsComponent(int max_queue_size,
                                           std::shared_ptr<const RetryStrategy> default_retry,
                                           KvDispatcher* dispatcher, TracerComponent* tracer,
                                           ConfigManager* cfg_mgr)
    : max_queue_size_(max_queue_size),
      default_retry_strategy_(std::move(default_retry)),
      dispatcher_(dispatcher),
      tracer_(tracer),
      cfg_mgr_(cfg_mgr),
      pending_op_queue_(MemdOpQueue::Create()) {}

CollectionsComponent::~CollectionsComponent() { StopWatching(); }

void CollectionsComponent::StopWatching() {
  if (watching_.exchange(false) && cfg_mgr_) cfg_mgr_->RemoveConfigWatcher(this);
}

std::shared_ptr<CollectionsComponent> newCollectionIDManager(
    int max_queue_size, std::shared_ptr<const RetryStrategy> default_retry_strategy,
    KvDispatcher* dispatcher, TracerComponent* tracer, ConfigManager* cfg_mgr) {
  auto cidMgr = std::make_shared<CollectionsComponent>(
      max_queue_size, std::move(default_retry_strategy), dispatcher, tracer, cfg_mgr);
  if (cfg_mgr) cfg_mgr->AddConfigWatcher(cidMgr.get());
  std::weak_ptr<CollectionsComponent> weak = cidMgr;
  dispatcher->SetPostCompleteErrorHandler(
      [weak](const MemdQResponse* resp, MemdQRequest* req, const base::Error& err) {
        auto self = weak.lock();
        if (!self) return std::pair<bool, base::Error>(false, err);
        return self->handleOpRoutingResp(resp, req, err);
      });
  return cidMgr;
}

void CollectionsComponent::Close() {
  StopWatching();
  std::unordered_map<uint64_t, std::pair<base::Timer, std::shared_ptr<MemdQRequest>>> retries;
  {
    std::lock_guard<std::mutex> guard(retry_lock_);
    if (closed_) return;
    closed_ = true;
    retries.swap(retries_);
  }
  const base::Error shut = Twin(ErrConnectionShutDown);
  for (auto& [key, entry] : retries) {
    entry.first.Stop();
    entry.second->tryCallback(nullptr, shut);
  }
  std::shared_ptr<MemdOpQueue> pending;
  {
    std::lock_guard<std::mutex> guard(pending_op_lock_);
    pending = std::move(pending_op_queue_);
  }
  if (pending) {
    pending->Close();
    std::vector<std::shared_ptr<MemdQRequest>> waiting;
    pending->Drain([&](const std::shared_ptr<MemdQRequest>& r) { waiting.push_back(r); });
    for (const auto& r : waiting) r->tryCallback(nullptr, shut);
  }
  std::vector<std::shared_ptr<CollectionIDCache>> entries;
  {
    std::lock_guard<std::mutex> guard(map_lock_);
    for (const auto& [key, entry] : id_map_) entries.push_back(entry);
  }
  for (const auto& entry : entries) entry->FailWaiting(shut);
}

base::Result<std::shared_ptr<PendingOp>> CollectionsComponent::Dispatch(
    const std::shared_ptr<MemdQRequest>& req) {
  const bool default_target = TargetsDefaultCollection(*req);
  if (!dispatcher_->CollectionsEnabled()) {
    if (!default_target || req->Packet.CollectionID != 0) return Twin(ErrCollectionsNotEnabled);
    return dispatcher_->DispatchDirect(req);
  }
  if (default_target || req->Packet.CollectionID != 0) return dispatcher_->DispatchDirect(req);
  {
    std::lock_guard<std::mutex> guard(pending_op_lock_);
    if (pending_op_queue_) {
      LogDebugf("Collections are enabled but we've not yet seen a config so queueing request");
      if (base::Error err = pending_op_queue_->Push(req, max_queue_size_)) return err;
      return std::shared_ptr<PendingOp>(req);
    }
  }
  if (!dispatcher_->SupportsCollections()) return Twin(ErrCollectionsNotEnabled);
  auto cache = getAndMaybeInsert(req->ScopeName, req->CollectionName, kUnknownCid);
  if (base::Error err = cache->dispatch(req)) return err;
  return std::shared_ptr<PendingOp>(req);
}

void CollectionsComponent::OnNewRouteConfig(const RouteConfig& cfg) {
  StopWatching();
  std::shared_ptr<MemdOpQueue> pending;
  {
    std::lock_guard<std::mutex> guard(pending_op_lock_);
    pending = std::move(pending_op_queue_);
  }
  if (!pending) return;
  const bool supported = cfg.ContainsBucketCapability("collections");
  pending->Close();
  std::vector<std::shared_ptr<MemdQRequest>> waiting;
  pending->Drain([&](const std::shared_ptr<MemdQRequest>& r) { waiting.push_back(r); });
  for (const auto& r : waiting) {
    if (supported) {
      requeue(r);
    } else {
      r->tryCallback(nullptr, Twin(ErrCollectionsNotEnabled));
    }
  }
}

std::pair<bool, base::Error> CollectionsComponent::handleOpRoutingResp(const MemdQResponse*,
                                                                       MemdQRequest* req,
                                                                       const base::Error& err) {
  if (!IsCollectionUnknown(err)) return {false, err};
  // Only shared requests can be kept for a retry.
  auto self = req->weak_from_this().lock();
  if (self && handleCollectionUnknown(self)) return {true, base::Error()};
  return {false, err};
}

bool CollectionsComponent::handleCollectionUnknown(const std::shared_ptr<MemdQRequest>& req) {
  switch (req->Packet.Command) {
    case memd::CmdDcpStreamReq:
    case memd::CmdCollectionsGetID:
    case memd::CmdRangeScanContinue:
    case memd::CmdRangeScanCancel:
      return false;
    default:
      break;
  }
  std::lock_guard<std::mutex> guard(retry_lock_);
  if (closed_) return false;
  RetryDecision decision = RetryOrchMaybeRetry(*req, KVCollectionOutdatedRetryReason);
  if (!decision.retry) return false;
  const uint64_t key = next_retry_++;
  auto self = shared_from_this();
  // The timer's function waits for this lock, so the entry is always there
  // unless Close took it first.
  base::Timer timer =
      base::Timer::AfterFunc(decision.retry_time - std::chrono::steady_clock::now(), [self, key] {
        std::shared_ptr<MemdQRequest> due;
        {
          std::lock_guard<std::mutex> fired(self->retry_lock_);
          auto it = self->retries_.find(key);
          if (it == self->retries_.end()) return;
          due = std::move(it->second.second);
          self->retries_.erase(it);
        }
        if (TargetsDefaultCollection(*due)) {
          self->dispatcher_->RequeueDirect(due, true);
        } else {
          self->requeue(due);
        }
      });
  retries_.emplace(key, std::make_pair(std::move(timer), req));
  return true;
}

void CollectionsComponent::requeue(const std::shared_ptr<MemdQRequest>& req) {
  auto cache = getAndMaybeInsert(req->ScopeName, req->CollectionName, kUnknownCid);
  {
    // The server has just refused a known id: fetch it again.
    std::lock_guard<std::mutex> guard(cache->lock);
    if (cache->IsKnownLocked()) cache->setIDLocked(kUnknownCid);
  }
  if (base::Error err = cache->dispatch(req)) req->tryCallback(nullptr, err);
}

std::shared_ptr<CollectionIDCache> CollectionsComponent::newCache(const std::string& scope,
                                                                  const std::string& collection) {
  return std::make_shared<CollectionIDCache>(this, scope, collection);
}

std::shared_ptr<CollectionIDCache> CollectionsComponent::getAndMaybeInsert(
    const std::string& scope, const std::string& collection, uint32_t id) {
  std::lock_guard<std::mutex> guard(map_lock_);
  auto& slot = id_map_[CacheKey(scope, collection)];
  if (!slot) {
    slot = newCache(scope, collection);
    std::lock_guard<std::mutex> entry(slot->lock);
    slot->setIDLocked(id);
  }
  return slot;
}

std::shared_ptr<CollectionIDCache> CollectionsComponent::upsert(const std::string& scope,
                                                                const std::string& collection,
                                                                uint32_t id) {
  std::lock_guard<std::mutex> guard(map_lock_);
  auto& slot = id_map_[CacheKey(scope, collection)];
  if (!slot) slot = newCache(scope, collection);
  std::lock_guard<std::mutex> entry(slot->lock);
  slot->setIDLocked(id);
  return slot;
}

void CollectionsComponent::remove(const std::string& scope, const std::string& collection) {
  LogDebugf("Removing cache entry for {}.{}", scope, collection);
  std::lock_guard<std::mutex> guard(map_lock_);
  id_map_.erase(CacheKey(scope, collection));
}

base::Result<std::shared_ptr<PendingOp>> CollectionsComponent::GetCollectionID(
    const std::string& scope_name, const std::string& collection_name, GetCollectionIDCallback cb,
    std::shared_ptr<const RetryStrategy> retry_strategy, const RequestSpanContext& trace_context,
    std::chrono::steady_clock::time_point deadline, const std::string& user) {
  std::shared_ptr<OpTelemetryHandler> handler =
      tracer_->StartTelemeteryHandler("hdas", "GetCollectionID", trace_context);

  auto req = std::make_shared<MemdQRequest>();
  req->Packet.Magic = memd::CmdMagicReq;
  req->Packet.Command = memd::CmdCollectionsGetID;
  req->Packet.Value =
      memd::Bytes(fmt::format("{}.{}", scope_name.empty() ? "_default" : scope_name,
                              collection_name.empty() ? "_default" : collection_name));
  if (!user.empty())
    req->Packet.UserImpersonation = memd::UserImpersonationFrame{memd::Bytes(user)};
  req->ReplicaIdx = -1;  // the first server of the current list
  req->RetryStrategy = retry_strategy ? std::move(retry_strategy) : default_retry_strategy_;
  req->RootTraceContext = handler->RootContext();
  std::weak_ptr<CollectionsComponent> weak = weak_from_this();
  req->Callback = [weak, handler, cb = std::move(cb), scope_name, collection_name](
                      const MemdQResponse* resp, MemdQRequest* r, const base::Error& err) {
    if (err) {
      handler->Finish();
      cb(nullptr, err);
      return;
    }
    if (resp == nullptr || resp->Packet == nullptr || resp->Packet->Extras.size() < 12) {
      handler->Finish();
      cb(nullptr, Twin(ErrServerResponseParse));
      return;
    }
    const memd::Bytes& extras = resp->Packet->Extras;
    GetCollectionIDResult res;
    res.ManifestID = memd::LoadBE64(extras.data());
    res.CollectionID = memd::LoadBE32(extras.data() + 8);
    if (auto units = r->ResourceUnits()) res.Internal.ResourceUnits = *units;
    if (auto self = weak.lock()) self->upsert(scope_name, collection_name, res.CollectionID);
    handler->Finish();
    cb(&res, base::Error());
  };

  auto op = dispatcher_->DispatchDirect(req);
  if (!op.ok()) {
    handler->Finish();
    return op.error();
  }
  ArmRequestDeadline(req, deadline, "GetCollectionID", ErrUnambiguousTimeout);
  return op;
}

std::shared_ptr<MemdQRequest> CollectionsComponent::ManifestRequest(
    const RequestSpanContext& root, std::shared_ptr<const RetryStrategy> retry,
    const std::string& user) const {
  auto req = std::make_shared<MemdQRequest>();
  req->Packet.Magic = memd::CmdMagicReq;
  req->Packet.Command = memd::CmdCollectionsGetManifest;
  if (!user.empty())
    req->Packet.UserImpersonation = memd::UserImpersonationFrame{memd::Bytes(user)};
  req->RetryStrategy = retry ? std::move(retry) : default_retry_strategy_;
  req->RootTraceContext = root;
  return req;
}

base::Result<std::shared_ptr<PendingOp>> CollectionsComponent::GetCollectionManifest(
    GetCollectionManifestCallback cb, const RequestSpanContext& trace_context,
    std::shared_ptr<const RetryStrategy> retry_strategy,
    std::chrono::steady_clock::time_point deadline, const std::string& user) {
  std::shared_ptr<OpTelemetryHandler> handler =
      tracer_->StartTelemeteryHandler("hdas", "GetCollectionManifest", trace_context);
  auto req = ManifestRequest(handler->RootContext(), std::move(retry_strategy), user);
  req->Callback = [handler, cb = std::move(cb)](const MemdQResponse* resp, MemdQRequest* r,
                                                const base::Error& err) {
    handler->Finish();
    if (err) return cb(nullptr, err);
    GetCollectionManifestResult res;
    if (resp && resp->Packet) res.Manifest = resp->Packet->Value;
    if (auto units = r->ResourceUnits()) res.Internal.ResourceUnits = *units;
    cb(&res, base::Error());
  };
  auto op = dispatcher_->DispatchDirect(req);
  if (!op.ok()) {
    handler->Finish();
    return op.error();
  }
  ArmRequestDeadline(req, deadline, "GetCollectionManifest", ErrUnambiguousTimeout);
  return op;
}

base::Result<std::shared_ptr<PendingOp>> CollectionsComponent::GetAllCollectionManifests(
    GetAllCollectionManifestsCallback cb, const RequestSpanContext& trace_context,
    std::shared_ptr<const RetryStrategy> retry_strategy,
    std::chrono::steady_clock::time_point deadline, const std::string& user) {
  std::shared_ptr<OpTelemetryHandler> handler =
      tracer_->StartTelemeteryHandler("hdas", "GetAllCollectionManifests", trace_context);
  auto snap = dispatcher_->GetPipelineSnapshot();
  if (!snap.ok()) {
    handler->Finish();
    return snap.error();
  }
  // Not kept by the fan-out: the op holds the requests, whose callbacks
  // hold the fan-out.
  auto op = std::make_shared<MultiPendingOp>();
  op->isIdempotent = true;
  auto fan = std::make_shared<ServerFanOut<GetAllCollectionManifestsResult>>(
      snap.value()->NumPipelines(), handler, std::move(cb));
  auto record = [fan](const std::string& address, SingleServerManifestResult entry) {
    fan->Update(
        [&](GetAllCollectionManifestsResult& r) { r.Manifests[address] = std::move(entry); });
    fan->Finished();
  };
  snap.value()->Iterate(0, [&](ConfigPipeline& pipe) {
    const std::string address = pipe.Address();
    auto req = ManifestRequest(handler->RootContext(), retry_strategy, user);
    req->Callback = [record, address](const MemdQResponse* resp, MemdQRequest*,
                                      const base::Error& err) {
      SingleServerManifestResult entry;
      if (!err && resp && resp->Packet) entry.Manifest = resp->Packet->Value;
      entry.Error = err;
      record(address, std::move(entry));
    };
    auto sent = dispatcher_->DispatchDirectToAddress(req, address);
    if (!sent.ok()) {
      record(address, {memd::Bytes(), sent.error()});
      return false;
    }
    ArmRequestDeadline(req, deadline, "GetAllCollectionManifests", ErrUnambiguousTimeout);
    op->AddOp(req);
    return false;
  });
  return std::shared_ptr<PendingOp>(op);
}

base::Error setRequestCid(MemdQRequest& req, uint32_t collection_id) {
  if (req.Packet.Command != memd::CmdRangeScanCreate) {
    req.Packet.CollectionID = collection_id;
    return base::Error();
  }
  // A range scan names its collection inside its JSON body, as its first
  // member; the others keep their order.
  auto body = nlohmann::ordered_json::parse(req.Packet.Value.view(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return base::Wrap(ErrDecodingFailure, "failed to decode range scan create request");
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["collection"] = fmt::format("{:x}", collection_id);
  for (auto& [key, value] : body.items()) {
    if (key != "collection") out[key] = std::move(value);
  }
  req.Packet.Value = memd::Bytes(out.dump());
  return base::Error();
}

}  // namespace hdcore
