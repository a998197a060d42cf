#include "hdsdk/kv_provider_core.h"

#include "hdcore/errors.h"
#include "hdsdk/async_op.h"
#include "hdsdk/collection.h"
#include "hdsdk/error_records.h"
#include "hdsdk/kv_op_manager.h"
#include "hdsdk/kv_op_run.h"

// The provider's mutations and its reads of the active copy.
namespace hdsdk {

using internal::Execute;
using internal::NewFrame;

namespace {

MutationResult ToMutation(const KvOpManagerCore& m, uint64_t cas,
                          const hdcore::MutationToken& token) {
  return MutationResult(cas, m.sdkToken(token));
}

// The core options record of an encoded store.
template <typename CoreOpts>
CoreOpts StoreOptions(KvOpManagerCore& m) {
  CoreOpts co;
  m.FillCommon(&co);
  m.FillDurability(&co);
  co.Value = hdcore::memd::Bytes(m.bytes());
  co.Flags = m.flags();
  co.Expiry = m.expiry();
  return co;
}

// A missing document reads as "document not found" rather than "not stored".
base::Error AdjoinError(const base::Error& err) {
  if (base::Is(err, hdcore::ErrDocumentNotStored)) {
    return internal::Translate(internal::ReplaceKvInner(err, hdcore::ErrDocumentNotFound));
  }
  return internal::Translate(err);
}

}  // namespace

std::shared_ptr<RequestSpan> KvProviderCore::StartKvOpTrace(
    const Collection& c, const std::string& operation_name,
    const std::shared_ptr<RequestSpan>& parent, bool no_attributes) const {
  return c.startKvOpTrace(operation_name, parent, *tracer_, no_attributes);
}

base::Result<hdcore::ConfigSnapshot> KvProviderCore::WaitForConfigSnapshot(
    const base::Context& ctx, std::chrono::steady_clock::time_point deadline) const {
  AsyncOpManager waiter(ctx);
  struct Slot {
    std::optional<hdcore::ConfigSnapshot> snapshot;
    base::Error err;
  };
  auto slot = std::make_shared<Slot>();
  auto signal = waiter.signal();
  auto op = agent_->WaitForConfigSnapshot(deadline,
                                          [slot, signal](base::Result<hdcore::ConfigSnapshot> res) {
                                            if (res.ok()) {
                                              slot->snapshot = std::move(*res);
                                            } else {
                                              slot->err = res.error();
                                            }
                                            signal->TrySend(true);
                                          });
  if (base::Error err = waiter.Wait(op)) return err;
  // The wait for the first configuration is what runs out of time when no
  // connection can be made.
  if (slot->err) return internal::WithLastConnectionFailure(slot->err, *agent_);
  if (!slot->snapshot) return base::New("no configuration snapshot");
  return std::move(*slot->snapshot);
}

template <typename CoreOpts, typename O, typename Dispatch>
base::Result<MutationResult> storeOp(const KvProviderCore& kv, const Collection& c,
                                     const char* name, const std::string& id,
                                     const DocumentValue& value, const O& o, Dispatch dispatch,
                                     bool preserve) {
  auto m = NewFrame(c, kv, name, id, o);
  m->SetTranscoder(o.Transcoder);
  m->SetValue(value);
  m->SetDuraOptions(o.PersistTo, o.ReplicateTo, o.DurabilityLevel);
  if (preserve) m->SetPreserveTTL(true);
  m->SetExpiry(o.Expiry);
  if (base::Error err = m->CheckReadyForOp()) {
    m->Finish();
    return err;
  }
  CoreOpts co = StoreOptions<CoreOpts>(*m);
  return Execute<MutationResult, hdcore::StoreResult>(
      m,
      [&](hdcore::StoreCallback cb) {
        if constexpr (!std::is_same_v<CoreOpts, hdcore::AddOptions>) {
          co.PreserveExpiry = m->preserveTTL();
        }
        return dispatch(co, std::move(cb));
      },
      [m](const hdcore::StoreResult& r, std::optional<MutationResult>* out) {
        *out = ToMutation(*m, r.Cas, r.MutationToken);
        return std::optional<hdcore::MutationToken>(r.MutationToken);
      });
}

base::Result<MutationResult> KvProviderCore::Insert(const Collection& c, const std::string& id,
                                                    const DocumentValue& value,
                                                    const InsertOptions& o) const {
  return storeOp<hdcore::AddOptions>(
      *this, c, "insert", id, value, o,
      [this](const hdcore::AddOptions& co, hdcore::StoreCallback cb) {
        return agent_->Add(co, std::move(cb));
      },
      false);
}

base::Result<MutationResult> KvProviderCore::Upsert(const Collection& c, const std::string& id,
                                                    const DocumentValue& value,
                                                    const UpsertOptions& o) const {
  return storeOp<hdcore::SetOptions>(
      *this, c, "upsert", id, value, o,
      [this](const hdcore::SetOptions& co, hdcore::StoreCallback cb) {
        return agent_->Set(co, std::move(cb));
      },
      o.PreserveExpiry);
}

base::Result<MutationResult> KvProviderCore::Replace(const Collection& c, const std::string& id,
                                                     const DocumentValue& value,
                                                     const ReplaceOptions& o) const {
  return storeOp<hdcore::ReplaceOptions>(
      *this, c, "replace", id, value, o,
      [this, cas = o.Cas](hdcore::ReplaceOptions co, hdcore::StoreCallback cb) {
        co.Cas = cas;
        return agent_->Replace(co, std::move(cb));
      },
      o.PreserveExpiry);
}

base::Result<MutationResult> KvProviderCore::Remove(const Collection& c, const std::string& id,
                                                    const RemoveOptions& o) const {
  auto m = NewFrame(c, *this, "remove", id, o);
  m->SetDuraOptions(o.PersistTo, o.ReplicateTo, o.DurabilityLevel);
  if (base::Error err = m->CheckReadyForOp()) {
    m->Finish();
    return err;
  }
  hdcore::DeleteOptions co;
  m->FillCommon(&co);
  m->FillDurability(&co);
  co.Cas = o.Cas;
  return Execute<MutationResult, hdcore::DeleteResult>(
      m, [&](hdcore::DeleteCallback cb) { return agent_->Delete(co, std::move(cb)); },
      [m](const hdcore::DeleteResult& r, std::optional<MutationResult>* out) {
        *out = ToMutation(*m, r.Cas, r.MutationToken);
        return std::optional<hdcore::MutationToken>(r.MutationToken);
      });
}

base::Result<MutationResult> KvProviderCore::Touch(const Collection& c, const std::string& id,
                                                   Duration expiry, const TouchOptions& o) const {
  auto m = NewFrame(c, *this, "touch", id, o);
  m->SetExpiry(expiry);
  if (base::Error err = m->CheckReadyForOp()) {
    m->Finish();
    return err;
  }
  hdcore::TouchOptions co;
  m->FillCommon(&co);
  co.Expiry = m->expiry();
  return Execute<MutationResult, hdcore::TouchResult>(
      m, [&](hdcore::TouchCallback cb) { return agent_->Touch(co, std::move(cb)); },
      [m](const hdcore::TouchResult& r, std::optional<MutationResult>* out) {
        *out = ToMutation(*m, r.Cas, r.MutationToken);
        return std::optional<hdcore::MutationToken>(r.MutationToken);
      });
}

base::Error KvProviderCore::Unlock(const Collection& c, const std::string& id, uint64_t cas,
                                   const UnlockOptions& o) const {
  auto m = NewFrame(c, *this, "unlock", id, o);
  if (base::Error err = m->CheckReadyForOp()) {
    m->Finish();
    return err;
  }
  hdcore::UnlockOptions co;
  m->FillCommon(&co);
  co.Cas = cas;
  struct None {};
  auto r = Execute<None, hdcore::UnlockResult>(
      m, [&](hdcore::UnlockCallback cb) { return agent_->Unlock(co, std::move(cb)); },
      [](const hdcore::UnlockResult& r, std::optional<None>* out) {
        out->emplace();
        return std::optional<hdcore::MutationToken>(r.MutationToken);
      });
  return r.ok() ? base::Error() : r.error();
}

base::Result<uint32_t> KvProviderCore::getCollectionID(const base::Context& ctx,
                                                       const Collection& c,
                                                       const std::shared_ptr<RequestSpan>& parent,
                                                       Duration timeout,
                                                       const std::string& user) const {
  auto is_default = [](const std::string& name) { return name.empty() || name == "_default"; };
  if (is_default(c.ScopeName()) && is_default(c.Name())) return uint32_t{0};
  auto m = std::make_shared<KvOpManagerCore>(c, "get_collection_id", parent, *this);
  m->SetTimeout(timeout);
  m->SetImpersonate(user);
  m->SetContext(ctx);
  if (base::Error err = m->CheckReadyForOp()) {
    m->Finish();
    return err;
  }
  // The core's default retry strategy, and the client's own identity.
  hdcore::GetCollectionIDOptions co;
  co.TraceContext = m->span()->Context();
  co.Deadline = m->Deadline();
  return Execute<uint32_t, hdcore::GetCollectionIDResult>(
      m,
      [&](hdcore::GetCollectionIDCallback cb) {
        return agent_->GetCollectionID(c.ScopeName(), c.Name(), co, std::move(cb));
      },
      [](const hdcore::GetCollectionIDResult& r, std::optional<uint32_t>* out) {
        *out = r.CollectionID;
        return std::optional<hdcore::MutationToken>();
      });
}

template <typename O, typename Dispatch>
base::Result<MutationResult> adjoinOp(const KvProviderCore& kv, const Collection& c,
                                      const char* name, const std::string& id,
                                      const std::string& bytes, const O& o, Dispatch dispatch) {
  auto m = NewFrame(c, kv, name, id, o);
  m->SetDuraOptions(o.PersistTo, o.ReplicateTo, o.DurabilityLevel);
  if (base::Error err = m->CheckReadyForOp()) {
    m->Finish();
    return err;
  }
  hdcore::AdjoinOptions co;
  m->FillCommon(&co);
  m->FillDurability(&co);
  co.Value = hdcore::memd::Bytes(bytes);
  co.Cas = o.Cas;
  return Execute<MutationResult, hdcore::AdjoinResult>(
      m, [&](hdcore::AdjoinCallback cb) { return dispatch(co, std::move(cb)); },
      [m](const hdcore::AdjoinResult& r, std::optional<MutationResult>* out) {
        *out = ToMutation(*m, r.Cas, r.MutationToken);
        return std::optional<hdcore::MutationToken>(r.MutationToken);
      },
      [](const base::Error& err, std::optional<MutationResult>*) { return AdjoinError(err); });
}

base::Result<MutationResult> KvProviderCore::Append(const Collection& c, const std::string& id,
                                                    const std::string& bytes,
                                                    const AppendOptions& o) const {
  return adjoinOp(*this, c, "append", id, bytes, o,
                  [this](const hdcore::AdjoinOptions& co, hdcore::AdjoinCallback cb) {
                    return agent_->Append(co, std::move(cb));
                  });
}

base::Result<MutationResult> KvProviderCore::Prepend(const Collection& c, const std::string& id,
                                                     const std::string& bytes,
                                                     const PrependOptions& o) const {
  return adjoinOp(*this, c, "prepend", id, bytes, o,
                  [this](const hdcore::AdjoinOptions& co, hdcore::AdjoinCallback cb) {
                    return agent_->Prepend(co, std::move(cb));
                  });
}

template <typename Dispatch>
base::Result<CounterResult> counterOp(const KvProviderCore& kv, const Collection& c,
                                      const char* name, const std::string& id,
                                      const IncrementOptions& o, Dispatch dispatch) {
  if (o.Cas != 0) {
    return MakeInvalidArgumentsError(std::string("cas is not supported by the server for the ") +
                                     (name[0] == 'i' ? "Increment" : "Decrement") + " operation");
  }
  auto m = NewFrame(c, kv, name, id, o);
  m->SetDuraOptions(o.PersistTo, o.ReplicateTo, o.DurabilityLevel);
  m->SetExpiry(o.Expiry);
  if (base::Error err = m->CheckReadyForOp()) {
    m->Finish();
    return err;
  }
  hdcore::CounterOptions co;
  m->FillCommon(&co);
  m->FillDurability(&co);
  co.Delta = o.Delta;
  co.Initial = o.Initial < 0 ? hdcore::kCounterNoInitial : static_cast<uint64_t>(o.Initial);
  co.Expiry = m->expiry();
  return Execute<CounterResult, hdcore::CounterResult>(
      m, [&](hdcore::CounterCallback cb) { return dispatch(co, std::move(cb)); },
      [m](const hdcore::CounterResult& r, std::optional<CounterResult>* out) {
        out->emplace(ToMutation(*m, r.Cas, r.MutationToken), r.Value);
        return std::optional<hdcore::MutationToken>(r.MutationToken);
      });
}

base::Result<CounterResult> KvProviderCore::Increment(const Collection& c, const std::string& id,
                                                      const IncrementOptions& o) const {
  return counterOp(*this, c, "increment", id, o,
                   [this](const hdcore::CounterOptions& co, hdcore::CounterCallback cb) {
                     return agent_->Increment(co, std::move(cb));
                   });
}

base::Result<CounterResult> KvProviderCore::Decrement(const Collection& c, const std::string& id,
                                                      const DecrementOptions& o) const {
  return counterOp(*this, c, "decrement", id, o,
                   [this](const hdcore::CounterOptions& co, hdcore::CounterCallback cb) {
                     return agent_->Decrement(co, std::move(cb));
                   });
}

base::Result<GetResult> KvProviderCore::Get(const Collection& c, const std::string& id,
                                            const GetOptions& o) const {
  if (!o.Project.empty() || o.WithExpiry) return getProjected(c, id, o);
  return getDirect(c, id, o);
}

template <typename CoreOpts, typename O, typename Dispatch>
base::Result<GetResult> readOp(const KvProviderCore& kv, const Collection& c, const char* name,
                               const std::string& id, const O& o, CoreOpts co, Dispatch dispatch) {
  auto m = NewFrame(c, kv, name, id, o);
  m->SetTranscoder(o.Transcoder);
  if (base::Error err = m->CheckReadyForOp()) {
    m->Finish();
    return err;
  }
  m->FillCommon(&co);
  return Execute<GetResult, hdcore::GetResult>(
      m, [&](hdcore::GetCallback cb) { return dispatch(co, std::move(cb)); },
      [m](const hdcore::GetResult& r, std::optional<GetResult>* out) {
        out->emplace(r.Cas, m->transcoder(), r.Flags, r.Value.str());
        return std::optional<hdcore::MutationToken>();
      });
}

base::Result<GetResult> KvProviderCore::getDirect(const Collection& c, const std::string& id,
                                                  const GetOptions& o) const {
  return readOp(*this, c, "get", id, o, hdcore::GetOptions{},
                [this](const hdcore::GetOptions& co, hdcore::GetCallback cb) {
                  return agent_->Get(co, std::move(cb));
                });
}

base::Result<GetResult> KvProviderCore::GetAndTouch(const Collection& c, const std::string& id,
                                                    Duration expiry,
                                                    const GetAndTouchOptions& o) const {
  base::Result<uint32_t> wire = durationToExpiry(expiry);
  if (!wire.ok()) return wire.error();
  hdcore::GetAndTouchOptions co;
  co.Expiry = *wire;
  return readOp(*this, c, "get_and_touch", id, o, co,
                [this](const hdcore::GetAndTouchOptions& co, hdcore::GetCallback cb) {
                  return agent_->GetAndTouch(co, std::move(cb));
                });
}

base::Result<GetResult> KvProviderCore::GetAndLock(const Collection& c, const std::string& id,
                                                   Duration lock_time,
                                                   const GetAndLockOptions& o) const {
  base::Result<uint32_t> wire = durationToExpirySecs(lock_time, "lock time");
  if (!wire.ok()) return wire.error();
  hdcore::GetAndLockOptions co;
  co.LockTime = *wire;
  return readOp(*this, c, "get_and_lock", id, o, co,
                [this](const hdcore::GetAndLockOptions& co, hdcore::GetCallback cb) {
                  return agent_->GetAndLock(co, std::move(cb));
                });
}

base::Result<ExistsResult> KvProviderCore::Exists(const Collection& c, const std::string& id,
                                                  const ExistsOptions& o) const {
  auto m = NewFrame(c, *this, "exists", id, o);
  if (base::Error err = m->CheckReadyForOp()) {
    m->Finish();
    return err;
  }
  hdcore::GetMetaOptions co;
  m->FillCommon(&co);
  return Execute<ExistsResult, hdcore::GetMetaResult>(
      m, [&](hdcore::GetMetaCallback cb) { return agent_->GetMeta(co, std::move(cb)); },
      [](const hdcore::GetMetaResult& r, std::optional<ExistsResult>* out) {
        out->emplace(r.Cas, r.Deleted == 0);
        return std::optional<hdcore::MutationToken>();
      },
      [](const base::Error& err, std::optional<ExistsResult>* out) {
        if (base::Is(err, hdcore::ErrDocumentNotFound)) {
          out->emplace(0, false);
          return base::Error();
        }
        return internal::Translate(err);
      });
}

}  // namespace hdsdk
