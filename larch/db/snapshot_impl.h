#pragma once

// The engine's snapshot object: a KV store and one of its states, counted
// in the engine's and the store's live-snapshot counters while it exists.

#include <atomic>
#include <memory>

#include "db/larch.h"
#include "kvstore/kvstore.h"

namespace larch {

class SnapshotImpl : public Larch::Snapshot {
 public:
  // The store's current state. Throws std::runtime_error "Invalid null
  // snapshot" when the store has none.
  SnapshotImpl(std::shared_ptr<KVStore> store, std::shared_ptr<std::atomic<int64_t>> counter);
  // REQUIRES: state != nullptr.
  SnapshotImpl(std::shared_ptr<KVStore> store, std::shared_ptr<KVStoreSnapshot> state,
               std::shared_ptr<std::atomic<int64_t>> counter);
  ~SnapshotImpl() override;
  SnapshotImpl(const SnapshotImpl&) = delete;
  SnapshotImpl& operator=(const SnapshotImpl&) = delete;

  // The engine's own snapshot behind `snapshot`; std::bad_cast for another.
  static const SnapshotImpl& From(const Larch::Snapshot& snapshot);

  const std::shared_ptr<KVStore> store;
  const std::shared_ptr<KVStoreSnapshot> state;

 private:
  // Shared with the engine, so a snapshot released after it is harmless.
  const std::shared_ptr<std::atomic<int64_t>> counter;
};

}  // namespace larch
