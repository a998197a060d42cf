// The KV store's write cache: the memtables of its three trees, and the
// flush that the engine's write throttle and memory-optimised batches use to
// turn them into tables.

#include "kvstore/kvstore.h"

namespace larch {

uint64_t KVStore::GetWriteCacheMemUsed() const {
  if (state.load() != State::Opened && state.load() != State::Paused) return 0;
  return keyTree->GetMemtableMemUsed() + seqTree->GetMemtableMemUsed() +
         localTree->GetMemtableMemUsed();
}

Status KVStore::flushWriteCacheLocked() {
  flushInProgress.store(true);
  const bool counted = config.flushWg != nullptr && config.flushWg->Add(1);
  Status result;
  for (LSMTree* t : {keyTree.get(), seqTree.get(), localTree.get()}) {
    const Status s = t->FlushMemtableAfterTxn(true);
    if (!s.ok()) result = s;
  }
  flushInProgress.store(false);
  if (counted) config.flushWg->Add(-1);
  return result;
}

Status KVStore::FlushWriteCache() {
  // Shutdown waits for the flush; the trees stay while it runs.
  std::lock_guard<std::mutex> sg(shutdownMutex);
  const State s = state.load();
  if (s != State::Opened && s != State::Paused) return Status();
  std::lock_guard<std::mutex> wg(writeMutex);
  return flushWriteCacheLocked();
}

}  // namespace larch
