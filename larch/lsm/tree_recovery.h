#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lsm/checkpoint.h"
#include "util/status.h"

namespace larch {

// One "state.<generation>" file of a tree directory.
struct StateFileEntry {
  uint64_t generation = 0;
  std::string path;

  friend bool operator==(const StateFileEntry&, const StateFileEntry&) = default;
};

// The tree's verified state files, smallest generation first. Files with a
// torn or wrong checksum trailer and leftovers of interrupted writes
// ("state.<n>.tmp") are removed, unless the tree is read-only, as long as
// one valid state remains. With none valid every file is kept and the
// result is Corruption, so that damaged states never cost the tree its
// tables.
std::pair<std::vector<StateFileEntry>, Status> ListStateFiles(const CheckpointTree& tree);

// Restores a tree's states at open. Usage by the tree's Open:
//
//   auto [files, s] = ListStateFiles(tree);   // or a KV store's choice
//   std::vector<Checkpoint> states;
//   s = RecoverTreeState(tree, files, states);
//   ... configuration checks ...
//   s = CheckpointManager::Load(tree, states);
//
// Removes listed state files that are not wanted, reads each wanted state
// (in order) into a passive snapshot, appending one checkpoint per state to
// `out`, with each table version made and opened once; then removes table
// files that no state names, stores one past the largest table number into
// the tree's counter and settles the table files. A read-only tree changes
// no file. A wanted list that keeps none of the tree's valid states is
// refused (Corruption) and removes nothing.
Status RecoverTreeState(CheckpointTree& tree, const std::vector<StateFileEntry>& wanted,
                        std::vector<Checkpoint>& out);

}  // namespace larch
