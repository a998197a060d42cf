#include "hdcore/observe_component.h"

#include "hdcore/errors.h"
#include "hdcore/kv_completion.h"
#include "hdcore/memd/codes.h"
#include "hdcore/memd/wire.h"
#include "hdcore/memd_request_deadline.h"

namespace hdcore {

ObserveComponent::ObserveComponent(std::shared_ptr<CollectionsComponent> cid_mgr,
                                   std::shared_ptr<const RetryStrategy> default_retry_strategy,
                                   TracerComponent* tracer, BucketUtils* bucket_utils)
    : cidMgr(std::move(cid_mgr)),
      defaultRetryStrategy(std::move(default_retry_strategy)),
      tracer(tracer),
      bucketUtils(bucket_utils) {}

std::shared_ptr<ObserveComponent> newObserveComponent(
    std::shared_ptr<CollectionsComponent> cid_mgr,
    std::shared_ptr<const RetryStrategy> default_retry_strategy, TracerComponent* tracer,
    BucketUtils* bucket_utils) {
  return std::make_shared<ObserveComponent>(std::move(cid_mgr), std::move(default_retry_strategy),
                                            tracer, bucket_utils);
}

namespace {

// One observe request on the shared path: frames, retry strategy, dispatch,
// deadline. `decode` turns the reply value into the result, false for a
// reply of the wrong shape.
template <typename Result, typename Decode>
base::Result<std::shared_ptr<PendingOp>> SendObserve(
    CollectionsComponent& cids, const std::shared_ptr<const RetryStrategy>& fallback,
    std::shared_ptr<OpTelemetryHandler> handler, std::shared_ptr<MemdQRequest> req,
    const std::string& op, const std::string& user,
    const std::shared_ptr<const RetryStrategy>& retry,
    std::chrono::steady_clock::time_point deadline, KvCallback<Result> cb, Decode decode) {
  if (!user.empty())
    req->Packet.UserImpersonation = memd::UserImpersonationFrame{memd::Bytes(user)};
  req->Packet.Magic = memd::CmdMagicReq;
  req->RetryStrategy = retry ? retry : fallback;
  req->RootTraceContext = handler->RootContext();
  req->Callback = Completion<Result>(
      handler, std::move(cb), [decode](const memd::Packet& p, const MemdQRequest&, Result& r) {
        return decode(p.Value, r);
      });
  auto pending = cids.Dispatch(req);
  if (!pending.ok()) {
    handler->Finish();
    return pending.error();
  }
  ArmRequestDeadline(req, deadline, op, ErrUnambiguousTimeout);
  return pending;
}

}  // namespace

base::Result<std::shared_ptr<PendingOp>> ObserveComponent::Observe(const ObserveOptions& o,
                                                                   ObserveCallback cb) {
  auto handler = tracer->StartTelemeteryHandler("kv", "Observe", o.TraceContext);
  if (bucketUtils->GetBucketType() != BktTypeVbucket) {
    handler->Finish();
    return Twin(ErrFeatureNotAvailable);
  }
  auto vb = bucketUtils->KeyToVbucket(o.Key.view());
  if (!vb.ok()) {
    handler->Finish();
    return vb.error();
  }
  if (o.Key.size() > 0xFFFF) {
    handler->Finish();
    return Twin(ErrInvalidArgument);
  }
  std::string value(4 + o.Key.size(), '\0');
  auto* p = reinterpret_cast<uint8_t*>(value.data());
  memd::StoreBE16(p, vb.value());
  memd::StoreBE16(p + 2, static_cast<uint16_t>(o.Key.size()));
  value.replace(4, o.Key.size(), o.Key.view());
  auto req = std::make_shared<MemdQRequest>();
  req->Packet.Command = memd::CmdObserve;
  req->Packet.Vbucket = vb.value();
  req->Packet.Value = memd::Bytes(value);
  req->Packet.CollectionID = o.CollectionID;
  req->CollectionName = o.CollectionName;
  req->ScopeName = o.ScopeName;
  req->ReplicaIdx = o.ReplicaIdx;
  return SendObserve<ObserveResult>(*cidMgr, defaultRetryStrategy, std::move(handler),
                                    std::move(req), "Observe", o.User, o.RetryStrategy, o.Deadline,
                                    std::move(cb), [](const memd::Bytes& v, ObserveResult& r) {
                                      if (v.size() < 4) return false;
                                      const size_t key_len = memd::LoadBE16(v.data() + 2);
                                      if (v.size() != key_len + 13) return false;
                                      r.KeyState = v.data()[4 + key_len];
                                      r.Cas = memd::LoadBE64(v.data() + 5 + key_len);
                                      return true;
                                    });
}

base::Result<std::shared_ptr<PendingOp>> ObserveComponent::ObserveVb(const ObserveVbOptions& o,
                                                                     ObserveVbCallback cb) {
  auto handler = tracer->StartTelemeteryHandler("kv", "ObserveVb", o.TraceContext);
  if (bucketUtils->GetBucketType() != BktTypeVbucket) {
    handler->Finish();
    return Twin(ErrFeatureNotAvailable);
  }
  uint8_t uuid[8];
  memd::StoreBE64(uuid, o.VbUUID);
  auto req = std::make_shared<MemdQRequest>();
  req->Packet.Command = memd::CmdObserveSeqNo;
  req->Packet.Vbucket = o.VbID;
  req->Packet.Value = memd::Bytes::Copy(uuid, sizeof uuid);
  req->ReplicaIdx = o.ReplicaIdx;
  return SendObserve<ObserveVbResult>(
      *cidMgr, defaultRetryStrategy, std::move(handler), std::move(req), "ObserveVb", o.User,
      o.RetryStrategy, o.Deadline, std::move(cb), [](const memd::Bytes& v, ObserveVbResult& r) {
        if (v.empty()) return false;
        const uint8_t format = v.data()[0];
        if ((format != 0 || v.size() < 27) && (format != 1 || v.size() < 43)) return false;
        const uint8_t* b = v.data();
        r.VbID = memd::LoadBE16(b + 1);
        r.VbUUID = memd::LoadBE64(b + 3);
        r.PersistSeqNo = memd::LoadBE64(b + 11);
        r.CurrentSeqNo = memd::LoadBE64(b + 19);
        if (format == 1) {
          r.DidFailover = true;
          r.OldVbUUID = memd::LoadBE64(b + 27);
          r.LastSeqNo = memd::LoadBE64(b + 35);
        }
        return true;
      });
}

}  // namespace hdcore
