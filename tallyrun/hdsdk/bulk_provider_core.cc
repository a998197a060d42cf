#include "hdsdk/bulk_provider_core.h"

#include "base/channel.h"
#include "hdsdk/cluster.h"
#include "hdsdk/collection.h"
#include "hdsdk/error_records.h"
#include "hdsdk/error_translation.h"
#include "hdsdk/kv_op_manager.h"
#include "hdsdk/kv_op_run.h"
#include "hdsdk/retry.h"

namespace hdsdk {

struct KvBulkProviderCore::Batch {
  const Collection& c;
  std::shared_ptr<RequestSpan> span;
  Duration timeout;
  std::shared_ptr<const hdcore::RetryStrategy> retry;
  std::shared_ptr<const Transcoder> transcoder;
  std::shared_ptr<base::Channel<BulkOp*>> done;
};

namespace {

std::optional<MutationToken> Token(const Collection& c, const hdcore::MutationToken& t) {
  if (t.VbUUID == 0) return std::nullopt;
  return MutationToken(t, c.bucketName());
}

base::Result<EncodedValue> Encode(const BulkValue& v, const Transcoder& t) {
  return std::visit([&t](const auto& value) { return t.Encode(value); }, v);
}

// The bulk form of a counter's start: only a positive one creates.
uint64_t BulkInitial(int64_t initial) {
  return initial > 0 ? static_cast<uint64_t>(initial) : hdcore::kCounterNoInitial;
}

// What every kind shares once its core options are built: the call, the
// completion that fills the record, and the queue hand-off.
// `agent` outlives the callback: Do waits for every entry it sent.
template <typename Op, typename CoreRes, typename CallFn, typename FillFn>
void Send(const std::shared_ptr<base::Channel<BulkOp*>>& done, const KvProviderCoreProvider& agent,
          const Collection& c, Op* op, CallFn&& call, FillFn fill) {
  auto cb = [done, op, fill, c = &c, agent = &agent](const CoreRes* res, const base::Error& err) {
    if (err || res == nullptr) {
      op->Err = internal::WithLastConnectionFailure(
          MaybeEnhanceCoreErr(err ? err : base::New("no result")), *agent);
    } else {
      op->Err = base::Error();
      fill(*c, *res, op);
    }
    done->TrySend(op);
  };
  auto pending = call(std::move(cb));
  if (!pending.ok()) {
    op->Err = pending.error();
    done->TrySend(op);
  }
}

template <typename CoreOpts>
CoreOpts Common(const Collection& c, const std::string& id,
                const std::shared_ptr<const hdcore::RetryStrategy>& retry,
                std::chrono::steady_clock::time_point deadline, const RequestSpan& span) {
  CoreOpts co;
  co.Key = hdcore::memd::Bytes(id);
  co.CollectionName = c.Name();
  co.ScopeName = c.ScopeName();
  co.RetryStrategy = retry;
  co.Deadline = deadline;
  co.TraceContext = span.Context();
  return co;
}

template <typename Op>
void FillMutation(const Collection& c, const hdcore::MutationResult& r, Op* op) {
  op->Result.emplace(r.Cas, Token(c, r.MutationToken));
}

template <typename Op>
void FillCounter(const Collection& c, const hdcore::CounterResult& r, Op* op) {
  op->Result.emplace(MutationResult(r.Cas, Token(c, r.MutationToken)), r.Value);
}

}  // namespace

// A negative delta is refused: the server takes the delta unsigned, so -1
// would decrement by 2^64 - 1 and silently clamp the counter at 0.
base::Error NegativeDecrement(const DecrementOp& op) {
  if (op.Delta >= 0) return base::Error();
  return MakeInvalidArgumentsError("a negative delta is not supported for the Decrement operation");
}

std::shared_ptr<RequestSpan> KvBulkProviderCore::StartKvOpTrace(
    const Collection& c, const std::string& name, const std::shared_ptr<RequestSpan>& parent,
    bool no_attributes) const {
  return c.startKvOpTrace(name, parent, *tracer_, no_attributes);
}

base::Error KvBulkProviderCore::Do(const Collection& c, const std::vector<BulkOp*>& ops,
                                   const BulkOpOptions& o) const {
  Batch b{c,
          StartKvOpTrace(c, "bulk", o.ParentSpan, false),
          o.Timeout.count() != 0 ? o.Timeout
                                 : c.timeoutsConfig().KVTimeout * static_cast<int64_t>(ops.size()),
          o.RetryStrategy ? std::make_shared<CoreRetryStrategyWrapper>(o.RetryStrategy)
                          : c.retryStrategyWrapper(),
          o.Transcoder ? o.Transcoder : c.transcoder(),
          std::make_shared<base::Channel<BulkOp*>>(std::max<size_t>(ops.size(), 1))};
  size_t sent = 0;
  for (BulkOp* op : ops) {
    if (dispatch(b, op)) ++sent;
  }
  for (size_t i = 0; i < sent; ++i) {
    std::optional<BulkOp*> op = b.done->Recv();
    if (!op) break;  // never closed; kept for safety of the loop
    (*op)->finish();
  }
  b.span->End();
  return base::Error();
}

template <typename Rec>
KvBulkProviderCore::Entry KvBulkProviderCore::begin(Batch& b, Rec* rec, const char* name) const {
  Entry e;
  e.span = StartKvOpTrace(b.c, name, b.span, false);
  const auto start = std::chrono::steady_clock::now();
  e.deadline = start + b.timeout;
  rec->finishFn = [span = e.span, meter = meter_, op_name = std::string(name), start, rec,
                   ks = &b.c.keyspace()] {
    span->End();
    if (meter) meter->ValueRecord("kv", op_name, start, *ks, rec->Err);
  };
  return e;
}

template <typename Rec>
std::optional<EncodedValue> KvBulkProviderCore::encode(Batch& b, Rec* rec, const Entry& e) const {
  auto span = StartKvOpTrace(b.c, "request_encoding", e.span, true);
  base::Result<EncodedValue> v = Encode(rec->Value, *b.transcoder);
  span->End();
  if (!v.ok()) {
    rec->Err = v.error();
    b.done->TrySend(rec);
    return std::nullopt;
  }
  return std::move(*v);
}

bool KvBulkProviderCore::dispatch(Batch& b, BulkOp* op) const {
  const Collection& c = b.c;
  const auto& done = b.done;
  KvProviderCoreProvider& agent = *agent_;
  auto common = [&](auto tag, const std::string& id, const Entry& e) {
    return Common<decltype(tag)>(c, id, b.retry, e.deadline, *e.span);
  };
  // The entry's expiry on the wire; a refusal answers the entry unsent.
  auto expiry = [&](auto* rec, Duration d, uint32_t* wire) {
    base::Result<uint32_t> converted = durationToExpiry(d);
    if (converted.ok()) {
      *wire = *converted;
      return true;
    }
    rec->Err = converted.error();
    done->TrySend(rec);
    return false;
  };

  if (auto* r = dynamic_cast<GetOp*>(op)) {
    auto co = common(hdcore::GetOptions{}, r->ID, begin(b, r, "get"));
    Send<GetOp, hdcore::GetResult>(
        done, agent, c, r, [&](hdcore::GetCallback cb) { return agent.Get(co, std::move(cb)); },
        [tc = b.transcoder](const Collection&, const hdcore::GetResult& res, GetOp* rec) {
          rec->Result.emplace(res.Cas, tc, res.Flags, res.Value.str());
        });
  } else if (auto* r = dynamic_cast<GetAndTouchOp*>(op)) {
    auto co = common(hdcore::GetAndTouchOptions{}, r->ID, begin(b, r, "get_and_touch"));
    if (!expiry(r, r->Expiry, &co.Expiry)) return true;
    Send<GetAndTouchOp, hdcore::GetAndTouchResult>(
        done, agent, c, r,
        [&](hdcore::GetAndTouchCallback cb) { return agent.GetAndTouch(co, std::move(cb)); },
        [tc = b.transcoder](const Collection&, const hdcore::GetResult& res, GetAndTouchOp* rec) {
          rec->Result.emplace(res.Cas, tc, res.Flags, res.Value.str());
        });
  } else if (auto* r = dynamic_cast<TouchOp*>(op)) {
    auto co = common(hdcore::TouchOptions{}, r->ID, begin(b, r, "touch"));
    if (!expiry(r, r->Expiry, &co.Expiry)) return true;
    Send<TouchOp, hdcore::TouchResult>(
        done, agent, c, r, [&](hdcore::TouchCallback cb) { return agent.Touch(co, std::move(cb)); },
        FillMutation<TouchOp>);
  } else if (auto* r = dynamic_cast<RemoveOp*>(op)) {
    auto co = common(hdcore::DeleteOptions{}, r->ID, begin(b, r, "remove"));
    co.Cas = r->Cas;
    Send<RemoveOp, hdcore::DeleteResult>(
        done, agent, c, r,
        [&](hdcore::DeleteCallback cb) { return agent.Delete(co, std::move(cb)); },
        FillMutation<RemoveOp>);
  } else if (auto* r = dynamic_cast<UpsertOp*>(op)) {
    Entry e = begin(b, r, "upsert");
    // Refused, not dropped: an upsert that ignored the CAS would overwrite a
    // concurrent change the caller meant to guard against.
    if (r->Cas != 0) {
      r->Err = MakeInvalidArgumentsError("cas is not supported for the Upsert operation");
      done->TrySend(op);
      return true;
    }
    auto v = encode(b, r, e);
    if (!v) return true;
    auto co = common(hdcore::SetOptions{}, r->ID, e);
    if (!expiry(r, r->Expiry, &co.Expiry)) return true;
    co.Value = hdcore::memd::Bytes(v->bytes);
    co.Flags = v->flags;
    Send<UpsertOp, hdcore::StoreResult>(
        done, agent, c, r, [&](hdcore::StoreCallback cb) { return agent.Set(co, std::move(cb)); },
        FillMutation<UpsertOp>);
  } else if (auto* r = dynamic_cast<InsertOp*>(op)) {
    Entry e = begin(b, r, "insert");
    auto v = encode(b, r, e);
    if (!v) return true;
    auto co = common(hdcore::AddOptions{}, r->ID, e);
    if (!expiry(r, r->Expiry, &co.Expiry)) return true;
    co.Value = hdcore::memd::Bytes(v->bytes);
    co.Flags = v->flags;
    Send<InsertOp, hdcore::StoreResult>(
        done, agent, c, r, [&](hdcore::StoreCallback cb) { return agent.Add(co, std::move(cb)); },
        FillMutation<InsertOp>);
  } else if (auto* r = dynamic_cast<ReplaceOp*>(op)) {
    Entry e = begin(b, r, "replace");
    auto v = encode(b, r, e);
    if (!v) return true;
    auto co = common(hdcore::ReplaceOptions{}, r->ID, e);
    if (!expiry(r, r->Expiry, &co.Expiry)) return true;
    co.Cas = r->Cas;
    co.Value = hdcore::memd::Bytes(v->bytes);
    co.Flags = v->flags;
    Send<ReplaceOp, hdcore::StoreResult>(
        done, agent, c, r,
        [&](hdcore::StoreCallback cb) { return agent.Replace(co, std::move(cb)); },
        FillMutation<ReplaceOp>);
  } else if (auto* r = dynamic_cast<AppendOp*>(op)) {
    auto co = common(hdcore::AdjoinOptions{}, r->ID, begin(b, r, "append"));
    co.Value = hdcore::memd::Bytes(r->Value);
    Send<AppendOp, hdcore::AdjoinResult>(
        done, agent, c, r,
        [&](hdcore::AdjoinCallback cb) { return agent.Append(co, std::move(cb)); },
        FillMutation<AppendOp>);
  } else if (auto* r = dynamic_cast<PrependOp*>(op)) {
    auto co = common(hdcore::AdjoinOptions{}, r->ID, begin(b, r, "prepend"));
    co.Value = hdcore::memd::Bytes(r->Value);
    Send<PrependOp, hdcore::AdjoinResult>(
        done, agent, c, r,
        [&](hdcore::AdjoinCallback cb) { return agent.Prepend(co, std::move(cb)); },
        FillMutation<PrependOp>);
  } else if (auto* r = dynamic_cast<IncrementOp*>(op)) {
    auto co = common(hdcore::CounterOptions{}, r->ID, begin(b, r, "increment"));
    co.Delta = static_cast<uint64_t>(r->Delta);
    co.Initial = BulkInitial(r->Initial);
    if (!expiry(r, r->Expiry, &co.Expiry)) return true;
    Send<IncrementOp, hdcore::CounterResult>(
        done, agent, c, r,
        [&](hdcore::CounterCallback cb) { return agent.Increment(co, std::move(cb)); },
        FillCounter<IncrementOp>);
  } else if (auto* r = dynamic_cast<DecrementOp*>(op)) {
    Entry e = begin(b, r, "decrement");
    if (base::Error err = NegativeDecrement(*r)) {
      r->Err = err;
      done->TrySend(op);
      return true;
    }
    auto co = common(hdcore::CounterOptions{}, r->ID, e);
    co.Delta = static_cast<uint64_t>(r->Delta);
    co.Initial = BulkInitial(r->Initial);
    if (!expiry(r, r->Expiry, &co.Expiry)) return true;
    Send<DecrementOp, hdcore::CounterResult>(
        done, agent, c, r,
        [&](hdcore::CounterCallback cb) { return agent.Decrement(co, std::move(cb)); },
        FillCounter<DecrementOp>);
  } else {
    return false;  // null or not an entry kind: nothing to wait for
  }
  return true;
}

}  // namespace hdsdk
