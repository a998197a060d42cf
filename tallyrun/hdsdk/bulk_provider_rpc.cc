#include <algorithm>
#include <variant>

#include "hdcorerpc/call.h"
#include "hdsdk/bulk_ops.h"
#include "hdsdk/bulk_provider_core.h"
#include "hdsdk/cluster.h"
#include "hdsdk/errors.h"
#include "hdsdk/kv_op_manager.h"
#include "hdsdk/kv_provider_rpc.h"
#include "hdsdk/kv_rpc_common.h"
#include "hdsdk/meter.h"
#include "hdsdk/ps_unary_call.h"
#include "hdsdk/rpc_error_mapping.h"
#include "hdsdk/tracer_adapters.h"

// Collection::Do over the gateway: every record's call goes out at once as
// an asynchronous call on one completion queue, which the caller's thread
// drains, so a batch of any size needs no thread of its own.
namespace hdsdk {

using namespace kvrpc;

namespace {

// One call in flight; the completion queue's tag.
struct PendingCall {
  virtual ~PendingCall() = default;
  // Writes the record's outcome; runs on the collecting thread.
  virtual void Complete() = 0;
  BulkOp* op = nullptr;
};

template <typename Resp>
struct PendingCallOf final : PendingCall {
  // The connection's call tracker knows the call through it, for Close.
  grpc::ClientContext cc;
  std::optional<hdcorerpc::CallBinding> binding;
  hdcorerpc::CallReach reach;
  Resp resp;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> reader;
  std::function<void(base::Result<Resp>)> done;

  void Complete() override {
    binding.reset();
    if (status.ok()) {
      done(std::move(resp));
    } else {
      done(hdcorerpc::ToError(status, reach));
    }
  }
};

}  // namespace

class KvBulkProviderRpc final : public KvBulkProvider {
 public:
  KvBulkProviderRpc(std::shared_ptr<hdcorerpc::GrpcRoutingClient> client,
                    std::shared_ptr<TracerWrapper> tracer, MeterWrapper* meter)
      : client_(std::move(client)), tracer_(std::move(tracer)), meter_(meter) {}

  base::Error Do(const Collection& c, const std::vector<BulkOp*>& ops,
                 const BulkOpOptions& o) const override {
    Batch b{c, c.startKvOpTrace("bulk", o.ParentSpan, *tracer_, false)};
    const size_t present = std::count_if(ops.begin(), ops.end(), [](BulkOp* op) { return op; });
    const Duration timeout = o.Timeout.count() != 0
                                 ? o.Timeout
                                 : c.timeoutsConfig().KVTimeout * static_cast<int64_t>(present);
    auto [ctx, release] = base::WithTimeout(o.Context, timeout);
    b.ctx = ctx;
    b.transcoder = o.Transcoder ? o.Transcoder : c.transcoder();
    // Held for the whole batch, so its connections outlive every call.
    b.pool = client_->Pool();
    for (BulkOp* op : ops) {
      if (op != nullptr) dispatch(b, op);
    }
    // The calls end by themselves: each has the batch's deadline.
    size_t outstanding = b.calls;
    void* tag = nullptr;
    bool ok = false;
    while (outstanding > 0 && b.cq.Next(&tag, &ok)) {
      std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(tag));
      call->Complete();
      call->op->finish();
      --outstanding;
    }
    for (BulkOp* op : b.unsent) op->finish();
    b.cq.Shutdown();
    while (b.cq.Next(&tag, &ok)) {
    }
    release();
    b.span->End();
    return base::Error();
  }

 private:
  struct Batch {
    const Collection& c;
    std::shared_ptr<RequestSpan> span;
    base::Context ctx;
    std::shared_ptr<const Transcoder> transcoder;
    std::shared_ptr<hdcorerpc::RoutingConnPool> pool;  // null once the client is closed
    grpc::CompletionQueue cq;
    size_t calls = 0;
    std::vector<BulkOp*> unsent;  // completed without a call
  };

  // Opens the record's span and sets its finish hook.
  template <typename Rec>
  std::shared_ptr<RequestSpan> begin(Batch& b, Rec* rec, const char* name) const {
    auto span = b.c.startKvOpTrace(name, b.span, *tracer_, false);
    rec->finishFn = [span, meter = meter_, op_name = std::string(name),
                     start = std::chrono::steady_clock::now(), rec, ks = &b.c.keyspace()] {
      span->End();
      if (meter) meter->ValueRecord("kv", op_name, start, *ks, rec->Err);
    };
    return span;
  }

  // The record's value through the transcoder, inside "request_encoding";
  // none (the record failed) when it does not encode.
  template <typename Rec>
  std::optional<EncodedValue> encode(Batch& b, Rec* rec,
                                     const std::shared_ptr<RequestSpan>& span) const {
    auto encoded = std::visit(
        [&](const auto& v) {
          return EncodeInSpan(b.c, span, *tracer_, *b.transcoder, DocumentValue(v));
        },
        rec->Value);
    if (encoded.ok()) return std::move(*encoded);
    rec->Err = encoded.error();
    b.unsent.push_back(rec);
    return std::nullopt;
  }

