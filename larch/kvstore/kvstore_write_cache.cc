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

// Each tree freezes its memtable between transactions and writes it out
// without holding the writer back. The trees live as long as the store,
// whose destructor waits for a queued or running flush.
Status KVStore::flushTrees() {
  const State s = state.load();
  if (s != State::Opened && s != State::Paused) return Status();
  Status result;
  for (LSMTree* t : {keyTree.get(), seqTree.get(), localTree.get()}) {
    FlushWork work = t->NewFlush();
    const Status ts = work.Run();
    if (!ts.ok()) result = ts;
  }
  return result;
}

}  // namespace larch
