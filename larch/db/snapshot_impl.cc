#include "db/snapshot_impl.h"

#include <stdexcept>
#include <typeinfo>

namespace larch {
namespace {

std::shared_ptr<KVStoreSnapshot> CurrentState(const std::shared_ptr<KVStore>& store) {
  std::shared_ptr<KVStoreSnapshot> state = store->GetSnapshot();
  if (state == nullptr) throw std::runtime_error("Invalid null snapshot");
  return state;
}

}  // namespace

SnapshotImpl::SnapshotImpl(std::shared_ptr<KVStore> s, std::shared_ptr<std::atomic<int64_t>> c)
    : SnapshotImpl(s, CurrentState(s), std::move(c)) {}

SnapshotImpl::SnapshotImpl(std::shared_ptr<KVStore> s, std::shared_ptr<KVStoreSnapshot> st,
                           std::shared_ptr<std::atomic<int64_t>> c)
    : store(std::move(s)), state(std::move(st)), counter(std::move(c)) {
  counter->fetch_add(1);
  store->AddLiveSnapshots(1);
}

SnapshotImpl::~SnapshotImpl() {
  store->AddLiveSnapshots(-1);
  counter->fetch_sub(1);
}

const SnapshotImpl& SnapshotImpl::From(const Larch::Snapshot& snapshot) {
  return dynamic_cast<const SnapshotImpl&>(snapshot);
}

}  // namespace larch
