#include <atomic>
#include <mutex>
#include <optional>

#include "hdcore/crud_component.h"
#include "hdcore/errors.h"

namespace hdcore {

namespace {

// What the lookups of one fan-out share. Every chosen copy reports exactly
// once, by its callback or, when it never went out, at once; whoever brings
// the count to the total calls back.
//
// The state holds the lookups' handle until the last one has reported, so
// that the first answer cancels the others even when the caller has let go
// of the fan-out's handle; that last report breaks the cycle.
struct AnyReplicaState {
  AnyReplicaState(size_t total, LookupInCallback cb, std::shared_ptr<MultiPendingOp> lookups)
      : total(total), cb(std::move(cb)), lookups(std::move(lookups)) {}

  // Returns true for the first result, and cancels the other lookups.
  bool Keep(const LookupInResult& res) {
    std::shared_ptr<MultiPendingOp> others;
    {
      std::lock_guard<std::mutex> g(lock);
      if (first) return false;
      first = res;
      others = lookups;
    }
    if (others) others->Cancel();
    return true;
  }
  void Finished() {
    if (done.fetch_add(1) + 1 != total) return;
    std::optional<LookupInResult> res;
    {
      std::lock_guard<std::mutex> g(lock);
      res = std::move(first);
      lookups.reset();
    }
    if (res) {
      cb(&*res, base::Error());
    } else {
      cb(nullptr, Twin(ErrDocumentUnretrievable));
    }
  }

  const size_t total;
  const LookupInCallback cb;
  std::atomic<size_t> done{0};
  std::mutex lock;  // guards first and lookups
  std::optional<LookupInResult> first;
  std::shared_ptr<MultiPendingOp> lookups;  // none once every lookup reported
};

// The copy indexes to ask: those in the server group, or all of them.
base::Result<std::vector<int>> ChooseCopies(const ConfigSnapshot& snap,
                                            const std::string& server_group, std::string_view key) {
  if (!server_group.empty()) {
    auto groups = snap.KeyToServersByServerGroup(key);
    if (!groups.ok()) return groups.error();
    auto it = groups.value().find(server_group);
    if (it == groups.value().end() || it->second.empty()) {
      return Twin(ErrNoReplicasInServerGroup);
    }
    return it->second;
  }
  auto replicas = snap.NumReplicas();
  if (!replicas.ok()) return replicas.error();
  std::vector<int> all;
  for (int i = 0; i <= replicas.value(); ++i) all.push_back(i);
  return all;
}

}  // namespace

base::Result<std::shared_ptr<PendingOp>> CrudComponent::LookupInAnyReplica(
    const std::string& server_group, LookupInCallback cb, const LookupInOptions& opts) {
  // The handles hold the requests whose callbacks would hold the handles:
  // the callbacks keep them weakly.
  auto outer = std::make_shared<MultiPendingOp>();
  std::weak_ptr<MultiPendingOp> weak_outer = outer;
  auto wait = configSnapshotProvider->WaitForConfigSnapshot(
      opts.Deadline, [self = shared_from_this(), weak_outer, server_group, cb,
                      opts](base::Result<ConfigSnapshot> snap) {
        if (!snap.ok()) {
          cb(nullptr, snap.error());
          return;
        }
        if (self->Unsupported(BucketCapability::ReplicaRead)) {
          cb(nullptr, Twin(ErrFeatureNotAvailable));
          return;
        }
        auto copies = ChooseCopies(snap.value(), server_group, opts.Key.view());
        if (!copies.ok()) {
          cb(nullptr, copies.error());
          return;
        }
        auto inner = std::make_shared<MultiPendingOp>();
        if (auto outer = weak_outer.lock()) outer->AddOp(inner);
        auto state = std::make_shared<AnyReplicaState>(copies.value().size(), cb, inner);
        for (int idx : copies.value()) {
          LookupInOptions o = opts;
          o.ReplicaIdx = idx;
          o.ServerGroup = server_group;
          if (idx > 0) o.Flags |= kSubdocDocFlagReplicaRead;
          auto op = self->LookupIn(o, [state](const LookupInResult* res, const base::Error& err) {
            if (!err && res != nullptr) state->Keep(*res);
            state->Finished();
          });
          if (op.ok()) {
            inner->AddOp(op.value());
          } else {
            state->Finished();  // never went out: counts as finished
          }
        }
      });
  if (!wait.ok()) return wait.error();
  outer->AddOp(wait.value());
  return std::static_pointer_cast<PendingOp>(outer);
}

}  // namespace hdcore