  // Sends `req` with `prepare` on the next connection; `done` writes the
  // record.
  template <typename Req, typename Resp, typename Rec, typename Prepare>
  void send(Batch& b, Rec* rec, const Req& req, Prepare prepare, bool read_only,
            std::function<base::Result<typename decltype(Rec::Result)::value_type>(const Resp&)>
                result) const {
    if (!b.pool) {
      rec->Err = MapRpcErrorToHdsdkError(
          base::Make<hdcorerpc::StatusError>(static_cast<int>(hdcorerpc::StatusCode::kUnavailable),
                                             "routing client is closed"),
          read_only);
      b.unsent.push_back(rec);
      return;
    }
    if (base::Error err = RefuseUnsendableText(req)) {
      rec->Err = err;
      b.unsent.push_back(rec);
      return;
    }
    auto call = std::make_unique<PendingCallOf<Resp>>();
    call->op = rec;
    call->binding.emplace(b.ctx, &call->cc);
    call->done = [rec, read_only, result = std::move(result)](base::Result<Resp> resp) {
      if (!resp.ok()) {
        // A change that was never written cannot have happened: unambiguous.
        rec->Err =
            MapRpcErrorToHdsdkError(resp.error(), read_only || RpcCallNeverSent(resp.error()));
        return;
      }
      auto r = result(*resp);
      if (r.ok()) {
        rec->Result.emplace(std::move(*r));
      } else {
        rec->Err = r.error();
      }
    };
    kv::KvService::Stub& stub = b.pool->Conn().KvV1();
    {
      hdcorerpc::CallReachScope scope(&call->reach);
      call->reader = (stub.*prepare)(&call->cc, req, &b.cq);
    }
    call->reader->StartCall();
    PendingCallOf<Resp>* raw = call.release();
    raw->reader->Finish(&raw->resp, &raw->status, static_cast<PendingCall*>(raw));
    b.calls++;
  }

  template <typename Req>
  Req keyspaced(const Batch& b, const std::string& id) const {
    Req req;
    SetKeyspace(req, b.c, id);
    return req;
  }

  template <typename Resp>
  static std::function<base::Result<GetResult>(const Resp&)> getResult(const Batch& b) {
    return [transcoder = b.transcoder,
            compressor = &b.c.compressor()](const Resp& resp) -> base::Result<GetResult> {
      // Decoded as a single get decodes it, not handed out compressed.
      auto content = ContentOf(resp, *compressor);
      if (!content.ok()) return content.error();
      return GetResult(resp.cas(), transcoder, resp.content_flags(), std::move(*content));
    };
  }

  template <typename Resp>
  static std::function<base::Result<MutationResult>(const Resp&)> mutationResult() {
    return [](const Resp& resp) -> base::Result<MutationResult> {
      return MutationResult(resp.cas(), TokenOf(resp));
    };
  }

  template <typename Resp>
  static std::function<base::Result<CounterResult>(const Resp&)> counterResult() {
    return [](const Resp& resp) -> base::Result<CounterResult> {
      return CounterResult(MutationResult(resp.cas(), TokenOf(resp)),
                           static_cast<uint64_t>(resp.content()));
    };
  }

  // The record's expiry into `req`, always or only when there is one; false
  // when it cannot be carried: the record then fails unsent.
  template <typename Req, typename Rec>
  static bool fillExpiry(Batch& b, Req& req, Rec* rec, bool always) {
    base::Result<uint32_t> secs = durationToExpirySecs(rec->Expiry);
    if (!secs.ok()) {
      rec->Err = secs.error();
      b.unsent.push_back(rec);
      return false;
    }
    if (always || *secs != 0) req.set_expiry_secs(*secs);
    return true;
  }

  template <typename Req, typename Rec>
  static bool fillValue(Batch& b, Req& req, const EncodedValue& v, Rec* rec) {
    req.set_content_uncompressed(v.bytes);
    req.set_content_flags(v.flags);
    return fillExpiry(b, req, rec, false);
  }

  template <typename Req, typename Rec>
  static bool fillCounter(Batch& b, Req& req, Rec* rec) {
    req.set_delta(static_cast<uint64_t>(rec->Delta));
    req.set_initial(rec->Initial);
    return fillExpiry(b, req, rec, false);
  }

