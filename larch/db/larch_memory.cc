// Memory control and the engine-wide flushes: the quota, the resource usage,
// the block-cache and write-cache limits, bloom-filter eviction, and the
// flushes and syncs of the write cache.

#include <algorithm>

#include "db/larch_impl.h"
#include "lsm/memtable/block_pool.h"
#include "lsm/tree_snapshot.h"
#include "util/block_cache.h"
#include "util/execution_env.h"
#include "wal/wal.h"

namespace larch {

void Larch::Impl::setMemoryQuota(uint64_t quota) {
  const double r = config.MemoryQuotaLowWaterMarkRatio;
  memoryQuota.store(quota);
  memoryQuotaLowWaterMark.store(static_cast<uint64_t>(static_cast<double>(quota) * r));
  bloomFilterMemoryQuota.store(static_cast<uint64_t>((1 - r) * static_cast<double>(quota)));
}

// The setters may run while Open or Close runs on another thread: they see
// the log as the getters do, under stateMutex and only once Open has
// recovered through it, so that they never touch a log still being built or
// already freed; the stores they see are those opened so far.
void Larch::Impl::SetMemoryQuota(uint64_t quota, bool evictNow) {
  setMemoryQuota(quota);
  {
    std::shared_lock<std::shared_mutex> lock(stateMutex);
    if (!opened) {
      logger->Log(kLogInfo,
                  "Larch::SetMemoryQuota quota:{} memoryQuotaLowWaterMark:{} "
                  "bloomFilterMemoryQuota:{}",
                  quota, memoryQuotaLowWaterMark.load(), bloomFilterMemoryQuota.load());
      return;
    }
    const ResourceUsage u = resourceUsage(statsWal);
    logger->Log(kLogInfo,
                "Larch::SetMemoryQuota quota:{} memoryQuotaLowWaterMark:{} "
                "bloomFilterMemoryQuota:{} WriteCacheMemUsed:{} BloomFilterMemUsed:{} "
                "IndexBlockSize:{} TableMetaMemUsed:{} WALMemUsed:{} BufferMemUsed:{}",
                quota, memoryQuotaLowWaterMark.load(), bloomFilterMemoryQuota.load(),
                u.WriteCacheMemUsed, u.BloomFilterMemUsed, u.IndexBlockSize, u.TableMetaMemUsed,
                u.WALMemUsed, u.BufferMemUsed);
    adjustMemoryLimits(u, evictNow, statsWal);
  }
  tryEvictBloomFilters();
}

Larch::Impl::ResourceUsage Larch::Impl::resourceUsage(const WAL* log) const {
  ResourceUsage u = usageForLimits(log);
  if (config.EnableBlockCache) u.BlockCacheMemUsed = blockCache->MemUsed();
  return u;
}

Larch::Impl::ResourceUsage Larch::Impl::usageForLimits(const WAL* log) const {
  ResourceUsage u;
  if (log != nullptr) u.WALMemUsed = log->GetMemUsed();
  // Runs after every batch of an engine without a log: the list's storage
  // is kept per thread, its references are not.
  thread_local std::vector<std::shared_ptr<KVStore>> stores;
  kvstoreSet->GetKVStoreList(stores);
  for (const auto& store : stores) {
    const KVStore::ResourceFigures f = store->GetResourceFigures();
    u.WriteCacheMemUsed += f.writeCacheMemUsed;
    u.BloomFilterMemUsed += f.bloomFilterMemUsed;
    u.IndexBlockSize += f.indexBlocksSize;
    u.TableMetaMemUsed += f.tableMetaMemUsed;
    u.BufferMemUsed += f.bufferMemUsed;
    u.DataBlocksSize += f.dataBlocksSize;
  }
  stores.clear();
  return u;
}

void Larch::Impl::adjustMemoryLimits(const ResourceUsage& u, bool evictNow, WAL* log) {
  std::lock_guard<std::mutex> lock(memoryLimitsMutex);
  const uint64_t lowWaterMark = memoryQuotaLowWaterMark.load();
  const uint64_t used = u.BloomFilterMemUsed + u.TableMetaMemUsed + u.WALMemUsed + u.BufferMemUsed;
  uint64_t available = 0;
  if (used < lowWaterMark) {
    available = lowWaterMark - used;
  } else {
    logger->Log(kLogDebug,
                "Larch::Impl::adjustMemoryLimits Exceeding memoryQuotaLowWaterMark:{} "
                "bloomFilterMemQuota:{} used:{} BloomFilterMemUsed:{} TableMetaMemUsed:{} "
                "WALMemUsed:{} BufferMemUsed:{}",
                lowWaterMark, bloomFilterMemoryQuota.load(), used, u.BloomFilterMemUsed,
                u.TableMetaMemUsed, u.WALMemUsed, u.BufferMemUsed);
  }
  uint64_t b = static_cast<uint64_t>((1 - config.WriteCacheRatio) * static_cast<double>(available));
  uint64_t cacheable = u.IndexBlockSize;
  if (config.EnableDataBlockCaching) cacheable += u.DataBlocksSize;
  // Never more than a quarter beyond what the cache could hold.
  if (cacheable < b) b = std::min(b, static_cast<uint64_t>(static_cast<double>(cacheable) * 1.25));
  if (!blockCacheEnabled.load() || b < config.MinBlockCacheSize) b = 0;
  blockCache->SetCapacity(b, evictNow);

  const uint64_t w = std::min(config.MaxWriteCacheSize, available - b);
  const uint64_t memtables = std::max<uint64_t>(config.LSMNumMemtables, 1);
  setWriteCacheLimit(w / memtables);
  if (log != nullptr) log->SetLowMemory(w < memtables);
}

void Larch::Impl::setWriteCacheLimit(uint64_t bytes) {
  writeCacheLimit.store(bytes);
  // Active and frozen memtables together hold up to this much.
  memtableBlockPool->SetCapacity(bytes * std::max<uint64_t>(config.LSMNumMemtables, 1));
}

void Larch::Impl::EnableBlockCache(bool enable) {
  blockCacheEnabled.exchange(enable);
  // As SetMemoryQuota, beside Open and Close.
  std::shared_lock<std::shared_mutex> lock(stateMutex);
  adjustMemoryLimits(resourceUsage(statsWal), true, statsWal);
}

void Larch::Impl::tryEvictBloomFilters() {
  std::lock_guard<std::mutex> lock(bloomEvictionMutex);
  const std::vector<std::shared_ptr<KVStore>> stores = kvstoreSet->GetKVStoreList();
  const size_t n = stores.size();
  uint64_t sum = 0;
  for (const auto& store : stores) sum += store->GetBloomFilterMemUsed();
  const uint64_t quota = bloomFilterMemoryQuota.load();
  if (n == 0 || sum <= quota) return;
  const uint64_t target =
      static_cast<uint64_t>(static_cast<double>(quota) * config.BloomFilterEvictionTargetRatio);
  const uint64_t need = sum - target;
  const size_t k = bloomEvictionCursor;
  uint64_t freed = 0;
  uint64_t freedAtLastTurn = 0;
  for (size_t step = 1;; ++step) {
    const size_t pos = (k + step) % n;
    KVStore& store = *stores[pos];
    const uint64_t before = store.GetBloomFilterMemUsed();
    store.EvictBloomFilters();
    const uint64_t after = store.GetBloomFilterMemUsed();
    if (after < before) freed += before - after;
    if (pos == k % n) {
      // A whole turn that freed nothing more: no store can drop a filter.
      if (freed == freedAtLastTurn) return;
      freedAtLastTurn = freed;
    }
    bloomEvictionCursor = static_cast<uint16_t>(pos);
    if (freed >= need) return;
  }
}

bool Larch::Impl::walOverSize() const {
  if (wal == nullptr) return false;
  WALStats stats;
  wal->GetStats(stats);
  return stats.DiskUsed > config.MaxWALSize;
}

Status Larch::Impl::tryRunPurger(KVStore& store, bool force) {
  if (!force && (!config.SpareFlag1 || !store.IsPurgerDue())) return Status();
  std::lock_guard<std::mutex> lock(purgerMutex);
  if (!force && nActivePurgers.load() >= GetExpiryPurgerNumActiveThreadsLimit()) return Status();
  nActivePurgers.fetch_add(1);
  const Status s = store.RunPurger(
      [this, vbid = store.GetVBID()] {
        nActivePurgers.fetch_sub(1);
        nPurgerRuns.fetch_add(1);
        ExecutionEnvGuard guard(DefaultExecutionEnv());
        logger->Log(kLogDebug, "Completed running expiry purger for kvstore:{}", vbid);
      },
      force, {});
  // A run the tree refused never calls back.
  if (!s.ok()) nActivePurgers.fetch_sub(1);
  return s;
}

Status Larch::Impl::tryWriteCacheFlush(BlockingMode blocking, KVStore::FlushMode mode) {
  const bool everyStore = blocking == BlockingMode::Blocking || walOverSize();
  KVStore::FlushMode flushMode = mode;
  if (everyStore) {
    flushMode = mode == KVStore::FlushMode::PersistentWithFusion
                    ? KVStore::FlushMode::PersistentWithFusion
                    : KVStore::FlushMode::Sync;
    if (config.DumpDebugStats) engineStats->DumpDebugStats();
  }
  // Without automatic checkpoints a store keeps no state but the host's
  // checkpoints and refuses the sync flush; the host's Sync answers that
  // refusal as SyncKVStore does for a store holding what its newest
  // checkpoint does not. Departure: an OK there would promise writes that a
  // reopen loses.
  bool walBehind = false;
  if (!everyStore && mode == KVStore::FlushMode::Persistent && wal != nullptr) {
    walBehind = kvstoreSet->GetOldestWALOffset(wal) < wal->GetSyncOffset();
  }
  // The host's own Sync hears of a failed flush; the heartbeat and the
  // throttle call in the background and drop theirs. A store not open
  // (mounted, or shut down meanwhile) holds no writes: nothing failed.
  const bool reportFlushes = blocking == BlockingMode::Blocking;
  const auto holdsWrites = [this](const KVStore& store) {
    const KVStore::State state = store.GetState();
    if (state != KVStore::State::Opened && state != KVStore::State::Paused) return false;
    return config.EnableAutoCheckpointing || store.HoldsMoreThanItsNewestCheckpoint();
  };
  Status firstFailure;
  for (const auto& store : kvstoreSet->GetKVStoreList()) {
    if (!readOnly.load()) (void)tryRunPurger(*store, false);
    const bool flush =
        everyStore || store->NeedsCheckpoint() || (walBehind && store->IsCheckpointCreationDue());
    if (flush) {
      const Status s = store->Flush(wal, flushMode, blocking);
      if (reportFlushes && firstFailure.ok() && !s.ok() && holdsWrites(*store)) firstFailure = s;
    }
    // Purges and compactions since the last pass change what reads see.
    store->UpdateHistoryRetention(false);
  }
  adjustMemoryLimits(GetResourceUsage(), false);
  const Status trimmed = tryWALTrim(false);
  return firstFailure.ok() ? trimmed : firstFailure;
}

Status Larch::Impl::Sync(bool flush, bool useMode3) {
  if (readOnly.load()) return Status(Status::ReadOnly, "Sync not supported in read only mode");
  if (flush) {
    return tryWriteCacheFlush(BlockingMode::Blocking, useMode3
                                                          ? KVStore::FlushMode::PersistentWithFusion
                                                          : KVStore::FlushMode::Normal);
  }
  if (wal != nullptr) return wal->Sync();
  return Status();
}

Status Larch::Impl::SyncKVStore(uint16_t vbid, bool useMode3) {
  if (readOnly.load()) return Status(Status::ReadOnly, "Sync not supported in read only mode");
  return syncKVStore(
      vbid, useMode3 ? KVStore::FlushMode::PersistentWithFusion : KVStore::FlushMode::Sync);
}

Status Larch::Impl::syncKVStore(uint16_t vbid, KVStore::FlushMode mode) {
  WALOffset syncPoint;
  if (wal != nullptr) {
    Status s = wal->Sync();
    if (!s.ok()) return s;
    syncPoint = wal->GetSyncOffset();
  }
  auto [gs, store] = GetKVStore(vbid);
  if (gs.code() > Status::OkDocNotFound) return gs;
  if ((mode == KVStore::FlushMode::Normal || mode == KVStore::FlushMode::Sync) && wal != nullptr) {
    std::shared_ptr<KVStoreSnapshot> disk = store->GetLatestDiskSnapshot();
    // A flush that writes no state moves the disk snapshot too; only the
    // replay offset, the newest state's position, says the store's writes
    // are in a state, so a rollback to the high seqno after such a flush
    // still finds a state that holds every write.
    if (disk != nullptr && disk->keySnapshot != nullptr &&
        disk->keySnapshot->treeSnapshot != nullptr &&
        !(disk->keySnapshot->treeSnapshot->walOffset < syncPoint) &&
        !(store->GetReplayOffset() < syncPoint)) {
      return Status();
    }
  }
  Status s = store->Flush(wal, mode, BlockingMode::Blocking);
  adjustMemoryLimits(GetResourceUsage(), false);
  return s;
}

}  // namespace larch
