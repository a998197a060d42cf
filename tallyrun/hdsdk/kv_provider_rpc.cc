#include "hdsdk/kv_provider_rpc.h"

#include <google/protobuf/util/time_util.h>

#include "hdcorerpc/call.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/kv_op_manager.h"
#include "hdsdk/kv_op_manager_rpc.h"
#include "hdsdk/kv_rpc_common.h"
#include "hdsdk/ps_unary_call.h"
#include "hdsdk/ps_wrappers.h"
#include "hdsdk/rpc_error_mapping.h"
#include "hdsdk/subdoc_encoding.h"
#include "hdsdk/tracer_adapters.h"

namespace hdsdk {

namespace kvrpc {

base::Result<std::shared_ptr<hdcorerpc::GrpcRoutingClient>> GrpcClient(
    const std::shared_ptr<hdcorerpc::RoutingClient>& client) {
  auto grpc_client = std::dynamic_pointer_cast<hdcorerpc::GrpcRoutingClient>(client);
  if (!grpc_client) return ErrFeatureNotAvailable;
  return grpc_client;
}

}  // namespace kvrpc

namespace {

using namespace kvrpc;
using KvStub = kv::KvService::StubInterface;

// Ends the operation's span on every way out.
struct FinishOnExit {
  KvOpManagerRpc& m;
  ~FinishOnExit() { m.Finish(); }
};

std::optional<ExpiryTime> ExpiryOf(const google::protobuf::Timestamp* ts) {
  if (ts == nullptr) return std::nullopt;
  const int64_t ns = google::protobuf::util::TimeUtil::TimestampToNanoseconds(*ts);
  return ExpiryTime(std::chrono::duration_cast<ExpiryTime::duration>(std::chrono::nanoseconds(ns)));
}

template <typename Resp>
base::Result<GetResult> ToGetResult(const Resp& resp, const KvOpManagerRpc& m) {
  auto content = ContentOf(resp, m.Compressor());
  if (!content.ok()) return content.error();
  return GetResult(resp.cas(), m.Transcoder(), resp.content_flags(), std::move(*content),
                   ExpiryOf(resp.has_expiry() ? &resp.expiry() : nullptr));
}

template <typename Resp>
MutationResult ToMutationResult(const Resp& resp) {
  return MutationResult(resp.cas(), TokenOf(resp));
}

template <typename Req>
void SetContent(Req& req, const KvOpManagerRpc& m) {
  auto [bytes, compressed] = m.Value();
  if (compressed) {
    req.set_content_compressed(std::move(bytes));
  } else {
    req.set_content_uncompressed(std::move(bytes));
  }
  req.set_content_flags(m.ValueFlags());
}

template <typename Req>
void SetDurability(Req& req, const KvOpManagerRpc& m) {
  if (auto level = m.DurabilityLevel())
    req.set_durability_level(static_cast<kv::DurabilityLevel>(*level));
}

template <typename Req>
void SetCompression(Req& req, const KvOpManagerRpc& m) {
  if (m.CompressionEnabled()) req.set_compression(kv::COMPRESSION_ENABLED_OPTIONAL);
}

// A stream of the copies of one document; read by one task.
class RpcReplicasResult final : public ReplicasStream {
 public:
  RpcReplicasResult(std::shared_ptr<hdcorerpc::ServerStream<kv::GetAllReplicasResponse>> stream,
                    base::CancelFunc cancel, std::shared_ptr<const Transcoder> transcoder)
      : stream_(std::move(stream)),
        cancel_(std::move(cancel)),
        transcoder_(std::move(transcoder)) {}
  ~RpcReplicasResult() override { (void)Close(); }

  std::optional<GetReplicaResult> Next() override {
    if (!stream_) return std::nullopt;
    auto msg = stream_->Recv();
    if (!msg.ok()) {
      const auto* status = base::As<hdcorerpc::StatusError>(msg.error());
      if (status == nullptr || status->Code != static_cast<int>(hdcorerpc::StatusCode::kOk)) {
        err_ = msg.error();
      }
      finish();
      return std::nullopt;
    }
    return GetReplicaResult(
        GetResult(msg->cas(), transcoder_, msg->content_flags(), msg->content()),
        msg->is_replica());
  }

