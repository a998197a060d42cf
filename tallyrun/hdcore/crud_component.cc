#include "hdcore/crud_component.h"

#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/kv_completion.h"
#include "hdcore/memd/wire.h"
#include "hdcore/memd_request_deadline.h"
#include "hdcore/subdoc_ops.h"

namespace hdcore {

// One routed command as the shared path builds it.
struct CrudComponent::Command {
  std::string op;  // telemetry and timeout name
  memd::CmdCode code = 0;
  const base::Error* timeout = &ErrAmbiguousTimeout;
  std::shared_ptr<OpTelemetryHandler> handler;
  uint8_t datatype = 0;
  uint64_t cas = 0;
  memd::Bytes key, extras, value;
  uint8_t durability_level = 0;
  std::chrono::nanoseconds durability_timeout{0};
  bool preserve_expiry = false;
  std::string user;
  uint32_t collection_id = 0;
  std::string collection_name, scope_name;
  std::shared_ptr<const RetryStrategy> retry;
  bool no_retry_strategy = false;  // not even the component's default
  std::chrono::steady_clock::time_point deadline{};
  int64_t replica_idx = 0;
  std::string server_group;
  uint16_t vbucket = 0;  // for requests without a key
  MemdCallback done;
};

namespace {

// Copies the fields every options record has into the command, and the
// key where there is one.
template <typename Options>
void TakeCommon(const Options& o, CrudComponent::Command& c) {
  if constexpr (requires { o.Key; }) c.key = o.Key;
  c.collection_name = o.CollectionName;
  c.scope_name = o.ScopeName;
  c.collection_id = o.CollectionID;
  c.retry = o.RetryStrategy;
  c.deadline = o.Deadline;
  c.user = o.User;
}

// The frames of a mutation: durability, and preserve expiry where the
// command has it.
template <typename Options>
void TakeDurability(const Options& o, CrudComponent::Command& c) {
  c.durability_level = o.DurabilityLevel;
  c.durability_timeout = o.DurabilityLevelTimeout;
  if constexpr (requires { o.PreserveExpiry; }) c.preserve_expiry = o.PreserveExpiry;
}

memd::Bytes BE32(uint32_t v) {
  uint8_t b[4];
  memd::StoreBE32(b, v);
  return memd::Bytes::Copy(b, sizeof b);
}

// Store extras: flags, expiry.
memd::Bytes StoreExtras(uint32_t flags, uint32_t expiry) {
  uint8_t b[8];
  memd::StoreBE32(b, flags);
  memd::StoreBE32(b + 4, expiry);
  return memd::Bytes::Copy(b, sizeof b);
}

// Counter extras: delta, initial, expiry. Without an initial value the
// expiry slot carries all ones, which tells the server not to create.
memd::Bytes CounterExtras(uint64_t delta, uint64_t initial, uint32_t expiry) {
  uint8_t b[20];
  memd::StoreBE64(b, delta);
  const bool none = initial == kCounterNoInitial;
  memd::StoreBE64(b + 8, none ? 0 : initial);
  memd::StoreBE32(b + 16, none ? 0xFFFFFFFF : expiry);
  return memd::Bytes::Copy(b, sizeof b);
}

// Meta extras: flags, expiry, revno, cas, options, length of extra, extra.
memd::Bytes MetaExtras(const MetaOptions& o) {
  std::string b(30 + o.Extra.size(), '\0');
  auto* p = reinterpret_cast<uint8_t*>(b.data());
  memd::StoreBE32(p, o.Flags);
  memd::StoreBE32(p + 4, o.Expiry);
  memd::StoreBE64(p + 8, o.RevNo);
  memd::StoreBE64(p + 16, o.Cas);
  memd::StoreBE32(p + 24, o.Options);
  memd::StoreBE16(p + 28, static_cast<uint16_t>(o.Extra.size()));
  if (!o.Extra.empty()) b.replace(30, o.Extra.size(), o.Extra.view());
  return memd::Bytes(b);
}

MutationToken TokenOf(const memd::Packet& p, const MemdQRequest& req) {
  if (p.Extras.size() < 16) return {};
  return {req.Packet.Vbucket, memd::LoadBE64(p.Extras.data()), memd::LoadBE64(p.Extras.data() + 8)};
}

bool DecodeGet(const memd::Packet& p, const MemdQRequest&, GetResult& r) {
  if (p.Extras.size() != 4) return false;
  r.Flags = memd::LoadBE32(p.Extras.data());
  r.Value = p.Value;
  r.Datatype = p.Datatype;
  r.Cas = p.Cas;
  return true;
}

bool DecodeMutation(const memd::Packet& p, const MemdQRequest& req, MutationResult& r) {
  r.Cas = p.Cas;
  r.MutationToken = TokenOf(p, req);
  return true;
}

}  // namespace

CrudComponent::CrudComponent(std::shared_ptr<CollectionsComponent> cid_mgr,
                             std::shared_ptr<const RetryStrategy> default_retry_strategy,
                             TracerComponent* tracer,
                             std::shared_ptr<ErrMapComponent> err_map_manager,
                             BucketCapabilityVerifier* feature_verifier,
                             ClientProvider* client_provider, bool disable_decompression,
                             ConfigSnapshotProvider* config_snapshot_provider)
    : cidMgr(std::move(cid_mgr)),
      defaultRetryStrategy(std::move(default_retry_strategy)),
      tracer(tracer),
      errMapManager(std::move(err_map_manager)),
      featureVerifier(feature_verifier),
      clientProvider(client_provider),
      disableDecompression(disable_decompression),
      configSnapshotProvider(config_snapshot_provider) {}

std::shared_ptr<CrudComponent> newCRUDComponent(
    std::shared_ptr<CollectionsComponent> cid_mgr,
    std::shared_ptr<const RetryStrategy> default_retry_strategy, TracerComponent* tracer,
    std::shared_ptr<ErrMapComponent> err_map_manager, BucketCapabilityVerifier* feature_verifier,
    ClientProvider* client_provider, bool disable_decompression,
    ConfigSnapshotProvider* config_snapshot_provider) {
  return std::make_shared<CrudComponent>(
      std::move(cid_mgr), std::move(default_retry_strategy), tracer, std::move(err_map_manager),
      feature_verifier, client_provider, disable_decompression, config_snapshot_provider);
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::Send(Command& c) {
  auto req = std::make_shared<MemdQRequest>();
  memd::Packet& p = req->Packet;
  if (c.durability_level != 0) {
    if (featureVerifier != nullptr &&
        featureVerifier->HasBucketCapabilityStatus(BucketCapability::DurableWrites,
                                                   CapabilityStatus::Unsupported)) {
      c.handler->Finish();
      return Twin(ErrFeatureNotAvailable);
    }
    p.DurabilityLevel = memd::DurabilityLevelFrame{c.durability_level};
    // Without a timeout the server applies its own default.
    if (c.durability_timeout > std::chrono::nanoseconds(0)) {
      p.DurabilityTimeout = memd::DurabilityTimeoutFrame{c.durability_timeout};
    }
  }
  if (!c.user.empty()) p.UserImpersonation = memd::UserImpersonationFrame{memd::Bytes(c.user)};
  if (c.preserve_expiry) p.PreserveExpiry = memd::PreserveExpiryFrame{};
  p.Magic = memd::CmdMagicReq;
  p.Command = c.code;
  p.Datatype = c.datatype;
  p.Cas = c.cas;
  p.Extras = std::move(c.extras);
  p.Key = std::move(c.key);
  p.Value = std::move(c.value);
  p.CollectionID = c.collection_id;
  p.Vbucket = c.vbucket;
  req->CollectionName = c.collection_name;
  req->ScopeName = c.scope_name;
  if (!c.no_retry_strategy) req->RetryStrategy = c.retry ? c.retry : defaultRetryStrategy;
  req->RootTraceContext = c.handler->RootContext();
  req->ReplicaIdx = c.replica_idx;
  req->ServerGroup = c.server_group;
  req->Callback = std::move(c.done);

  auto op = cidMgr->Dispatch(req);
  if (!op.ok()) {
    c.handler->Finish();
    return op.error();
  }
  ArmRequestDeadline(req, c.deadline, c.op, *c.timeout);
  return op;
}

namespace {

CrudComponent::Command Start(TracerComponent* tracer, const std::string& op, memd::CmdCode code,
                             const base::Error& timeout, const RequestSpanContext& trace) {
  CrudComponent::Command c;
  c.op = op;
  c.code = code;
  c.timeout = &timeout;
  c.handler = tracer->StartTelemeteryHandler("kv", op, trace);
  return c;
}

}  // namespace

base::Result<std::shared_ptr<PendingOp>> CrudComponent::Get(const GetOptions& o, GetCallback cb) {
  Command c = Start(tracer, "Get", memd::CmdGet, ErrUnambiguousTimeout, o.TraceContext);
  TakeCommon(o, c);
  c.done = Completion<GetResult>(c.handler, std::move(cb), DecodeGet);
  return Send(c);
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::GetAndTouch(const GetAndTouchOptions& o,
                                                                    GetAndTouchCallback cb) {
  Command c = Start(tracer, "GetAndTouch", memd::CmdGAT, ErrAmbiguousTimeout, o.TraceContext);
  TakeCommon(o, c);
  c.extras = BE32(o.Expiry);
  c.done = Completion<GetAndTouchResult>(c.handler, std::move(cb), DecodeGet);
  return Send(c);
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::GetAndLock(const GetAndLockOptions& o,
                                                                   GetAndLockCallback cb) {
  Command c = Start(tracer, "GetAndLock", memd::CmdGetLocked, ErrAmbiguousTimeout, o.TraceContext);
  TakeCommon(o, c);
  c.extras = BE32(o.LockTime);
  c.done = Completion<GetAndLockResult>(c.handler, std::move(cb), DecodeGet);
  return Send(c);
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::GetOneReplica(const GetOneReplicaOptions& o,
                                                                      GetReplicaCallback cb) {
  Command c =
      Start(tracer, "GetOneReplica", memd::CmdGetReplica, ErrUnambiguousTimeout, o.TraceContext);
  if (o.ReplicaIdx <= 0) {
    c.handler->Finish();
    return Twin(ErrInvalidServerIndex);
  }
  TakeCommon(o, c);
  c.replica_idx = o.ReplicaIdx;
  c.server_group = o.ServerGroup;
  c.done = Completion<GetReplicaResult>(c.handler, std::move(cb), DecodeGet);
  return Send(c);
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::Touch(const TouchOptions& o,
                                                              TouchCallback cb) {
  Command c = Start(tracer, "Touch", memd::CmdTouch, ErrAmbiguousTimeout, o.TraceContext);
  TakeCommon(o, c);
  c.extras = BE32(o.Expiry);
  c.done = Completion<TouchResult>(c.handler, std::move(cb), DecodeMutation);
  return Send(c);
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::Unlock(const UnlockOptions& o,
                                                               UnlockCallback cb) {
  Command c = Start(tracer, "Unlock", memd::CmdUnlockKey, ErrAmbiguousTimeout, o.TraceContext);
  TakeCommon(o, c);
  c.cas = o.Cas;
  c.done = Completion<UnlockResult>(c.handler, std::move(cb), DecodeMutation);
  return Send(c);
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::GetRandom(const GetRandomOptions& o,
                                                                  GetRandomCallback cb) {
  Command c = Start(tracer, "GetRandom", memd::CmdGetRandom, ErrUnambiguousTimeout, o.TraceContext);
  TakeCommon(o, c);
  c.done = Completion<GetRandomResult>(
      c.handler, std::move(cb), [](const memd::Packet& p, const MemdQRequest&, GetRandomResult& r) {
        if (p.Extras.size() != 4) return false;
        r.Flags = memd::LoadBE32(p.Extras.data());
        r.Key = p.Key;
        r.Value = p.Value;
        r.Datatype = p.Datatype;
        r.Cas = p.Cas;
        return true;
      });
  return Send(c);
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::GetMeta(const GetMetaOptions& o,
                                                                GetMetaCallback cb) {
  Command c = Start(tracer, "GetMeta", memd::CmdGetMeta, ErrUnambiguousTimeout, o.TraceContext);
  TakeCommon(o, c);
  c.extras = memd::Bytes(std::string(1, '\x02'));  // ask for the datatype too
  c.done = Completion<GetMetaResult>(
      c.handler, std::move(cb), [](const memd::Packet& p, const MemdQRequest&, GetMetaResult& r) {
        if (p.Extras.size() != 21) return false;
        const uint8_t* e = p.Extras.data();
        r.Deleted = memd::LoadBE32(e);
        r.Flags = memd::LoadBE32(e + 4);
        r.Expiry = memd::LoadBE32(e + 8);
        r.SeqNo = memd::LoadBE64(e + 12);
        r.Datatype = e[20];
        r.Value = p.Value;
        r.Cas = p.Cas;
        return true;
      });
  return Send(c);
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::Delete(const DeleteOptions& o,
                                                               DeleteCallback cb) {
  Command c = Start(tracer, "Delete", memd::CmdDelete, ErrAmbiguousTimeout, o.TraceContext);
  TakeCommon(o, c);
  c.cas = o.Cas;
  TakeDurability(o, c);
  c.done = Completion<DeleteResult>(c.handler, std::move(cb), DecodeMutation);
  return Send(c);
}

namespace {

// Set and Add share the body of Replace, with no CAS (and Add without
// preserve expiry).
template <typename Options>
ReplaceOptions AsReplace(const Options& o) {
  ReplaceOptions r;
  r.Key = o.Key;
  r.CollectionName = o.CollectionName;
  r.ScopeName = o.ScopeName;
  r.RetryStrategy = o.RetryStrategy;
  r.Value = o.Value;
  r.Flags = o.Flags;
  r.Datatype = o.Datatype;
  r.Expiry = o.Expiry;
  r.DurabilityLevel = o.DurabilityLevel;
  r.DurabilityLevelTimeout = o.DurabilityLevelTimeout;
  r.CollectionID = o.CollectionID;
  r.Deadline = o.Deadline;
  if constexpr (requires { o.PreserveExpiry; }) r.PreserveExpiry = o.PreserveExpiry;
  r.User = o.User;
  r.TraceContext = o.TraceContext;
  return r;
}

}  // namespace

base::Result<std::shared_ptr<PendingOp>> CrudComponent::Set(const SetOptions& o, StoreCallback cb) {
  return store("Set", memd::CmdSet, std::move(cb), AsReplace(o));
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::Add(const AddOptions& o, StoreCallback cb) {
  return store("Add", memd::CmdAdd, std::move(cb), AsReplace(o));
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::Replace(const ReplaceOptions& o,
                                                                StoreCallback cb) {
  if (o.PreserveExpiry && o.Expiry != 0) {
    return WrapError(ErrInvalidArgument,
                     "cannot use preserve expiry and an expiry > 0 for replace");
  }
  return store("Replace", memd::CmdReplace, std::move(cb), o);
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::store(const std::string& op,
                                                              memd::CmdCode cmd, StoreCallback cb,
                                                              const ReplaceOptions& o) {
  Command c = Start(tracer, op, cmd, ErrAmbiguousTimeout, o.TraceContext);
  TakeCommon(o, c);
  c.value = o.Value;
  c.datatype = o.Datatype;
  c.cas = o.Cas;
  c.extras = StoreExtras(o.Flags, o.Expiry);
  TakeDurability(o, c);
  c.done = Completion<StoreResult>(c.handler, std::move(cb), DecodeMutation);
  return Send(c);
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::Append(const AdjoinOptions& o,
                                                               AdjoinCallback cb) {
  return adjoin("Append", memd::CmdAppend, std::move(cb), o);
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::Prepend(const AdjoinOptions& o,
                                                                AdjoinCallback cb) {
  return adjoin("Prepend", memd::CmdPrepend, std::move(cb), o);
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::adjoin(const std::string& op,
                                                               memd::CmdCode cmd, AdjoinCallback cb,
                                                               const AdjoinOptions& o) {
  Command c = Start(tracer, op, cmd, ErrAmbiguousTimeout, o.TraceContext);
  TakeCommon(o, c);
  c.value = o.Value;
  c.cas = o.Cas;
  TakeDurability(o, c);
  c.done = Completion<AdjoinResult>(c.handler, std::move(cb), DecodeMutation);
  return Send(c);
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::Increment(const CounterOptions& o,
                                                                  CounterCallback cb) {
  return counter("Increment", memd::CmdIncrement, std::move(cb), o);
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::Decrement(const CounterOptions& o,
                                                                  CounterCallback cb) {
  return counter("Decrement", memd::CmdDecrement, std::move(cb), o);
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::counter(const std::string& op,
                                                                memd::CmdCode cmd,
                                                                CounterCallback cb,
                                                                const CounterOptions& o) {
  Command c = Start(tracer, op, cmd, ErrAmbiguousTimeout, o.TraceContext);
  if (o.Initial == kCounterNoInitial && o.Expiry != 0) {
    c.handler->Finish();
    return Twin(ErrInvalidArgument);
  }
  TakeCommon(o, c);
  c.cas = o.Cas;
  c.extras = CounterExtras(o.Delta, o.Initial, o.Expiry);
  TakeDurability(o, c);
  c.done = Completion<CounterResult>(
      c.handler, std::move(cb),
      [](const memd::Packet& p, const MemdQRequest& req, CounterResult& r) {
        if (p.Value.size() != 8) return false;
        r.Value = memd::LoadBE64(p.Value.data());
        r.Cas = p.Cas;
        r.MutationToken = TokenOf(p, req);
        return true;
      });
  return Send(c);
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::SetMeta(const SetMetaOptions& o,
                                                                SetMetaCallback cb) {
  return meta("SetMeta", memd::CmdSetMeta, std::move(cb), o);
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::DeleteMeta(const DeleteMetaOptions& o,
                                                                   DeleteMetaCallback cb) {
  return meta("DeleteMeta", memd::CmdDelMeta, std::move(cb), o);
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::meta(const std::string& op,
                                                             memd::CmdCode cmd,
                                                             KvCallback<MutationResult> cb,
                                                             const MetaOptions& o) {
  Command c = Start(tracer, op, cmd, ErrAmbiguousTimeout, o.TraceContext);
  TakeCommon(o, c);
  c.value = o.Value;
  c.datatype = o.Datatype;
  c.extras = MetaExtras(o);
  c.done = Completion<MutationResult>(c.handler, std::move(cb), DecodeMutation);
  return Send(c);
}

bool CrudComponent::Unsupported(BucketCapability cap) const {
  return featureVerifier != nullptr &&
         featureVerifier->HasBucketCapabilityStatus(cap, CapabilityStatus::Unsupported);
}

base::Error CrudComponent::makeSubDocError(size_t pos, uint16_t status, const MemdQRequest& req,
                                           const memd::Packet* resp) const {
  base::Error err = KvStatusError(status);
  if (!err) err = base::Make<UnknownKvStatusCodeError>(status);
  const KvRequestInfo info = RequestInfo(req);
  err = TranslateMemdError(err, &info);
  if (errMapManager) {
    // The path's own status, not the reply's overall one.
    memd::Packet spec_reply;
    if (resp != nullptr) spec_reply = *resp;
    spec_reply.Status = status;
    err = errMapManager->EnhanceKvError(err, &spec_reply, &info);
  }
  SubDocumentError sub;
  sub.InnerError = std::move(err);
  sub.Index = static_cast<int>(pos);
  return base::Make<SubDocumentError>(std::move(sub));
}

std::vector<SubDocResult> CrudComponent::subDocResults(const std::vector<SubdocReplyEntry>& entries,
                                                       const std::vector<size_t>& indexes,
                                                       const MemdQRequest& req,
                                                       const memd::Packet* resp) const {
  std::vector<SubDocResult> out(indexes.size());
  for (const auto& e : entries) {
    SubDocResult& r = out[indexes[e.pos]];
    if (e.status != memd::StatusSuccess) r.Err = makeSubDocError(e.pos, e.status, req, resp);
    r.Value = e.value;
  }
  return out;
}

namespace {

// The status of a failed sub-document reply when it still carries a body
// worth decoding: one of `carrying`, else 0.
uint16_t CarryingStatus(const MemdQResponse* resp, const base::Error& err,
                        std::initializer_list<uint16_t> carrying) {
  if (resp == nullptr || resp->Packet == nullptr || base::As<KeyValueError>(err) == nullptr) {
    return 0;
  }
  for (uint16_t s : carrying) {
    if (resp->Packet->Status == s) return s;
  }
  return 0;
}

}  // namespace

base::Result<std::shared_ptr<PendingOp>> CrudComponent::LookupIn(const LookupInOptions& o,
                                                                 LookupInCallback cb) {
  // Refused as MutateIn refuses it: an empty lookup frame has nothing to ask.
  if (o.Ops.empty()) return WrapError(Twin(ErrInvalidArgument), "at least one op must be present");
  Command c =
      Start(tracer, "LookupIn", memd::CmdSubDocMultiLookup, ErrUnambiguousTimeout, o.TraceContext);
  SubdocOpList list = OrderSubdocOps(o.Ops);
  auto body = EncodeLookupSpecs(list);
  if (!body.ok()) {
    c.handler->Finish();
    return body.error();
  }
  if (o.Flags != 0) {
    if ((o.Flags & kSubdocDocFlagReplicaRead) != 0 && Unsupported(BucketCapability::ReplicaRead)) {
      c.handler->Finish();
      return Twin(ErrFeatureNotAvailable);
    }
    c.extras = memd::Bytes::Copy(&o.Flags, 1);
  }
  TakeCommon(o, c);
  c.value = std::move(body).value();
  c.replica_idx = o.ReplicaIdx;
  c.server_group = o.ServerGroup;
  auto self = shared_from_this();
  c.done = [self, handler = c.handler, cb = std::move(cb), indexes = std::move(list.indexes)](
               const MemdQResponse* resp, MemdQRequest* req, const base::Error& err) {
    const uint16_t status =
        err ? CarryingStatus(resp, err,
                             {memd::StatusSubDocMultiPathFailureDeleted,
                              memd::StatusSubDocSuccessDeleted, memd::StatusSubDocBadMulti})
            : 0;
    if (err && status == 0) {
      handler->Finish();
      cb(nullptr, err);
      return;
    }
    if (resp == nullptr || resp->Packet == nullptr) {
      handler->Finish();
      cb(nullptr, Twin(ErrServerResponseParse));
      return;
    }
    auto entries = DecodeLookupReply(resp->Packet->Value, indexes.size());
    if (!entries.ok()) {
      handler->Finish();
      cb(nullptr, entries.error());
      return;
    }
    LookupInResult res;
    res.Ops = self->subDocResults(entries.value(), indexes, *req, resp->Packet);
    res.Cas = resp->Packet->Cas;
    res.Internal.IsDeleted = status == memd::StatusSubDocSuccessDeleted ||
                             status == memd::StatusSubDocMultiPathFailureDeleted;
    if (auto units = req->ResourceUnits()) res.Internal.ResourceUnits = *units;
    handler->Finish();
    cb(&res, base::Error());
  };
  return Send(c);
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::MutateIn(const MutateInOptions& o,
                                                                 MutateInCallback cb) {
  if (o.Ops.empty()) return WrapError(Twin(ErrInvalidArgument), "at least one op must be present");
  Command c =
      Start(tracer, "MutateIn", memd::CmdSubDocMultiMutation, ErrAmbiguousTimeout, o.TraceContext);
  auto refuse = [&c](base::Error err) -> base::Result<std::shared_ptr<PendingOp>> {
    c.handler->Finish();
    return err;
  };
  if (o.PreserveExpiry && o.Expiry != 0 && o.Flags == 0) {
    return refuse(WrapError(Twin(ErrInvalidArgument),
                            "cannot use preserve expiry with expiry and no doc flags"));
  }
  if (((o.Flags & kSubdocDocFlagCreateAsDeleted) != 0 &&
       Unsupported(BucketCapability::TombstonedUserXattrs)) ||
      ((o.Flags & kSubdocDocFlagReviveDocument) != 0 &&
       Unsupported(BucketCapability::ReviveDocument))) {
    return refuse(Twin(ErrFeatureNotAvailable));
  }
  SubdocOpList list = OrderSubdocOps(o.Ops);
  auto body = EncodeMutationSpecs(list, [this](BucketCapability cap) { return Unsupported(cap); });
  if (!body.ok()) return refuse(body.error());
  TakeCommon(o, c);
  TakeDurability(o, c);
  c.cas = o.Cas;
  c.extras = MutateInExtras(o.Expiry, o.userFlags, o.Flags);
  c.value = std::move(body).value();
  auto self = shared_from_this();
  const bool insert = (o.Flags & kSubdocDocFlagAddDoc) != 0;
  c.done = [self, handler = c.handler, cb = std::move(cb), indexes = std::move(list.indexes),
            insert](const MemdQResponse* resp, MemdQRequest* req, const base::Error& err) {
    auto fail = [&](base::Error e) {
      handler->Finish();
      cb(nullptr, e);
    };
    uint16_t status = 0;
    if (err) {
      if (insert && CarryingStatus(resp, err, {memd::StatusNotStored}) != 0) {
        const KvRequestInfo info = RequestInfo(*req);
        base::Error exists = Twin(ErrDocumentExists);
        if (self->errMapManager) {
          exists = self->errMapManager->EnhanceKvError(exists, resp->Packet, &info);
        }
        return fail(exists);
      }
      status =
          CarryingStatus(resp, err, {memd::StatusSubDocSuccessDeleted, memd::StatusSubDocBadMulti});
      if (status == 0) return fail(err);
    }
    if (resp == nullptr || resp->Packet == nullptr) return fail(Twin(ErrServerResponseParse));
    const memd::Bytes& value = resp->Packet->Value;
    if (status == memd::StatusSubDocBadMulti) {
      if (value.size() != 3) return fail(Twin(ErrServerResponseParse));
      return fail(self->makeSubDocError(value.data()[0], memd::LoadBE16(value.data() + 1), *req,
                                        resp->Packet));
    }
    auto entries = DecodeMutationReply(value, indexes.size());
    if (!entries.ok()) return fail(entries.error());
    MutateInResult res;
    res.Ops = self->subDocResults(entries.value(), indexes, *req, resp->Packet);
    res.Cas = resp->Packet->Cas;
    res.MutationToken = TokenOf(*resp->Packet, *req);
    if (auto units = req->ResourceUnits()) res.Internal.ResourceUnits = *units;
    handler->Finish();
    cb(&res, base::Error());
  };
  return Send(c);
}

base::Result<std::shared_ptr<PendingOp>> CrudComponent::RangeScanCreate(
    uint16_t vb_id, const RangeScanCreateOptions& o, RangeScanCreateCallback cb) {
  if (Unsupported(BucketCapability::RangeScan)) return Twin(ErrFeatureNotAvailable);
  Command c = Start(tracer, "RangeScanCreate", memd::CmdRangeScanCreate, ErrUnambiguousTimeout,
                    o.TraceContext);
  auto body = toRequest(o, std::chrono::steady_clock::now());
  if (!body.ok()) {
    c.handler->Finish();
    return body.error();
  }
  c.datatype = 0x01;  // JSON
  c.value = memd::Bytes(body.value().Json());
  c.vbucket = vb_id;
  // The id travels in the body; names to resolve are written there too.
  c.collection_name = o.CollectionName;
  c.scope_name = o.ScopeName;
  c.deadline = o.Deadline;
  c.user = o.User;
  // Only the reasons that are always retried are retried for a scan.
  c.no_retry_strategy = true;
  auto self = shared_from_this();
  c.done = [self, handler = c.handler, cb = std::move(cb), keys_only = o.KeysOnly, vb_id](
               const MemdQResponse* resp, MemdQRequest*, const base::Error& err) {
    handler->Finish();
    if (err) return cb(nullptr, err);
    if (resp == nullptr || resp->Packet == nullptr)
      return cb(nullptr, Twin(ErrServerResponseParse));
    cb(newRangeScanCreateResult(resp->Packet->Value, keys_only, vb_id,
                                std::string(resp->sourceConnID), self),
       base::Error());
  };
  return Send(c);
}

uint32_t EncodeCommonFlags(int value_kind, int /*compression_kind*/) {
  switch (value_kind) {
    case 1:
      return 0x02000000;
    case 2:
      return 0x03000000;
    case 3:
      return 0x04000000;
    default:
      return 0;
  }
}

}  // namespace hdcore
