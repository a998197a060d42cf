// Figures and maintenance of a tree that its owner reads or drives.
#include "lsm/lsm_tree.h"

namespace larch {

namespace {

uint64_t SumOverTables(const TreeSnapshot& snapshot, uint64_t (Table::*figure)()) {
  uint64_t sum = 0;
  for (int level = 0; level < snapshot.NumLevels(); level++) {
    for (const auto& t : snapshot.GetLevelTables(level)) sum += ((*t).*figure)();
  }
  return sum;
}

}  // namespace

void LSMTree::EvictBloomFilter() {
  std::shared_ptr<TreeSnapshot> snapshot = GetTreeSnapshot();
  for (int level = snapshot->GetMaxLevel(); level >= 0; level--) {
    std::shared_ptr<Table> lowest;
    for (const auto& t : snapshot->GetLevelTables(level)) {
      if (t->HasBloomFilter() && (!lowest || t->GetID() < lowest->GetID())) lowest = t;
    }
    if (lowest) {
      lowest->DropBloomFilter();
      return;
    }
  }
}

void LSMTree::GetSnapshotFiles(const Snapshot& snapshot, const SnapshotFileCallback& callback) {
  const std::shared_ptr<TreeSnapshot>& ts = snapshot.treeSnapshot;
  if (!ts) return;
  callback(ts->GetStateFileName(), ts->GetHeldBytes(), std::string(ts->GetEncryptionKeyID()));
  for (int level = 0; level < ts->NumLevels(); level++) {
    for (const auto& t : ts->GetLevelTables(level)) {
      callback(t->GetFileName(), t->GetFileSize(), t->GetEncryptionKeyID().ToString());
    }
  }
}

std::set<std::string> LSMTree::GetEncryptionKeyIDs(const Snapshot& snapshot) {
  std::set<std::string> ids;
  GetSnapshotFiles(snapshot, [&ids](const std::string&, uint64_t, const std::string& keyId) {
    if (!keyId.empty()) ids.insert(keyId);
  });
  return ids;
}

uint64_t LSMTree::GetIndexBlocksSize() const {
  std::lock_guard<std::mutex> l(treeMutex);
  return SumOverTables(*treeSnapshot, &Table::GetIndexBlocksSize);
}

uint64_t LSMTree::GetDataBlocksSize() const {
  std::lock_guard<std::mutex> l(treeMutex);
  return SumOverTables(*treeSnapshot, &Table::GetDataBlocksCompressedSize);
}

uint64_t LSMTree::GetDataBlocksLen() const {
  std::lock_guard<std::mutex> l(treeMutex);
  return SumOverTables(*treeSnapshot, &Table::GetDataBlocksSize);
}

}  // namespace larch
