#include "lsm/snapshot.h"

#include <utility>

namespace larch {

Snapshot::Snapshot(int64_t bound, MemtableList memtables,
                   std::shared_ptr<TreeSnapshot> treeSnapshot)
    : bound(bound), memtables(std::move(memtables)), treeSnapshot(std::move(treeSnapshot)) {
  if (this->treeSnapshot && this->treeSnapshot->userStats) {
    userStats = this->treeSnapshot->userStats->Clone();
  }
}

Snapshot::~Snapshot() {
  if (next && lowWater != nullptr) lowWater->exchange(bound);
}

}  // namespace larch
