// The KV store's write cache: the memtables of its three trees and the
// dropped versions waiting for the next flush.

#include "kvstore/kvstore.h"

namespace larch {

uint64_t KVStore::GetWriteCacheMemUsed() const {
  return writeCacheOf(keyTree->GetMemtableMemUsed() + seqTree->GetMemtableMemUsed() +
                      localTree->GetMemtableMemUsed());
}

uint64_t KVStore::writeCacheOf(uint64_t memtables) const {
  const State s = state.load();
  if (s != State::Opened && s != State::Paused) return 0;
  return memtables + docSeqCollector.PendingBytes();
}

void KVStore::addDroppedVersions(FlushWork& seqWork) {
  std::unique_ptr<DocSequenceBuffer> dropped = docSeqCollector.TakeBuffer();
  if (dropped->MemoryUsed() != 0) seqWork.AddDocSequenceBuffer(std::move(dropped));
}

}  // namespace larch
