// The KV store's write cache: the memtables of its three trees and the
// dropped versions waiting for the next flush.

#include "kvstore/kvstore.h"

namespace larch {

uint64_t KVStore::GetWriteCacheMemUsed() const {
  if (state.load() != State::Opened && state.load() != State::Paused) return 0;
  return keyTree->GetMemtableMemUsed() + seqTree->GetMemtableMemUsed() +
         localTree->GetMemtableMemUsed() + docSeqCollector.PendingBytes();
}

void KVStore::addDroppedVersions(FlushWork& seqWork) {
  std::unique_ptr<DocSequenceBuffer> dropped = docSeqCollector.TakeBuffer();
  if (dropped->MemoryUsed() != 0) seqWork.AddDocSequenceBuffer(std::move(dropped));
}

}  // namespace larch
