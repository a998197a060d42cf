// The engine as the statistics see it.

#include "db/larch_impl.h"
#include "util/encryption/encryption_manager.h"
#include "util/thread_pool.h"
#include "wal/wal.h"

namespace larch {

EngineFigures Larch::Impl::StatsView::GetEngineFigures() {
  const Impl& e = impl;
  EngineFigures f;
  f.StatsPeriodMs = e.config.StatsRefreshInterval;
  f.EnableBlockCache = e.config.EnableBlockCache;
  f.EnableDataBlockCaching = e.config.EnableDataBlockCaching;
  f.LSMNumMemtables = e.config.LSMNumMemtables;
  f.MemoryQuota = e.memoryQuota.load();
  f.MemoryQuotaLowWaterMark = e.memoryQuotaLowWaterMark.load();
  f.WriteCacheLimitPerMemtable = e.writeCacheLimit.load();
  f.BloomFilterMemoryQuota = e.bloomFilterMemoryQuota.load();
  f.NActivePurgers = e.nActivePurgers.load();
  f.NPurgerRuns = e.nPurgerRuns.load();
  f.NDropEncryptionKeysCompacts = e.nDropEncryptionKeysCompacts.load();
  f.NumActiveSnapshots = static_cast<uint64_t>(e.numActiveSnapshots->load());
  f.ConfigFileSize = e.configFileSize.load();
  f.FlushWaitGroupCounter = e.flushWg.Count();
  return f;
}

std::pair<Status, StatsSource::KVStoreRef> Larch::Impl::StatsView::GetKVStore(uint16_t vbid) {
  auto [s, store] = impl.GetKVStore(vbid);
  if (store == nullptr) return {s, nullptr};
  return {s, std::move(store)};
}

std::vector<StatsSource::KVStoreRef> Larch::Impl::StatsView::GetOpenKVStores() {
  std::vector<KVStoreRef> refs;
  for (auto& store : impl.kvstoreSet->GetKVStoreList()) {
    refs.push_back(std::move(store));
  }
  return refs;
}

std::string Larch::Impl::StatsView::GetReplayWALOffset() {
  std::shared_lock<std::shared_mutex> lock(impl.stateMutex);
  return impl.kvstoreSet->GetOldestWALOffset(impl.statsWal).String();
}

// The log may go between HasWAL and the calls after it: each answers as
// for no log then.
bool Larch::Impl::StatsView::HasWAL() {
  std::shared_lock<std::shared_mutex> lock(impl.stateMutex);
  return impl.statsWal != nullptr;
}

void Larch::Impl::StatsView::GetWALStats(WALStats& stats) {
  std::shared_lock<std::shared_mutex> lock(impl.stateMutex);
  if (impl.statsWal != nullptr) impl.statsWal->GetStats(stats);
}

uint64_t Larch::Impl::StatsView::GetWALTotalMemUsed() {
  std::shared_lock<std::shared_mutex> lock(impl.stateMutex);
  return impl.statsWal != nullptr ? impl.statsWal->GetTotalMemUsed() : 0;
}

uint64_t Larch::Impl::StatsView::GetWALMemUsed() {
  std::shared_lock<std::shared_mutex> lock(impl.stateMutex);
  return impl.statsWal != nullptr ? impl.statsWal->GetMemUsed() : 0;
}

StatsSource::QueuedTasks Larch::Impl::StatsView::GetQueuedTasks() {
  std::shared_lock<std::shared_mutex> lock(impl.stateMutex);
  if (impl.threadPool == nullptr) return {};
  return {impl.threadPool->GetNumQueuedTasks(ThreadPool::WorkerType::Flusher),
          impl.threadPool->GetNumQueuedTasks(ThreadPool::WorkerType::Compactor)};
}

void Larch::Impl::StatsView::AddEncryptionStats(EncryptionStats& stats) {
  if (impl.encryptionMgr != nullptr) impl.encryptionMgr->AddStats(stats);
}

}  // namespace larch
