// The KV store's resource figures and requested compactions, each forwarded
// to its trees in key, seq, local order.

#include <exception>

#include "kvstore/kvstore.h"

namespace larch {
namespace {

bool Selects(Larch::StoreType selected, Larch::StoreType tree) {
  return selected == tree || selected == Larch::StoreType::All;
}

// The key index's data blocks count with the index blocks: every read looks
// up its key there, while values live in the seq index.
uint64_t IndexBlocks(const LSMTree::LimitFigures& key, const LSMTree::LimitFigures& seq,
                     const LSMTree::LimitFigures& local) {
  return key.indexBlocksSize + key.dataBlocksSize + seq.indexBlocksSize + local.indexBlocksSize;
}

uint64_t DataBlocks(const LSMTree::LimitFigures& seq, const LSMTree::LimitFigures& local) {
  return seq.dataBlocksSize + local.dataBlocksSize;
}

}  // namespace

uint64_t KVStore::GetBloomFilterMemUsed() const { return keyTree->GetBloomFilterMemUsed(); }

uint64_t KVStore::GetIndexBlocksSize() const {
  return IndexBlocks(keyTree->GetLimitFigures(), seqTree->GetLimitFigures(),
                     localTree->GetLimitFigures());
}

uint64_t KVStore::GetDataBlocksSize() const {
  return DataBlocks(seqTree->GetLimitFigures(), localTree->GetLimitFigures());
}

KVStore::ResourceFigures KVStore::GetResourceFigures() const {
  const LSMTree::LimitFigures key = keyTree->GetLimitFigures();
  const LSMTree::LimitFigures seq = seqTree->GetLimitFigures();
  const LSMTree::LimitFigures local = localTree->GetLimitFigures();
  ResourceFigures f;
  f.writeCacheMemUsed =
      writeCacheOf(key.memtableMemUsed + seq.memtableMemUsed + local.memtableMemUsed);
  f.bloomFilterMemUsed = GetBloomFilterMemUsed();
  f.indexBlocksSize = IndexBlocks(key, seq, local);
  f.tableMetaMemUsed = GetTableMetaMemUsed();
  f.bufferMemUsed = GetBufferMemUsed();
  f.dataBlocksSize = DataBlocks(seq, local);
  return f;
}

uint64_t KVStore::GetDataBlocksUncompressedSize() const {
  return seqTree->GetDataBlocksLen() + localTree->GetDataBlocksLen();
}

uint64_t KVStore::GetTableMetaMemUsed() const {
  return keyTree->GetTableMetaMemUsed() + seqTree->GetTableMetaMemUsed() +
         localTree->GetTableMetaMemUsed();
}

uint64_t KVStore::GetBufferMemUsed() const {
  return keyTree->GetBufferMemUsed() + seqTree->GetBufferMemUsed() + localTree->GetBufferMemUsed();
}

TreeBlockSizes KVStore::GetTreeBlockSizes() {
  TreeBlockSizes sizes;
  sizes.SeqTreeDataBlockSize = GetSeqTreeDataBlockSize();
  sizes.SeqTreeIndexBlockSize = GetSeqTreeIndexBlockSize();
  sizes.SeqTreeValueBlockSize = GetSeqTreeValueBlockSize();
  sizes.KeyTreeDataBlockSize = GetKeyTreeDataBlockSize();
  sizes.KeyTreeIndexBlockSize = GetKeyTreeIndexBlockSize();
  return sizes;
}

std::pair<uint64_t, uint64_t> KVStore::GetDBSizeInfo() {
  uint64_t total = mountFileBytes;
  uint64_t lastLevels = 0;
  for (const LSMTree* t : {keyTree.get(), seqTree.get(), localTree.get()}) {
    total += t->GetTotalSize();
    lastLevels += t->GetLastLevelSizes().second;
  }
  return {total, std::min(total, lastLevels)};
}

Status KVStore::compactTree(LSMTree& tree, const LSMTree::GCContextFactory& context) {
  try {
    return tree.CompactAll(context);
  } catch (const std::exception& e) {
    return Status(Status::InternalError, name + " compaction failed: " + e.what());
  }
}

Status KVStore::Compact(Larch::StoreType storeType, const LSMTree::GCContextFactory& keyContext) {
  std::lock_guard<std::mutex> g(stateMutex);
  Status s = checkWritable();
  if (!s.ok()) return s;
  if (Selects(storeType, Larch::StoreType::KeyIndex)) {
    s = compactTree(*keyTree, keyContext);
    if (!s.ok() || storeType == Larch::StoreType::KeyIndex) return s;
  }
  if (Selects(storeType, Larch::StoreType::SeqIndex)) {
    s = compactTree(*seqTree, {});
    if (!s.ok()) return s;
  }
  if (Selects(storeType, Larch::StoreType::LocalIndex)) s = compactTree(*localTree, {});
  return s;
}

Status KVStore::CompactRange(const Slice& start, const Slice& end,
                             const LSMTree::GCContextFactory& keyContext) {
  std::lock_guard<std::mutex> g(stateMutex);
  const Status s = checkWritable();
  if (!s.ok()) return s;
  try {
    return keyTree->CompactRange(start, end, keyContext);
  } catch (const std::exception& e) {
    return Status(Status::InternalError, name + " compaction failed: " + e.what());
  }
}

bool KVStore::RunCompactions(Larch::StoreType storeType) {
  std::lock_guard<std::mutex> g(stateMutex);
  if (!checkWritable().ok()) return false;
  if (Selects(storeType, Larch::StoreType::KeyIndex) && keyTree->runCompactions()) return true;
  if (Selects(storeType, Larch::StoreType::SeqIndex) && seqTree->runCompactions()) return true;
  return Selects(storeType, Larch::StoreType::LocalIndex) && localTree->runCompactions();
}

bool KVStore::IsCompactionNeeded(Larch::StoreType storeType) {
  std::lock_guard<std::mutex> g(stateMutex);
  if (!checkWritable().ok()) return false;
  const std::pair<Larch::StoreType, LSMTree*> trees[] = {
      {Larch::StoreType::KeyIndex, keyTree.get()},
      {Larch::StoreType::SeqIndex, seqTree.get()},
      {Larch::StoreType::LocalIndex, localTree.get()}};
  for (const auto& [type, tree] : trees) {
    if (Selects(storeType, type) && tree->isCompactionNeeded()) return true;
  }
  return false;
}

void KVStore::StopBGCompaction() {
  std::lock_guard<std::mutex> g(stateMutex);
  for (LSMTree* t : {keyTree.get(), seqTree.get(), localTree.get()}) {
    t->StopBackgroundWork(BackgroundWorkKind::Compaction, false);
  }
}

void KVStore::ResumeBGCompaction() {
  std::lock_guard<std::mutex> g(stateMutex);
  for (LSMTree* t : {keyTree.get(), seqTree.get(), localTree.get()}) {
    t->ResumeBackgroundWork(BackgroundWorkKind::Compaction);
  }
}

}  // namespace larch