  base::Error Close() override {
    if (err_) return err_;
    finish();
    return base::Error();
  }

 private:
  // A server stream closes its sending side with its request, so no later
  // close can fail and there is no close failure to log.
  void finish() {
    if (!stream_) return;
    cancel_();
    stream_.reset();
  }

  std::shared_ptr<hdcorerpc::ServerStream<kv::GetAllReplicasResponse>>
      stream_;  // null once finished
  base::CancelFunc cancel_;
  base::Error err_;
  std::shared_ptr<const Transcoder> transcoder_;
};

// The setters of a read: transcoder, retry strategy, timeout, context.
template <typename O>
void SetUpRead(KvOpManagerRpc& m, const std::string& id, const O& o) {
  m.SetDocumentID(id);
  m.SetTranscoder(o.Transcoder);
  m.SetRetryStrategy(o.RetryStrategy);
  m.SetTimeout(o.Timeout);
  m.SetContext(o.Context);
}

// The setters of a store: transcoder, retry strategy, value, durability,
// timeout, context.
void SetUpStore(KvOpManagerRpc& m, const std::string& id, const DocumentValue& value,
                const InsertOptions& o) {
  m.SetDocumentID(id);
  m.SetTranscoder(o.Transcoder);
  m.SetRetryStrategy(o.RetryStrategy);
  m.SetValue(value);
  m.SetDuraOptions(o.DurabilityLevel);
  m.SetTimeout(o.Timeout);
  m.SetContext(o.Context);
}

class KvProviderRpc final : public KvProvider {
 public:
  KvProviderRpc(std::shared_ptr<KvStub> client, std::shared_ptr<TracerWrapper> tracer)
      : client_(std::move(client)), tracer_(std::move(tracer)) {}

  base::Result<GetResult> Get(const Collection& c, const std::string& id,
                              const GetOptions& o) const override {
    KvOpManagerRpc m(c, "get", o.ParentSpan, tracer_);
    FinishOnExit finish{m};
    SetUpRead(m, id, o);
    m.SetIsIdempotent(true);
    if (base::Error err = m.CheckReadyForOp()) return err;
    kv::GetRequest req;
    SetKeyspace(req, c, id);
    for (const std::string& path : o.Project) req.add_project(path);
    SetCompression(req, m);
    auto resp = Call(m, req, &KvStub::Get);
    if (!resp.ok()) return resp.error();
    return ToGetResult(*resp, m);
  }

  base::Result<GetResult> GetAndTouch(const Collection& c, const std::string& id, Duration expiry,
                                      const GetAndTouchOptions& o) const override {
    KvOpManagerRpc m(c, "get_and_touch", o.ParentSpan, tracer_);
    FinishOnExit finish{m};
    SetUpRead(m, id, o);
    if (base::Error err = m.CheckReadyForOp()) return err;
    auto secs = durationToExpirySecs(expiry);
    if (!secs.ok()) return secs.error();
    kv::GetAndTouchRequest req;
    SetKeyspace(req, c, id);
    req.set_expiry_secs(*secs);
    SetCompression(req, m);
    auto resp = Call(m, req, &KvStub::GetAndTouch);
    if (!resp.ok()) return resp.error();
    return ToGetResult(*resp, m);
  }

  base::Result<GetResult> GetAndLock(const Collection& c, const std::string& id, Duration lock_time,
                                     const GetAndLockOptions& o) const override {
    KvOpManagerRpc m(c, "get_and_lock", o.ParentSpan, tracer_);
    FinishOnExit finish{m};
    SetUpRead(m, id, o);
    if (base::Error err = m.CheckReadyForOp()) return err;
    auto secs = durationToExpirySecs(lock_time, "lock time");
    if (!secs.ok()) return secs.error();
    kv::GetAndLockRequest req;
    SetKeyspace(req, c, id);
    req.set_lock_time(*secs);
    SetCompression(req, m);
    auto resp = Call(m, req, &KvStub::GetAndLock);
    if (!resp.ok()) return resp.error();
    return ToGetResult(*resp, m);
  }

