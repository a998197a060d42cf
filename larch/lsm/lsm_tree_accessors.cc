// Figures and maintenance of a tree that its owner reads or drives.
#include "lsm/lsm_tree.h"
#include "lsm/memtable/memtable.h"

namespace larch {

namespace {

uint64_t NonNegative(int64_t n) { return n < 0 ? 0 : static_cast<uint64_t>(n); }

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

// The tree snapshot keeps these sums as its tables come and go: the write
// throttle reads them on every pass, which must not walk every table.
uint64_t LSMTree::GetIndexBlocksSize() const {
  std::lock_guard<std::mutex> l(treeMutex);
  return NonNegative(treeSnapshot->indexBlocksSize.load());
}

uint64_t LSMTree::GetDataBlocksSize() const {
  std::lock_guard<std::mutex> l(treeMutex);
  return NonNegative(treeSnapshot->dataBlocksCompressedSize.load());
}

LSMTree::LimitFigures LSMTree::GetLimitFigures() const {
  std::lock_guard<std::mutex> l(treeMutex);
  LimitFigures f;
  f.memtableMemUsed = activeMemtable ? activeMemtable->MemoryUsed() : 0;
  f.indexBlocksSize = NonNegative(treeSnapshot->indexBlocksSize.load());
  f.dataBlocksSize = NonNegative(treeSnapshot->dataBlocksCompressedSize.load());
  return f;
}

uint64_t LSMTree::GetDataBlocksLen() const {
  std::lock_guard<std::mutex> l(treeMutex);
  return NonNegative(treeSnapshot->dataBlocksSize.load());
}

}  // namespace larch
