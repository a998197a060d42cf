#include "db/larch_impl.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "statistics/histogram_stats.h"
#include "statistics/wal_stats.h"
#include "wal/wal.h"

namespace larch {

Larch::Impl::Impl(const Config& cfg, WAL* w, LarchHistogramStats* h,
                  KVStoreConfig::EngineServices s)
    : config(cfg),
      wal(w),
      histograms(h),
      services(std::move(s)),
      logger(MakeLogger(cfg.HostLogger, cfg.Path, cfg.LogLevel)),
      readOnly(cfg.ReadOnly),
      kvstoreSet(std::make_unique<KVStoreSet>(config, *logger)) {
  logger->name = config.InstanceName;
}

Larch::Impl::~Impl() {
  kvstoreSet.reset();
  // Stores still held elsewhere count here until they are destroyed.
  kvstoreShutdownWg.Wait();
}

std::shared_ptr<KVStore> Larch::Impl::makeKVStore(uint16_t vbid, uint32_t revision) {
  KVStoreConfig::EngineServices s = services;
  s.kvstoreShutdownWg = &kvstoreShutdownWg;
  s.flushWg = &flushWg;
  s.histogramStats = histograms;
  s.initWALOffset = wal != nullptr ? wal->GetSyncOffset() : WALOffset{};
  return std::make_shared<KVStore>(KVStoreConfig(config, vbid, revision, std::move(s)), vbid,
                                   revision);
}

Status Larch::Impl::createKVStore(uint16_t vbid, uint32_t revision, std::shared_ptr<KVStore>& out,
                                  const std::optional<CreateUsingMountConfig>& mountConfig) {
  if (!mountConfig.has_value()) {
    Status s = kvstoreSet->NewKVStore([&] { return makeKVStore(vbid, revision); });
    if (!s.ok()) return s;
  }
  Status s = kvstoreSet->OpenKVStore(vbid, wal, mountConfig);
  if (!s.ok()) return s;
  out = kvstoreSet->Get(vbid);
  return s;
}

std::pair<Status, std::shared_ptr<KVStore>> Larch::Impl::GetKVStore(uint16_t vbid) const {
  std::shared_ptr<KVStore> store = kvstoreSet->Get(vbid);
  if (store == nullptr) {
    return {Status(Status::InvalidKVStore, "KVStore ID:" + std::to_string(vbid) + " is invalid"),
            nullptr};
  }
  return {Status(), std::move(store)};
}

Status Larch::Impl::checkStatus(const Status& s) const {
  if (s.code() == Status::Invalid || s.code() == Status::Corruption) {
    logger->Log(kLogCritical, "Fatal error: {}", s.Message());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return s;
}

uint64_t Larch::Impl::MemoryUsedWriteCache() const {
  uint64_t total = 0;
  for (const auto& store : kvstoreSet->GetKVStoreList()) total += store->GetWriteCacheMemUsed();
  return total;
}

bool Larch::Impl::writeCacheHasCapacity(const std::vector<WriteOperation>& docs) const {
  uint64_t charge = 0;
  for (const WriteOperation& op : docs) {
    if (op.type != WriteOperation::Upsert && op.type != WriteOperation::Insert) continue;
    charge += op.value.size() + 2 * (op.key.size() + op.meta.size());
  }
  return MemoryUsedWriteCache() + charge <= writeCacheLimit.load();
}

Status Larch::Impl::WriteDocs(uint16_t vbid, const std::vector<WriteOperation>& docs,
                              uint32_t kvsRevision, UpdateStatusCallback updateStatusCallback,
                              PostWriteDocsCallback postWriteDocsCallback,
                              DocTransformCallback docTransformCallback, HistoryMode historyMode) {
  if (readOnly) return Status(Status::ReadOnly, "WriteDocs cannot be invoked in read only mode");
  std::shared_ptr<KVStore> store = kvstoreSet->Get(vbid);
  if (store == nullptr || store->GetRevision() != kvsRevision) {
    store.reset();
    Status s = createKVStore(vbid, kvsRevision, store, std::nullopt);
    if (s.code() > Status::OkDocNotFound) return s;
  }
  const bool memoryOptimised = config.EnableWriteCacheCapacityCheck && !writeCacheHasCapacity(docs);
  const Status status =
      checkStatus(store->WriteDocs(wal, docs, updateStatusCallback, postWriteDocsCallback,
                                   docTransformCallback, historyMode, memoryOptimised));
  store.reset();

  const auto start = std::chrono::steady_clock::now();
  tryThrottleForWriteCache();
  if (histograms != nullptr) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    histograms->FlushWaitTime.addValueAndCount(static_cast<uint64_t>(ns) / 1000, 1);
  }
  return status;
}

void Larch::Impl::tryThrottleForWriteCache() {
  if (wal != nullptr) {
    WALStats walStats;
    wal->GetStats(walStats);
    const uint64_t logged = walStats.NLoggedBytes;
    uint64_t mark = lastThrottleWALBytes.load();
    if (logged - mark < config.WriteCacheThrottleStep) return;
    // One writer claims each step; the others go on writing.
    if (!lastThrottleWALBytes.compare_exchange_strong(mark, logged)) return;
  }
  // Stores flushed in this round and found no smaller: a write cache that
  // flushing cannot shrink must not hold the writer for ever.
  std::vector<const KVStore*> tried;
  while (MemoryUsedWriteCache() > writeCacheLimit.load()) {
    std::shared_ptr<KVStore> best;
    uint64_t bestBytes = 0;
    for (const auto& store : kvstoreSet->GetKVStoreList()) {
      if (store->IsFlushInProgress()) continue;
      if (std::find(tried.begin(), tried.end(), store.get()) != tried.end()) continue;
      const uint64_t bytes = store->GetWriteCacheMemUsed();
      if (bytes > bestBytes) {
        best = store;
        bestBytes = bytes;
      }
    }
    if (best != nullptr) {
      (void)best->Flush(wal, KVStore::FlushMode::Normal, BlockingMode::TryAsync);
      if (!best->IsFlushInProgress() && best->GetWriteCacheMemUsed() >= bestBytes) {
        tried.push_back(best.get());
      }
      continue;
    }
    if (flushWg.Count() == 0) return;
    flushWg.WaitForChange();
    tried.clear();
  }
}

Status Larch::Impl::tryWALTrim(bool rollOver) {
  if (wal == nullptr || readOnly) return Status();
  const WALOffset offset = kvstoreSet->GetOldestWALOffset(wal);
  const bool empty = kvstoreSet->HasNoKVStores();
  if (offset == WALOffset{}) return Status();
  return wal->Trim(offset, empty ? 2 : (rollOver ? 1 : 0));
}

}  // namespace larch