  base::Result<ExistsResult> Exists(const Collection& c, const std::string& id,
                                    const ExistsOptions& o) const override {
    KvOpManagerRpc m(c, "exists", o.ParentSpan, tracer_);
    FinishOnExit finish{m};
    m.SetDocumentID(id);
    m.SetTimeout(o.Timeout);
    m.SetRetryStrategy(o.RetryStrategy);
    m.SetContext(o.Context);
    m.SetIsIdempotent(true);
    if (base::Error err = m.CheckReadyForOp()) return err;
    kv::ExistsRequest req;
    SetKeyspace(req, c, id);
    auto resp = Call(m, req, &KvStub::Exists);
    if (!resp.ok()) return resp.error();
    return ExistsResult(resp->cas(), resp->result());
  }

  base::Result<MutationResult> Insert(const Collection& c, const std::string& id,
                                      const DocumentValue& value,
                                      const InsertOptions& o) const override {
    KvOpManagerRpc m(c, "insert", o.ParentSpan, tracer_);
    FinishOnExit finish{m};
    SetUpStore(m, id, value, o);
    if (base::Error err = m.CheckReadyForOp()) return err;
    auto secs = durationToExpirySecs(o.Expiry);
    if (!secs.ok()) return secs.error();
    kv::InsertRequest req;
    SetKeyspace(req, c, id);
    SetContent(req, m);
    if (*secs != 0) req.set_expiry_secs(*secs);
    SetDurability(req, m);
    auto resp = Call(m, req, &KvStub::Insert);
    if (!resp.ok()) return resp.error();
    return ToMutationResult(*resp);
  }

  base::Result<MutationResult> Upsert(const Collection& c, const std::string& id,
                                      const DocumentValue& value,
                                      const UpsertOptions& o) const override {
    KvOpManagerRpc m(c, "upsert", o.ParentSpan, tracer_);
    FinishOnExit finish{m};
    SetUpStore(m, id, value, o);
    if (base::Error err = m.CheckReadyForOp()) return err;
    auto secs = durationToExpirySecs(o.Expiry);
    if (!secs.ok()) return secs.error();
    kv::UpsertRequest req;
    SetKeyspace(req, c, id);
    SetContent(req, m);
    SetDurability(req, m);
    if (*secs != 0 || !o.PreserveExpiry) req.set_expiry_secs(*secs);
    if (o.PreserveExpiry) req.set_preserve_expiry_on_existing(true);
    auto resp = Call(m, req, &KvStub::Upsert);
    if (!resp.ok()) return resp.error();
    return ToMutationResult(*resp);
  }

  base::Result<MutationResult> Replace(const Collection& c, const std::string& id,
                                       const DocumentValue& value,
                                       const ReplaceOptions& o) const override {
    KvOpManagerRpc m(c, "replace", o.ParentSpan, tracer_);
    FinishOnExit finish{m};
    SetUpStore(m, id, value, o);
    if (base::Error err = m.CheckReadyForOp()) return err;
    kv::ReplaceRequest req;
    SetKeyspace(req, c, id);
    SetContent(req, m);
    SetDurability(req, m);
    if (o.Cas != 0) req.set_cas(o.Cas);
    if (!o.PreserveExpiry) {
      auto secs = durationToExpirySecs(o.Expiry);
      if (!secs.ok()) return secs.error();
      req.set_expiry_secs(*secs);
    }
    auto resp = Call(m, req, &KvStub::Replace);
    if (!resp.ok()) return resp.error();
    return ToMutationResult(*resp);
  }

