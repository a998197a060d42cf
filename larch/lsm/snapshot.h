#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "lsm/memtable_list.h"
#include "lsm/tree_snapshot.h"
#include "lsm/user_stats.h"

namespace larch {

class Memtable;

// A reader's fixed view of a tree: versions numbered above `bound` are
// invisible. A full snapshot holds the memtables and the tree snapshot that
// were current when it was taken, which keeps their tables alive.
struct Snapshot {
  // Takes a clone of the tree snapshot's user statistics when it has any.
  Snapshot(int64_t bound, MemtableList memtables, std::shared_ptr<TreeSnapshot> treeSnapshot);
  // A snapshot with a next newer one lowers the tree's low-water mark to
  // its own bound as it goes; releasing the oldest of a chain thereby
  // releases every newer one no reader holds.
  ~Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // The owning tree's low-water mark of sequence-only snapshots; null when
  // not bound to a tree.
  std::atomic<int64_t>* lowWater = nullptr;
  // The next newer snapshot of a sequence-only chain.
  std::shared_ptr<Snapshot> next;
  int64_t bound;
  MemtableList memtables;
  std::shared_ptr<TreeSnapshot> treeSnapshot;
  std::unique_ptr<UserStats> userStats;
};

}  // namespace larch