  void dispatch(Batch& b, BulkOp* op) const {
    using S = kv::KvService::Stub;
    if (auto* r = dynamic_cast<GetOp*>(op)) {
      begin(b, r, "get");
      send(b, r, keyspaced<kv::GetRequest>(b, r->ID), &S::PrepareAsyncGet, true,
           getResult<kv::GetResponse>(b));
    } else if (auto* r = dynamic_cast<GetAndTouchOp*>(op)) {
      begin(b, r, "get_and_touch");
      auto req = keyspaced<kv::GetAndTouchRequest>(b, r->ID);
      if (!fillExpiry(b, req, r, true)) return;
      send(b, r, req, &S::PrepareAsyncGetAndTouch, false, getResult<kv::GetAndTouchResponse>(b));
    } else if (auto* r = dynamic_cast<TouchOp*>(op)) {
      begin(b, r, "touch");
      auto req = keyspaced<kv::TouchRequest>(b, r->ID);
      if (!fillExpiry(b, req, r, true)) return;
      send(b, r, req, &S::PrepareAsyncTouch, false, mutationResult<kv::TouchResponse>());
    } else if (auto* r = dynamic_cast<RemoveOp*>(op)) {
      begin(b, r, "remove");
      auto req = keyspaced<kv::RemoveRequest>(b, r->ID);
      if (r->Cas != 0) req.set_cas(r->Cas);
      send(b, r, req, &S::PrepareAsyncRemove, false, mutationResult<kv::RemoveResponse>());
    } else if (auto* r = dynamic_cast<UpsertOp*>(op)) {
      auto span = begin(b, r, "upsert");
      auto v = encode(b, r, span);
      if (!v) return;
      auto req = keyspaced<kv::UpsertRequest>(b, r->ID);
      if (!fillValue(b, req, *v, r)) return;
      send(b, r, req, &S::PrepareAsyncUpsert, false, mutationResult<kv::UpsertResponse>());
    } else if (auto* r = dynamic_cast<InsertOp*>(op)) {
      auto span = begin(b, r, "insert");
      auto v = encode(b, r, span);
      if (!v) return;
      auto req = keyspaced<kv::InsertRequest>(b, r->ID);
      if (!fillValue(b, req, *v, r)) return;
      send(b, r, req, &S::PrepareAsyncInsert, false, mutationResult<kv::InsertResponse>());
    } else if (auto* r = dynamic_cast<ReplaceOp*>(op)) {
      auto span = begin(b, r, "replace");
      auto v = encode(b, r, span);
      if (!v) return;
      auto req = keyspaced<kv::ReplaceRequest>(b, r->ID);
      if (!fillValue(b, req, *v, r)) return;
      if (r->Cas != 0) req.set_cas(r->Cas);
      send(b, r, req, &S::PrepareAsyncReplace, false, mutationResult<kv::ReplaceResponse>());
    } else if (auto* r = dynamic_cast<AppendOp*>(op)) {
      begin(b, r, "append");
      auto req = keyspaced<kv::AppendRequest>(b, r->ID);
      req.set_content(r->Value);
      send(b, r, req, &S::PrepareAsyncAppend, false, mutationResult<kv::AppendResponse>());
    } else if (auto* r = dynamic_cast<PrependOp*>(op)) {
      begin(b, r, "prepend");
      auto req = keyspaced<kv::PrependRequest>(b, r->ID);
      req.set_content(r->Value);
      send(b, r, req, &S::PrepareAsyncPrepend, false, mutationResult<kv::PrependResponse>());
    } else if (auto* r = dynamic_cast<IncrementOp*>(op)) {
      begin(b, r, "increment");
      auto req = keyspaced<kv::IncrementRequest>(b, r->ID);
      if (!fillCounter(b, req, r)) return;
      send(b, r, req, &S::PrepareAsyncIncrement, false, counterResult<kv::IncrementResponse>());
    } else if (auto* r = dynamic_cast<DecrementOp*>(op)) {
      begin(b, r, "decrement");
      if (base::Error err = NegativeDecrement(*r)) {
        r->Err = err;
        b.unsent.push_back(r);
        return;
      }
      auto req = keyspaced<kv::DecrementRequest>(b, r->ID);
      if (!fillCounter(b, req, r)) return;
      send(b, r, req, &S::PrepareAsyncDecrement, false, counterResult<kv::DecrementResponse>());
    }
  }

  const std::shared_ptr<hdcorerpc::GrpcRoutingClient> client_;
  const std::shared_ptr<TracerWrapper> tracer_;
  MeterWrapper* const meter_;
};

base::Result<std::shared_ptr<KvBulkProvider>> NewKvBulkProviderRpc(
    const std::shared_ptr<hdcorerpc::RoutingClient>& client, std::shared_ptr<TracerWrapper> tracer,
    MeterWrapper* meter) {
  auto grpc_client = GrpcClient(client);
  if (!grpc_client.ok()) return grpc_client.error();
  return std::shared_ptr<KvBulkProvider>(
      std::make_shared<KvBulkProviderRpc>(std::move(*grpc_client), std::move(tracer), meter));
}

}  // namespace hdsdk