  base::Result<MutationResult> Remove(const Collection& c, const std::string& id,
                                      const RemoveOptions& o) const override {
    KvOpManagerRpc m(c, "remove", o.ParentSpan, tracer_);
    FinishOnExit finish{m};
    m.SetDocumentID(id);
    m.SetDuraOptions(o.DurabilityLevel);
    m.SetRetryStrategy(o.RetryStrategy);
    m.SetTimeout(o.Timeout);
    m.SetContext(o.Context);
    if (base::Error err = m.CheckReadyForOp()) return err;
    kv::RemoveRequest req;
    SetKeyspace(req, c, id);
    if (o.Cas != 0) req.set_cas(o.Cas);
    SetDurability(req, m);
    auto resp = Call(m, req, &KvStub::Remove);
    if (!resp.ok()) return resp.error();
    return ToMutationResult(*resp);
  }

  base::Error Unlock(const Collection& c, const std::string& id, uint64_t cas,
                     const UnlockOptions& o) const override {
    KvOpManagerRpc m(c, "unlock", o.ParentSpan, tracer_);
    FinishOnExit finish{m};
    m.SetDocumentID(id);
    m.SetTimeout(o.Timeout);
    m.SetContext(o.Context);
    if (base::Error err = m.CheckReadyForOp()) return err;
    kv::UnlockRequest req;
    SetKeyspace(req, c, id);
    req.set_cas(cas);
    auto resp = Call(m, req, &KvStub::Unlock);
    return resp.ok() ? base::Error() : resp.error();
  }

  base::Result<MutationResult> Touch(const Collection& c, const std::string& id, Duration expiry,
                                     const TouchOptions& o) const override {
    KvOpManagerRpc m(c, "touch", o.ParentSpan, tracer_);
    FinishOnExit finish{m};
    m.SetDocumentID(id);
    m.SetRetryStrategy(o.RetryStrategy);
    m.SetTimeout(o.Timeout);
    m.SetContext(o.Context);
    if (base::Error err = m.CheckReadyForOp()) return err;
    auto secs = durationToExpirySecs(expiry);
    if (!secs.ok()) return secs.error();
    kv::TouchRequest req;
    SetKeyspace(req, c, id);
    req.set_expiry_secs(*secs);
    auto resp = Call(m, req, &KvStub::Touch);
    if (!resp.ok()) return resp.error();
    return ToMutationResult(*resp);
  }

  base::Result<MutationResult> Append(const Collection& c, const std::string& id,
                                      const std::string& bytes,
                                      const AppendOptions& o) const override {
    return Adjoin<kv::AppendRequest>(c, id, bytes, o, "append", &KvStub::Append);
  }

  base::Result<MutationResult> Prepend(const Collection& c, const std::string& id,
                                       const std::string& bytes,
                                       const PrependOptions& o) const override {
    return Adjoin<kv::PrependRequest>(c, id, bytes, o, "prepend", &KvStub::Prepend);
  }

  base::Result<CounterResult> Increment(const Collection& c, const std::string& id,
                                        const IncrementOptions& o) const override {
    if (o.Cas != 0) {
      return MakeInvalidArgumentsError("cas is not supported for the increment operation");
    }
    return Counter<kv::IncrementRequest>(c, id, o, "increment", &KvStub::Increment);
  }

  base::Result<CounterResult> Decrement(const Collection& c, const std::string& id,
                                        const DecrementOptions& o) const override {
    if (o.Cas != 0) {
      return MakeInvalidArgumentsError("cas is not supported for the decrement operation");
    }
    return Counter<kv::DecrementRequest>(c, id, o, "decrement", &KvStub::Decrement);
  }

