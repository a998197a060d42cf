#include "hdsdk/collection.h"

#include "hdsdk/bucket.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/error_records.h"
#include "hdsdk/tracer_adapters.h"

namespace hdsdk {

namespace {

// The body of one operation: a null record becomes a zero one, then the
// provider runs it.
template <typename R, typename O, typename Fn>
base::Result<R> Run(const Collection& c, const std::string& op_name, const O* opts, Fn&& fn) {
  const O defaults{};
  const O& o = opts ? *opts : defaults;
  using Out = std::pair<std::optional<R>, base::Error>;
  auto [res, err] = AutoOpControl<std::optional<R>>(c.kvController(), op_name,
                                                    [&](std::shared_ptr<KvProvider>& p) -> Out {
                                                      base::Result<R> r = fn(*p, o);
                                                      if (!r.ok()) return {std::nullopt, r.error()};
                                                      return {std::move(*r), base::Error()};
                                                    });
  if (err) return err;
  return std::move(*res);
}

}  // namespace

Collection::Collection(const hdsdk::Bucket& bucket, std::string scope_name,
                       std::string collection_name)
    : collectionName_(std::move(collection_name)),
      scope_(std::move(scope_name)),
      bucket_(std::make_shared<const hdsdk::Bucket>(bucket)),
      settings_(bucket.collectionSettings()) {
  keyspace_.bucketName = bucket.Name();
  keyspace_.scopeName = scope_;
  keyspace_.collectionName = collectionName_;
}

const std::string& Collection::bucketName() const { return bucket_->Name(); }

BinaryCollection Collection::Binary() const { return BinaryCollection(*this); }

ProviderController<std::shared_ptr<KvProvider>> Collection::kvController() const {
  ProviderController<std::shared_ptr<KvProvider>> ctl;
  const hdsdk::Bucket* bucket = bucket_.get();
  ctl.get = [bucket] { return bucket->getKvProvider(); };
  ctl.opController = &bucket_->connectionManager();
  ctl.meter = bucket_->connectionManager().getMeter();
  ctl.keyspace = &keyspace_;
  ctl.service = "kv";
  return ctl;
}

std::shared_ptr<RequestSpan> Collection::startKvOpTrace(const std::string& operation_name,
                                                        const std::shared_ptr<RequestSpan>& parent,
                                                        const TracerWrapper& tracer,
                                                        bool no_attributes) const {
  if (no_attributes) return tracer.CreateSpan(parent, operation_name, "");
  auto span = tracer.CreateSpan(parent, operation_name, "kv");
  span->SetAttribute("db.operation", operation_name);
  span->SetAttribute("db.name", bucketName());
  span->SetAttribute("db.halden.collection", collectionName_);
  span->SetAttribute("db.halden.scope", scope_);
  return span;
}

base::Result<MutationResult> Collection::Insert(const std::string& id, const DocumentValue& value,
                                                const InsertOptions* opts) const {
  return Run<MutationResult>(*this, "insert", opts, [&](KvProvider& p, const InsertOptions& o) {
    return p.Insert(*this, id, value, o);
  });
}

base::Result<MutationResult> Collection::Upsert(const std::string& id, const DocumentValue& value,
                                                const UpsertOptions* opts) const {
  return Run<MutationResult>(*this, "upsert", opts, [&](KvProvider& p, const UpsertOptions& o) {
    return p.Upsert(*this, id, value, o);
  });
}

base::Result<MutationResult> Collection::Replace(const std::string& id, const DocumentValue& value,
                                                 const ReplaceOptions* opts) const {
  return Run<MutationResult>(
      *this, "replace", opts,
      [&](KvProvider& p, const ReplaceOptions& o) -> base::Result<MutationResult> {
        if (o.Expiry.count() > 0 && o.PreserveExpiry) {
          return MakeInvalidArgumentsError(
              "cannot use expiry and preserve ttl together for replace");
        }
        return p.Replace(*this, id, value, o);
      });
}

base::Result<GetResult> Collection::Get(const std::string& id, const GetOptions* opts) const {
  return Run<GetResult>(*this, "get", opts,
                        [&](KvProvider& p, const GetOptions& o) { return p.Get(*this, id, o); });
}

base::Result<ExistsResult> Collection::Exists(const std::string& id,
                                              const ExistsOptions* opts) const {
  return Run<ExistsResult>(*this, "exists", opts, [&](KvProvider& p, const ExistsOptions& o) {
    return p.Exists(*this, id, o);
  });
}

base::Result<GetAllReplicasResult> Collection::GetAllReplicas(
    const std::string& id, const GetAllReplicaOptions* opts) const {
  return Run<GetAllReplicasResult>(
      *this, "get_all_replicas", opts,
      [&](KvProvider& p, const GetAllReplicaOptions& o) { return p.GetAllReplicas(*this, id, o); });
}

base::Result<GetReplicaResult> Collection::GetAnyReplica(const std::string& id,
                                                         const GetAnyReplicaOptions* opts) const {
  return Run<GetReplicaResult>(
      *this, "get_any_replica", opts,
      [&](KvProvider& p, const GetAnyReplicaOptions& o) { return p.GetAnyReplica(*this, id, o); });
}

base::Result<MutationResult> Collection::Remove(const std::string& id,
                                                const RemoveOptions* opts) const {
  return Run<MutationResult>(*this, "remove", opts, [&](KvProvider& p, const RemoveOptions& o) {
    return p.Remove(*this, id, o);
  });
}

base::Result<GetResult> Collection::GetAndTouch(const std::string& id, Duration expiry,
                                                const GetAndTouchOptions* opts) const {
  return Run<GetResult>(*this, "get_and_touch", opts,
                        [&](KvProvider& p, const GetAndTouchOptions& o) {
                          return p.GetAndTouch(*this, id, expiry, o);
                        });
}

base::Result<GetResult> Collection::GetAndLock(const std::string& id, Duration lock_time,
                                               const GetAndLockOptions* opts) const {
  return Run<GetResult>(*this, "get_and_lock", opts,
                        [&](KvProvider& p, const GetAndLockOptions& o) {
                          return p.GetAndLock(*this, id, lock_time, o);
                        });
}

base::Error Collection::Unlock(const std::string& id, uint64_t cas,
                               const UnlockOptions* opts) const {
  const UnlockOptions defaults{};
  const UnlockOptions& o = opts ? *opts : defaults;
  return AutoOpControlErrorOnly(kvController(), "unlock", [&](std::shared_ptr<KvProvider>& p) {
    return p->Unlock(*this, id, cas, o);
  });
}

base::Result<MutationResult> Collection::Touch(const std::string& id, Duration expiry,
                                               const TouchOptions* opts) const {
  return Run<MutationResult>(*this, "touch", opts, [&](KvProvider& p, const TouchOptions& o) {
    return p.Touch(*this, id, expiry, o);
  });
}

base::Result<LookupInResult> Collection::LookupIn(const std::string& id,
                                                  const std::vector<LookupInSpec>& specs,
                                                  const LookupInOptions* opts) const {
  return Run<LookupInResult>(
      *this, "lookup_in", opts,
      [&](KvProvider& p, const LookupInOptions& o) { return p.LookupIn(*this, id, specs, o); });
}

base::Result<LookupInReplicaResult> Collection::LookupInAnyReplica(
    const std::string& id, const std::vector<LookupInSpec>& specs,
    const LookupInAnyReplicaOptions* opts) const {
  return Run<LookupInReplicaResult>(*this, "lookup_in_any_replica", opts,
                                    [&](KvProvider& p, const LookupInAnyReplicaOptions& o) {
                                      return p.LookupInAnyReplica(*this, id, specs, o);
                                    });
}

base::Result<LookupInAllReplicasResult> Collection::LookupInAllReplicas(
    const std::string& id, const std::vector<LookupInSpec>& specs,
    const LookupInAllReplicaOptions* opts) const {
  return Run<LookupInAllReplicasResult>(*this, "lookup_in_all_replicas", opts,
                                        [&](KvProvider& p, const LookupInAllReplicaOptions& o) {
                                          return p.LookupInAllReplicas(*this, id, specs, o);
                                        });
}

base::Result<MutateInResult> Collection::MutateIn(const std::string& id,
                                                  const std::vector<MutateInSpec>& specs,
                                                  const MutateInOptions* opts) const {
  return Run<MutateInResult>(
      *this, "mutate_in", opts,
      [&](KvProvider& p, const MutateInOptions& o) { return p.MutateIn(*this, id, specs, o); });
}

base::Result<MutationResult> BinaryCollection::Append(const std::string& id,
                                                      const std::string& bytes,
                                                      const AppendOptions* opts) const {
  return Run<MutationResult>(
      collection_, "append", opts,
      [&](KvProvider& p, const AppendOptions& o) { return p.Append(collection_, id, bytes, o); });
}

base::Result<MutationResult> BinaryCollection::Prepend(const std::string& id,
                                                       const std::string& bytes,
                                                       const PrependOptions* opts) const {
  return Run<MutationResult>(
      collection_, "prepend", opts,
      [&](KvProvider& p, const PrependOptions& o) { return p.Prepend(collection_, id, bytes, o); });
}

base::Result<CounterResult> BinaryCollection::Increment(const std::string& id,
                                                        const IncrementOptions* opts) const {
  return Run<CounterResult>(
      collection_, "increment", opts,
      [&](KvProvider& p, const IncrementOptions& o) -> base::Result<CounterResult> {
        if (o.Cas != 0) {
          return MakeInvalidArgumentsError("cas is not supported for the Increment operation");
        }
        return p.Increment(collection_, id, o);
      });
}

base::Result<CounterResult> BinaryCollection::Decrement(const std::string& id,
                                                        const DecrementOptions* opts) const {
  return Run<CounterResult>(
      collection_, "decrement", opts,
      [&](KvProvider& p, const DecrementOptions& o) -> base::Result<CounterResult> {
        if (o.Cas != 0) {
          return MakeInvalidArgumentsError("cas is not supported for the Decrement operation");
        }
        return p.Decrement(collection_, id, o);
      });
}

}  // namespace hdsdk
