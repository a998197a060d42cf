#pragma once

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "lsm/lsm_tree.h"

namespace larch {

// The table files in directory `dir`.
inline std::set<std::string> TableFilesOnDisk(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string f = e.path().filename().string();
    if (f.rfind("sstable.", 0) == 0) out.insert(f);
  }
  return out;
}

// The table files the tree's current snapshot and its checkpoints name.
inline std::set<std::string> TableFilesNamed(LSMTree& tree) {
  std::set<std::string> out;
  auto note = [&out](const TreeSnapshot& s) {
    for (int l = 0; l < s.NumLevels(); l++) {
      for (const auto& t : s.GetLevelTables(l)) out.insert(t->GetFileName());
    }
  };
  note(*tree.GetTreeSnapshot());
  for (const Checkpoint& c : tree.GetCheckpointManager()->GetCheckpoints()) {
    note(*c.GetTreeSnapshot());
  }
  return out;
}

// The highest N of the marker files "done.N" a child left in `dir`, 0 when
// there is none.
inline int LastDoneMarker(const std::string& dir) {
  int last = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("done.", 0) == 0) last = std::max(last, std::stoi(name.substr(5)));
  }
  return last;
}

}  // namespace larch