  base::Result<LookupInResult> LookupIn(const Collection& c, const std::string& id,
                                        const std::vector<LookupInSpec>& specs,
                                        const LookupInOptions& o) const override;
  base::Result<MutateInResult> MutateIn(const Collection& c, const std::string& id,
                                        const std::vector<MutateInSpec>& specs,
                                        const MutateInOptions& o) const override;
  base::Result<GetAllReplicasResult> GetAllReplicas(const Collection& c, const std::string& id,
                                                    const GetAllReplicaOptions& o) const override;
  base::Result<GetReplicaResult> GetAnyReplica(const Collection& c, const std::string& id,
                                               const GetAnyReplicaOptions& o) const override;

  base::Result<LookupInAllReplicasResult> LookupInAllReplicas(
      const Collection&, const std::string&, const std::vector<LookupInSpec>&,
      const LookupInAllReplicaOptions&) const override {
    return ErrFeatureNotAvailable;
  }
  base::Result<LookupInReplicaResult> LookupInAnyReplica(
      const Collection&, const std::string&, const std::vector<LookupInSpec>&,
      const LookupInAnyReplicaOptions&) const override {
    return ErrFeatureNotAvailable;
  }
  base::Result<std::unique_ptr<ScanResult>> Scan(const Collection&, const ScanType*,
                                                 const ScanOptions&) const override {
    return ErrFeatureNotAvailable;
  }

  std::shared_ptr<RequestSpan> StartKvOpTrace(const Collection& c,
                                              const std::string& operation_name,
                                              const std::shared_ptr<RequestSpan>& parent,
                                              bool no_attributes) const override {
    return c.startKvOpTrace(operation_name, parent, *tracer_, no_attributes);
  }

 private:
  // One unary call through the retry frame.
  template <typename Req, typename Resp>
  base::Result<Resp> Call(KvOpManagerRpc& m, const Req& req,
                          grpc::Status (KvStub::*method)(grpc::ClientContext*, const Req&,
                                                         Resp*)) const {
    return PsUnaryCall(m, client_.get(), req, method);
  }

  template <typename Req, typename Resp>
  base::Result<MutationResult> Adjoin(const Collection& c, const std::string& id,
                                      const std::string& bytes, const AppendOptions& o,
                                      const char* name,
                                      grpc::Status (KvStub::*method)(grpc::ClientContext*,
                                                                     const Req&, Resp*)) const {
    KvOpManagerRpc m(c, name, o.ParentSpan, tracer_);
    FinishOnExit finish{m};
    m.SetDocumentID(id);
    m.SetDuraOptions(o.DurabilityLevel);
    m.SetRetryStrategy(o.RetryStrategy);
    m.SetTimeout(o.Timeout);
    m.SetContext(o.Context);
    if (base::Error err = m.CheckReadyForOp()) return err;
    Req req;
    SetKeyspace(req, c, id);
    req.set_content(bytes);
    if (o.Cas != 0) req.set_cas(o.Cas);
    SetDurability(req, m);
    auto resp = Call(m, req, method);
    if (!resp.ok()) return resp.error();
    return ToMutationResult(*resp);
  }

  template <typename Req, typename Resp>
  base::Result<CounterResult> Counter(const Collection& c, const std::string& id,
                                      const IncrementOptions& o, const char* name,
                                      grpc::Status (KvStub::*method)(grpc::ClientContext*,
                                                                     const Req&, Resp*)) const {
    KvOpManagerRpc m(c, name, o.ParentSpan, tracer_);
    FinishOnExit finish{m};
    m.SetDocumentID(id);
    m.SetDuraOptions(o.DurabilityLevel);
    m.SetTimeout(o.Timeout);
    m.SetRetryStrategy(o.RetryStrategy);
    m.SetContext(o.Context);
    // Refused like every other operation's, rather than sent without its
    // durability.
    if (base::Error err = m.CheckReadyForOp()) return err;
    auto secs = durationToExpirySecs(o.Expiry);
    if (!secs.ok()) return secs.error();
    Req req;
    SetKeyspace(req, c, id);
    req.set_delta(o.Delta);
    if (*secs != 0) req.set_expiry_secs(*secs);
    req.set_initial(o.Initial);
    SetDurability(req, m);
    auto resp = Call(m, req, method);
    if (!resp.ok()) return resp.error();
    return CounterResult(ToMutationResult(*resp), static_cast<uint64_t>(resp->content()));
  }

  const std::shared_ptr<KvStub> client_;
  const std::shared_ptr<TracerWrapper> tracer_;
};

const std::map<uint8_t, kv::LookupInRequest::Spec::Operation>& LookupOps() {
  static const std::map<uint8_t, kv::LookupInRequest::Spec::Operation> table = {
      {kSubdocOpGet, kv::LookupInRequest::Spec::OPERATION_GET},
      {kSubdocOpExists, kv::LookupInRequest::Spec::OPERATION_EXISTS},
      {kSubdocOpGetCount, kv::LookupInRequest::Spec::OPERATION_COUNT},
  };
  return table;
}

const std::map<uint8_t, kv::MutateInRequest::Spec::Operation>& MutateOps() {
  using Op = kv::MutateInRequest::Spec;
  static const std::map<uint8_t, kv::MutateInRequest::Spec::Operation> table = {
      {kSubdocOpDictAdd, Op::OPERATION_INSERT},
      {kSubdocOpDictSet, Op::OPERATION_UPSERT},
      {kSubdocOpReplace, Op::OPERATION_REPLACE},
      {kSubdocOpDelete, Op::OPERATION_REMOVE},
      {kSubdocOpArrayPushLast, Op::OPERATION_ARRAY_APPEND},
      {kSubdocOpArrayPushFirst, Op::OPERATION_ARRAY_PREPEND},
      {kSubdocOpArrayInsert, Op::OPERATION_ARRAY_INSERT},
      {kSubdocOpArrayAddUnique, Op::OPERATION_ARRAY_ADD_UNIQUE},
      {kSubdocOpCounter, Op::OPERATION_COUNTER},
  };
  return table;
}

constexpr SubdocDocFlag kDocFlagAccessDeleted = 4;

base::Result<LookupInResult> KvProviderRpc::LookupIn(const Collection& c, const std::string& id,
                                                     const std::vector<LookupInSpec>& specs,
                                                     const LookupInOptions& o) const {
  KvOpManagerRpc m(c, "lookup_in", o.ParentSpan, tracer_);
  FinishOnExit finish{m};
  m.SetDocumentID(id);
  m.SetRetryStrategy(o.RetryStrategy);
  m.SetTimeout(o.Timeout);
  m.SetContext(o.Context);
  m.SetIsIdempotent(true);
  if (base::Error err = m.CheckReadyForOp()) return err;
  kv::LookupInRequest req;
  SetKeyspace(req, c, id);
  for (const LookupInSpec& spec : specs) {
    kv::LookupInRequest::Spec* out = req.add_specs();
    if (spec.op == kSubdocOpGet && spec.path.empty()) {
      if (spec.isXattr) return MakeInvalidArgumentsError("invalid xattr fetch with no path");
      out->set_operation(kv::LookupInRequest::Spec::OPERATION_GET);
      continue;
    }
    auto it = LookupOps().find(spec.op);
    if (it == LookupOps().end()) return MakeInvalidArgumentsError("unknown lookupin op");
    out->set_operation(it->second);
    out->set_path(spec.path);
    out->mutable_flags()->set_xattr(spec.isXattr);
  }
  req.mutable_flags()->set_access_deleted((o.Internal.DocFlags & kDocFlagAccessDeleted) != 0);
  auto resp = Call(m, req, &KvStub::LookupIn);
  if (!resp.ok()) return resp.error();
  std::vector<LookupInPartial> contents(specs.size());
  // Paired by position; surplus answers have no spec to belong to.
  for (size_t i = 0; i < specs.size() && i < static_cast<size_t>(resp->specs_size()); i++) {
    const kv::LookupInResponse::Spec& got = resp->specs(static_cast<int>(i));
    contents[i].op = specs[i].op;
    contents[i].data = got.content();
    if (got.has_status() && got.status().code() != 0) {
      hdcorerpc::StatusError status(
          got.status().code(), got.status().message(),
          hdcorerpc::DecodeStatusDetails(got.status().SerializeAsString()));
      contents[i].err = MapRpcErrorStatusToHdsdkError(status, true);
    }
  }
  return LookupInResult(resp->cas(), std::move(contents));
}

base::Result<MutateInResult> KvProviderRpc::MutateIn(const Collection& c, const std::string& id,
                                                     const std::vector<MutateInSpec>& specs,
                                                     const MutateInOptions& o) const {
  KvOpManagerRpc m(c, "mutate_in", o.ParentSpan, tracer_);
  FinishOnExit finish{m};
  m.SetDocumentID(id);
  m.SetRetryStrategy(o.RetryStrategy);
  m.SetTimeout(o.Timeout);
  m.SetDuraOptions(o.DurabilityLevel);
  m.SetContext(o.Context);
  if (base::Error err = m.CheckReadyForOp()) return err;
  kv::MutateInRequest req;
  switch (o.StoreSemantic) {
    case StoreSemanticsReplace:
      if (o.Expiry.count() > 0 && o.PreserveExpiry) {
        return MakeInvalidArgumentsError(
            "cannot use preserve expiry with expiry for replace store semantics");
      }
      req.set_store_semantic(kv::MutateInRequest::STORE_SEMANTIC_REPLACE);
      break;
    case StoreSemanticsUpsert:
      req.set_store_semantic(kv::MutateInRequest::STORE_SEMANTIC_UPSERT);
      break;
    case StoreSemanticsInsert:
      req.set_store_semantic(kv::MutateInRequest::STORE_SEMANTIC_INSERT);
      break;
    default:
      return MakeInvalidArgumentsError("invalid StoreSemantics value provided");
  }
  SetKeyspace(req, c, id);
  for (const MutateInSpec& spec : specs) {
    if (spec.path.empty() && spec.op == kSubdocOpDictAdd) {
      return MakeInvalidArgumentsError("cannot specify a blank path with InsertSpec");
    }
    if (spec.path.empty() && spec.op == kSubdocOpDictSet) {
      return MakeInvalidArgumentsError("cannot specify a blank path with UpsertSpec");
    }
    auto encoding = c.startKvOpTrace("request_encoding", m.TraceSpan(), *tracer_, true);
    auto encoded = internal::jsonMarshalMutateSpec(spec);
    encoding->End();
    if (!encoded.ok()) return encoded.error();
    if ((encoded->flags & internal::kSubdocFlagExpandMacros) != 0) {
      return WrapError(ErrFeatureNotAvailable,
                       "unsupported flag for  the halden2 protocol: macro expansion");
    }
    kv::MutateInRequest::Spec* out = req.add_specs();
    auto it = MutateOps().find(spec.op);
    out->set_operation(it == MutateOps().end() ? kv::MutateInRequest::Spec::OPERATION_INSERT
                                               : it->second);
    out->set_path(spec.path);
    out->set_content(std::move(encoded->bytes));
    out->mutable_flags()->set_create_path(spec.createPath);
    out->mutable_flags()->set_xattr(spec.isXattr);
  }
  SetDurability(req, m);
  if (o.Cas != 0) req.set_cas(o.Cas);
  if ((o.Internal.DocFlags & kDocFlagAccessDeleted) != 0) {
    req.mutable_flags()->set_access_deleted(true);
  }
  if (!o.PreserveExpiry) {
    auto secs = durationToExpirySecs(o.Expiry);
    if (!secs.ok()) return secs.error();
    req.set_expiry_secs(*secs);
  }
  auto resp = Call(m, req, &KvStub::MutateIn);
  if (!resp.ok()) {
    const auto* g = base::As<GenericError>(resp.error());
    if (g != nullptr && base::Is(g->InnerError, ErrCasMismatch)) {
      // A CAS mismatch reads as an existing document here, as over the core.
      GenericError exists = *g;
      exists.InnerError = ErrDocumentExists;
      return base::Make<GenericError>(std::move(exists));
    }
    return resp.error();
  }
  std::vector<std::string> contents;
  for (const auto& spec : resp->specs()) contents.push_back(spec.content());
  return MutateInResult(ToMutationResult(*resp), std::move(contents));
}

base::Result<GetAllReplicasResult> KvProviderRpc::GetAllReplicas(
    const Collection& c, const std::string& id, const GetAllReplicaOptions& o) const {
  KvOpManagerRpc m(c, "get_all_replicas", o.ParentSpan, tracer_);
  FinishOnExit finish{m};
  m.SetDocumentID(id);
  m.SetTimeout(o.Timeout);
  m.SetRetryStrategy(o.RetryStrategy);
  m.SetTranscoder(o.Transcoder);
  m.SetContext(o.Context);
  if (base::Error err = m.CheckReadyForOp()) return err;
  kv::GetAllReplicasRequest req;
  SetKeyspace(req, c, id);
  // The stream outlives this call: its context ends with the stream, at the
  // latest at the operation's deadline.
  auto [ctx, cancel] = base::WithTimeout(o.Context, m.Timeout());
  using Stream = hdcorerpc::ServerStream<kv::GetAllReplicasResponse>;
  KvStub* stub = client_.get();
  const PsCallFn<kv::GetAllReplicasRequest, std::shared_ptr<Stream>> call =
      [stub](const base::Context& call_ctx,
             const kv::GetAllReplicasRequest& r) -> base::Result<std::shared_ptr<Stream>> {
    if (base::Error ended = hdcorerpc::EndedError(call_ctx)) return ended;
    return std::make_shared<Stream>(
        call_ctx, [&](grpc::ClientContext* cc) { return stub->GetAllReplicas(cc, r); });
  };
  if (base::Error err = RefuseUnsendableText(req)) {
    cancel();
    return err;
  }
  auto stream = WrapPSOpCtx<kv::GetAllReplicasRequest, std::shared_ptr<Stream>>(ctx, m, req, call);
  if (!stream.ok()) {
    cancel();
    return stream.error();
  }
  return GetAllReplicasResult(
      std::make_shared<RpcReplicasResult>(std::move(*stream), cancel, m.Transcoder()));
}

base::Result<GetReplicaResult> KvProviderRpc::GetAnyReplica(const Collection& c,
                                                            const std::string& id,
                                                            const GetAnyReplicaOptions& o) const {
  KvOpManagerRpc m(c, "get_any_replica", o.ParentSpan, tracer_);
  FinishOnExit finish{m};
  GetAllReplicaOptions all = o;
  all.ParentSpan = m.TraceSpan();
  auto replicas = GetAllReplicas(c, id, all);
  if (!replicas.ok()) return MapRpcErrorToHdsdkError(replicas.error(), false);
  std::optional<GetReplicaResult> first = replicas->Next();
  // The rest of the stream is not wanted: close it now, not at its deadline.
  const base::Error ended = replicas->Close();
  if (!first) {
    // A copy that came but did not decode is not a missing document.
    if (base::Is(ended, ErrDecodingFailure)) return MapRpcErrorToHdsdkError(ended, true);
    return MapRpcErrorToHdsdkError(ErrDocumentUnretrievable, true);
  }
  return std::move(*first);
}

}  // namespace

base::Result<std::shared_ptr<KvProvider>> NewKvProviderRpc(
    const std::shared_ptr<hdcorerpc::RoutingClient>& client,
    std::shared_ptr<TracerWrapper> tracer) {
  auto grpc_client = GrpcClient(client);
  if (!grpc_client.ok()) return grpc_client.error();
  std::shared_ptr<KvStub> stub = (*grpc_client)->KvV1();
  return std::shared_ptr<KvProvider>(
      std::make_shared<KvProviderRpc>(std::move(stub), std::move(tracer)));
}

}  // namespace hdsdk
