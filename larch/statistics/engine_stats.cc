#include "statistics/engine_stats.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "util/block_cache.h"
#include "util/logger.h"

namespace larch {
namespace {

constexpr uint64_t kFSBlockSize = 4096;

int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// base + ms in nanoseconds, saturating at the ends of the range.
int64_t AddMillis(int64_t base, int64_t ms) {
  int64_t nanos;
  if (__builtin_mul_overflow(ms, int64_t(1'000'000), &nanos)) {
    return ms > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  int64_t sum;
  if (__builtin_add_overflow(base, nanos, &sum)) {
    return nanos > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

// a - b, or 0 when b is larger: amplification never divides a wrapped
// difference.
uint64_t Minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

float Ratio(uint64_t num, uint64_t den) {
  return static_cast<float>(num) / static_cast<float>(den);
}

// Adds one KV store's record into the engine record and the write-path
// reader total.
void MergeKVStoreStats(LarchStats& g, const KVStoreStats& kv, ReaderStats& setReader) {
  g.keyStats += kv.keyStats;
  g.seqStats += kv.seqStats;
  g.localStats += kv.localStats;
  g.backupStats += kv.BackupStats;
  g.NGets += kv.NGets;
  g.NSets += kv.NSets;
  g.NInserts += kv.NInserts;
  g.NDeletes += kv.NDeletes;
  g.NCommitBatches += kv.NCommitBatches;
  g.NFlushes += kv.NFlushes;
  g.NMemoryOptimisedCommitBatches += kv.NMemoryOptimisedCommitBatches;
  g.NDocTransforms += kv.NDocTransforms;
  g.BytesOutgoing += kv.BytesOutgoing;
  g.BytesIncoming += kv.BytesIncoming;
  g.NumNormalFlushes += kv.NumNormalFlushes;
  g.NumSyncFlushes += kv.NumSyncFlushes;
  g.NumPersistentFlushes += kv.NumPersistentFlushes;
  g.IteratorMemUsed += kv.IteratorMemUsed;
  g.NBloomFilterHits += kv.NBloomFilterHits;
  g.NBloomFilterMisses += kv.NBloomFilterMisses;
  g.NBloomFilterCacheHits += kv.NBloomFilterCacheHits;
  g.NBloomFilterCacheMisses += kv.NBloomFilterCacheMisses;
  g.HistoryDiskUsage += kv.HistoryDiskUsage;
  g.HistoryLogicalDataSize += kv.HistoryLogicalDataSize;
  g.HistoryLogicalDiskSize += kv.HistoryLogicalDiskSize;
  g.LogicalDataSize += kv.LogicalDataSize;
  g.LogicalDiskSize += kv.LogicalDiskSize;
  g.NonHistoryLogicalDataSize += kv.NonHistoryLogicalDataSize;
  g.NonHistoryLogicalDiskSize += kv.NonHistoryLogicalDiskSize;
  g.TotalDiskUsage += kv.TotalDiskUsage;
  g.WastedSpace += kv.WastedSpace;
  if (!kv.seqStats.LevelStats.empty()) {
    g.DataBlocksSize += kv.seqStats.LevelStats.back().DataBlocksSize;
    g.DataBlocksCompressSize += kv.seqStats.LevelStats.back().DataBlocksCompressSize;
  }
  g.FusionFSStats += kv.FusionFSStats;
  setReader += kv.SetReader;
}

bool SameStores(const std::vector<StatsSource::KVStoreRef>& a,
                const std::vector<StatsSource::KVStoreRef>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

EngineStats::EngineStats(StatsSource* source, Logger* logger, bool enableFileHistograms,
                         uint64_t numFileShards)
    : source(source), logger(logger), periodicTime(MonotonicNanos()) {
  if (enableFileHistograms) {
    for (uint64_t i = 0; i < std::max<uint64_t>(numFileShards, 1); ++i) {
      fileShards.push_back(std::make_unique<LarchFileStats>());
      histogramMemUsed += fileShards.back()->GetMemoryUsage();
    }
  }
  histograms = std::make_unique<LarchHistogramStats>();
  histogramMemUsed += histograms->GetMemoryUsage();
}

void EngineStats::GetStats(LarchStats& stats, int64_t maxAgeMs) {
  nGetStats.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(statsMutex);
  const int64_t now = MonotonicNanos();
  // Before the first gathering the cached record is the constructed one and
  // its time the clock's origin: a maxAge reaching back that far serves it.
  if (maxAgeMs != 0 && now < AddMillis(cacheTime, maxAgeMs)) {
    stats = cached;
    stats.NGetStats = nGetStats.load(std::memory_order_relaxed);
    return;
  }
  const int64_t start = MonotonicNanos();
  GatherStats(stats);
  cacheTime = now;
  cached = stats;
  histograms->GetStatsTime.addValueAndCount(uint64_t(MonotonicNanos() - start) / 1000, 1);
}

void EngineStats::GatherStats(LarchStats& stats) {
  nGetStatsComputed.fetch_add(1, std::memory_order_relaxed);
  const EngineFigures fig = source->GetEngineFigures();
  LarchStats g;
  g.NGetStats = nGetStats.load(std::memory_order_relaxed);
  g.NGetStatsComputed = nGetStatsComputed.load(std::memory_order_relaxed);
  BlockCache* cache = source->GetBlockCache();

  if (cache != nullptr) {
    g.BlockCacheHits = cache->Hits();
    g.BlockCacheMisses = cache->Misses();
    const float lookups =
        static_cast<float>(g.BlockCacheHits) + static_cast<float>(g.BlockCacheMisses);
    if (lookups > 0) g.BlockCacheHitRatio = static_cast<float>(g.BlockCacheHits) / lookups * 100;
  }
  g.FlushWaitGroupCounter = fig.FlushWaitGroupCounter;
  const bool hasWAL = source->HasWAL();
  if (hasWAL) source->GetWALStats(g.walStats);

  // A store that leaves the set meanwhile is in the list or in the retained
  // record, never in both and never in neither.
  std::vector<StatsSource::KVStoreRef> stores;
  KVStoreStats retained;
  for (;;) {
    stores = source->GetOpenKVStores();
    retained = source->GetRetainedStats();
    if (SameStores(stores, source->GetOpenKVStores())) break;
  }
  ReaderStats setReader;
  for (const auto& store : stores) MergeKVStoreStats(g, store->GetStats(), setReader);
  MergeKVStoreStats(g, retained, setReader);

  LSMTreeStats t;
  t += g.keyStats;
  t += g.seqStats;
  t += g.localStats;

  g.FSReadBytes = sumFileShards(&LarchFileStats::ReadBytes);
  g.FSPhysicalReadBytes = sumFileShards(&LarchFileStats::PhysicalReadBytes);
  g.FSWriteBytes = sumFileShards(&LarchFileStats::WriteBytes);
  g.FSPhysicalWriteBytes = sumFileShards(&LarchFileStats::PhysicalWriteBytes);

  g.NReadBytes = t.NReadBytes;
  g.NReadBytesCompact = t.CompactReader.NReadBytes;
  g.NReadBytesFileCountCompact = t.FileCountCompactReader.NReadBytes;
  g.NReadBytesGet = t.Reader.NReadBytes;
  g.NReadBytesSet = setReader.NReadBytes;
  g.NReadIOs = t.NReadIOs;
  g.NReadIOsSet = setReader.NReadIOs;
  g.NReadIOsGet = t.Reader.NReadIOs;
  g.NWriteBytes = g.walStats.NWriteBytes + t.NWriteBytes;
  g.NWriteBytesCompact = t.CompactWriter.NWriteBytes;
  g.NWriteBytesFileCountCompact = t.FileCountCompactWriter.NWriteBytes;
  g.NWriteIOs = g.walStats.NWrites + t.NWriteIOs;
  g.NSyncs = t.NSyncs;
  g.NCompacts = t.NCompacts;
  g.NRetryCompacts = t.NRetryCompacts;
  g.NTTLCompacts = t.NTTLCompacts;
  g.NFileCountCompacts = t.NFileCountCompacts;
  g.NDataLevelFileCountCompacts = t.NDataLevelFileCountCompacts;
  g.NDataLevelCompacts = t.NDataLevelCompacts;
  g.NInternalFragmentationCompacts = t.NInternalFragmentationCompacts;
  g.NWriterCompacts = t.NWriterCompacts;
  g.NTablesCreated = t.NTablesCreated;
  g.NTablesDeleted = t.NTablesDeleted;
  g.NTableFiles = static_cast<uint64_t>(t.NTableFiles);
  g.HistorySizeBytesEvicted = t.HistorySizeBytesEvicted;
  g.HistoryTimeBytesEvicted = t.HistoryTimeBytesEvicted;
  g.CheckpointOverhead = t.CheckpointOverhead;
  g.CheckpointOverheadPeriod = t.CheckpointOverheadPeriod;
  g.TreeSnapshotMemoryUsed = t.TreeSnapshotMemoryUsed;
  g.ReadAheadBufferMemUsed = t.ReadAheadBufferMemUsed;
  g.BufferMemUsed = t.BufferMemUsed;
  g.LSMTreeObjectMemUsed = t.LSMTreeObjectMemUsed;
  g.TableObjectMemUsed = t.TableObjectMemUsed;
  g.ManagedFileObjectMemUsed = t.ManagedFileObjectMemUsed;
  g.TableMetaMemUsed = t.TableMetaMemUsed;
  g.IteratorMemUsed += t.IteratorMemUsed;
  g.WriteCacheMemUsed = t.MemtablesMemUsed;

  g.MemoryQuota = fig.MemoryQuota;
  g.MemoryQuotaLowWaterMark = fig.MemoryQuotaLowWaterMark;
  g.BloomFilterMemoryQuota = fig.BloomFilterMemoryQuota;
  g.WriteCacheQuota = fig.LSMNumMemtables * fig.WriteCacheLimitPerMemtable;
  if (fig.EnableBlockCache && cache != nullptr) {
    g.BlockCacheQuota = cache->Capacity();
    g.BlockCacheMemUsed = cache->MemUsed();
    g.BlockCacheBlockSize = cache->BlockBytes();
    g.NBlocksCached = cache->NBlocksCached();
    g.NBlocksDropped = cache->NBlocksDropped();
  }
  g.ActiveIndexBlocksSize = t.ActiveIndexBlocksSize;
  g.TotalIndexBlocksSize = t.TotalIndexBlocksSize;
  g.ActiveBloomFilterSize = t.ActiveBloomFilterSize;
  g.TotalBloomFilterSize = t.TotalBloomFilterSize;
  g.NonResidentBloomFilterSize = t.NonResidentBloomFilterSize;
  g.TotalBloomFilterMemUsed = t.TotalBloomFilterMemUsed;
  g.ActiveDiskUsage = t.ActiveDiskUsage;

  g.TotalDiskUsage += fig.ConfigFileSize + (hasWAL ? g.walStats.DiskUsed : 0);
  if (hasWAL) {
    g.WALMemUsed = source->GetWALTotalMemUsed();
    g.WALBufferMemUsed = source->GetWALMemUsed();
  }
  g.HistogramMemUsed = histogramMemUsed;
  g.TotalMemUsed = g.TableObjectMemUsed + g.LSMTreeObjectMemUsed + 8 + g.WriteCacheMemUsed +
                   g.TotalBloomFilterMemUsed + g.BlockCacheMemUsed + g.TableMetaMemUsed +
                   g.WALMemUsed + g.BufferMemUsed + g.TreeSnapshotMemoryUsed + g.HistogramMemUsed +
                   g.ManagedFileObjectMemUsed + g.IteratorMemUsed +
                   source->GetKVStoreSetMemoryUsed();

  if (g.BloomFilterMemoryQuota != 0) {
    g.BloomFilterMemUsedRatio = Ratio(g.TotalBloomFilterMemUsed, g.BloomFilterMemoryQuota);
  }
  if (const uint64_t own = Minus(g.BytesIncoming, g.localStats.BytesIncoming); own != 0) {
    g.WriteAmp = Ratio(g.NWriteBytes, own);
  }
  if (g.BytesOutgoing != 0) {
    g.ReadAmp = Ratio(Minus(g.NReadBytes, g.NReadBytesSet), g.BytesOutgoing);
    g.ReadAmpGet = Ratio(Minus(g.NReadBytesGet, g.NReadBytesSet), g.BytesOutgoing);
  }
  if (g.NGets != 0) {
    g.ReadIOAmp = Ratio(Minus(g.NReadIOsGet, g.NReadIOsSet), g.NGets);
    g.BytesPerRead = Ratio(Minus(g.NReadBytesGet, g.NReadBytesSet), g.NGets);
  }
  if (g.NSets != 0) g.ReadIOAmpSet = Ratio(g.NReadIOsSet, g.NSets);

  g.ReplayWALOffset = source->GetReplayWALOffset();

  const uint64_t indexBytes = g.keyStats.ActiveIndexBlocksSize +
                              g.keyStats.ActiveDataBlocksCompressSize +
                              g.seqStats.ActiveIndexBlocksSize;
  if (indexBytes != 0) g.IndexResidentRatio = Ratio(g.BlockCacheMemUsed, indexBytes);
  if (!fig.EnableDataBlockCaching) {
    if (indexBytes != 0) g.ResidentRatio = std::min(1.0f, g.IndexResidentRatio);
  } else if (const uint64_t cacheable = indexBytes + g.seqStats.ActiveDataBlocksCompressSize;
             cacheable != 0) {
    g.ResidentRatio = std::min(1.0f, Ratio(g.BlockCacheMemUsed, cacheable));
  }
  if (const uint64_t probes = g.NBloomFilterHits + g.NBloomFilterMisses; probes != 0) {
    g.BloomFilterFPR = Ratio(g.NBloomFilterMisses, probes);
  }
  const StatsSource::QueuedTasks queued = source->GetQueuedTasks();
  g.FlushQueueSize = queued.Flusher;
  g.CompactQueueSize = queued.Compactor;
  g.NActivePurgers = fig.NActivePurgers;
  g.NPurgerRuns = fig.NPurgerRuns;
  g.NDropEncryptionKeysCompacts = fig.NDropEncryptionKeysCompacts;
  source->AddEncryptionStats(g.encryptionStats);
  g.NumKVStores = stores.size();
  g.NumActiveSnapshots = fig.NumActiveSnapshots;

  const TreeBlockSizes sizes = getTreeBlockSizes();
  g.SeqTreeDataBlockSize = sizes.SeqTreeDataBlockSize;
  g.SeqTreeIndexBlockSize = sizes.SeqTreeIndexBlockSize;
  g.SeqTreeValueBlockSize = sizes.SeqTreeValueBlockSize;
  g.KeyTreeDataBlockSize = sizes.KeyTreeDataBlockSize;
  g.KeyTreeIndexBlockSize = sizes.KeyTreeIndexBlockSize;
  g.FSBlockSize = kFSBlockSize;

  if (g.DataBlocksCompressSize != 0) {
    const double size = static_cast<double>(g.DataBlocksSize);
    const double compressed = static_cast<double>(g.DataBlocksCompressSize);
    g.DataBlocksCompressionRatio = size / compressed;
    g.DataBlocksSpaceReductionEstimate = (size - compressed) / size * 100;
  }
  if (g.ActiveDiskUsage != 0) {
    g.CheckpointOverheadRatio = Ratio(g.CheckpointOverhead, g.ActiveDiskUsage);
  }
  computeFragmentationStats(g);
  stats = std::move(g);
  updatePeriodicStats(stats, fig.StatsPeriodMs);
}

void EngineStats::computeFragmentationStats(LarchStats& g) const {
  float d = 1.0f;
  if (g.LogicalDiskSize != 0) {
    g.FragmentationWithHistory =
        g.LogicalDiskSize < g.LogicalDataSize
            ? 0.0f
            : Ratio(g.LogicalDiskSize - g.LogicalDataSize, g.LogicalDiskSize);
    d = Ratio(g.ActiveDiskUsage, g.LogicalDiskSize);
  }
  if (g.NonHistoryLogicalDiskSize != 0) {
    g.Fragmentation = g.NonHistoryLogicalDiskSize < g.NonHistoryLogicalDataSize
                          ? 0.0f
                          : Ratio(g.NonHistoryLogicalDiskSize - g.NonHistoryLogicalDataSize,
                                  g.NonHistoryLogicalDiskSize);
  }
  auto scaled = [d](uint64_t logical) {
    return static_cast<uint64_t>(static_cast<float>(logical) * d);
  };
  g.ActiveDataSize = std::min(g.ActiveDiskUsage, scaled(g.LogicalDataSize));
  g.HistoryDataSize = std::min(g.HistoryDiskUsage, scaled(g.HistoryLogicalDataSize));
  const uint64_t disk = Minus(g.TotalDiskUsage, g.HistoryDiskUsage);
  if (disk == 0) return;
  const uint64_t live = std::min(scaled(Minus(g.LogicalDataSize, g.HistoryLogicalDataSize)),
                                 Minus(g.ActiveDiskUsage, g.HistoryDiskUsage));
  g.FragmentationWithOverhead = disk < live ? 0.0f : Ratio(disk - live, disk);
}

void EngineStats::updatePeriodicStats(LarchStats& s, int64_t periodMs) {
  std::lock_guard<std::mutex> lock(periodicMutex);
  const LarchStats& c = current;
  const LarchStats& p = previous;
  auto delta = [&](uint64_t LarchStats::*f) { return static_cast<float>(c.*f - p.*f); };
  const float seconds = static_cast<float>(periodMs) / 1000;
  auto rate = [&](uint64_t LarchStats::*f) { return seconds != 0 ? delta(f) / seconds : 0.0f; };
  s.NGetsPerSec = rate(&LarchStats::NGets);
  s.NSetsPerSec = rate(&LarchStats::NSets);
  s.NInsertsPerSec = rate(&LarchStats::NInserts);
  s.NDeletesPerSec = rate(&LarchStats::NDeletes);
  s.NBloomFilterHitsPerSec = rate(&LarchStats::NBloomFilterHits);
  s.NBloomFilterMissesPerSec = rate(&LarchStats::NBloomFilterMisses);
  s.BlockCacheHitsPerSec = rate(&LarchStats::BlockCacheHits);
  s.BlockCacheMissesPerSec = rate(&LarchStats::BlockCacheMisses);
  s.NCommitBatchesPerSec = rate(&LarchStats::NCommitBatches);
  s.NFlushesPerSec = rate(&LarchStats::NFlushes);
  s.NMemoryOptimisedCommitBatchesPerSec = rate(&LarchStats::NMemoryOptimisedCommitBatches);
  s.NCompactsPerSec = rate(&LarchStats::NCompacts);
  s.NSyncsPerSec = rate(&LarchStats::NSyncs);
  s.NGetStatsPerSec = rate(&LarchStats::NGetStats);
  s.NGetStatsComputedPerSec = rate(&LarchStats::NGetStatsComputed);
  s.NReadBytesPerSec = rate(&LarchStats::NReadBytes);
  s.NReadBytesSetPerSec = rate(&LarchStats::NReadBytesSet);
  s.NReadBytesGetPerSec = rate(&LarchStats::NReadBytesGet);
  s.NReadBytesCompactPerSec = rate(&LarchStats::NReadBytesCompact);
  s.BytesOutgoingPerSec = rate(&LarchStats::BytesOutgoing);
  s.NReadIOsPerSec = rate(&LarchStats::NReadIOs);
  s.NReadIOsSetPerSec = rate(&LarchStats::NReadIOsSet);
  s.NReadIOsGetPerSec = rate(&LarchStats::NReadIOsGet);
  s.BytesIncomingPerSec = rate(&LarchStats::BytesIncoming);
  s.NWriteBytesPerSec = rate(&LarchStats::NWriteBytes);
  s.NWriteIOsPerSec = rate(&LarchStats::NWriteIOs);
  s.NWriteBytesCompactPerSec = rate(&LarchStats::NWriteBytesCompact);

  auto ratio = [](float num, float den) { return den != 0 ? num / den : 0.0f; };
  const float hits = delta(&LarchStats::BlockCacheHits);
  const float misses = delta(&LarchStats::BlockCacheMisses);
  s.RecentBlockCacheHitRatio = ratio(hits, hits + misses) * 100;
  s.RecentWriteAmp = ratio(delta(&LarchStats::NWriteBytes), delta(&LarchStats::BytesIncoming));
  s.RecentReadAmp = ratio(delta(&LarchStats::NReadBytes), delta(&LarchStats::BytesOutgoing));
  s.RecentReadAmpGet = ratio(delta(&LarchStats::NReadBytesGet), delta(&LarchStats::BytesOutgoing));
  s.RecentReadIOAmp = ratio(delta(&LarchStats::NReadIOsGet), delta(&LarchStats::NGets));
  s.RecentReadIOAmpSet = ratio(delta(&LarchStats::NReadIOsSet), delta(&LarchStats::NSets));
  s.RecentBytesPerRead = ratio(delta(&LarchStats::NReadBytesGet), delta(&LarchStats::NGets));
  const float bfHits = delta(&LarchStats::NBloomFilterHits);
  const float bfMisses = delta(&LarchStats::NBloomFilterMisses);
  s.RecentBloomFilterFPR = ratio(bfMisses, bfHits + bfMisses);
}

void EngineStats::RefreshPeriodic() {
  const int64_t periodMs = source->GetEngineFigures().StatsPeriodMs;
  int64_t now;
  {
    std::lock_guard<std::mutex> lock(periodicMutex);
    now = MonotonicNanos();
    if (now <= AddMillis(periodicTime, periodMs)) return;
  }
  LarchStats fresh;
  GetStats(fresh, 0);
  std::lock_guard<std::mutex> lock(periodicMutex);
  periodicTime = now;
  previous = std::move(current);
  current = std::move(fresh);
}

std::pair<KVStoreStats, Status> EngineStats::GetKVStoreStats(uint16_t vbid) {
  auto [status, store] = source->GetKVStore(vbid);
  if (status.code() >= Status::InternalError || store == nullptr) return {KVStoreStats(), status};
  return {store->GetStats(), status};
}

TreeBlockSizes EngineStats::getTreeBlockSizes() {
  for (uint16_t vbid : source->GetKVStoreList()) {
    auto [status, store] = source->GetKVStore(vbid);
    if (status.code() < Status::InternalError && store != nullptr)
      return store->GetTreeBlockSizes();
  }
  return {};
}

uint64_t EngineStats::sumFileShards(std::atomic<uint64_t> LarchFileStats::*counter) const {
  uint64_t sum = 0;
  for (const auto& shard : fileShards) sum += ((*shard).*counter).load(std::memory_order_relaxed);
  return sum;
}

void EngineStats::GetFileStats(LarchFileStats& stats) {
  for (const auto& shard : fileShards) stats += *shard;
}

void EngineStats::GetHistogramStats(LarchHistogramStats& stats) { stats += *histograms; }

DBSizeInfo EngineStats::GetDBSizeInfo() {
  DBSizeInfo info;
  for (uint16_t vbid : source->GetKVStoreList()) {
    auto [status, store] = source->GetKVStore(vbid);
    if (status.code() >= Status::InternalError || store == nullptr) continue;
    const auto [disk, data] = store->GetDBSizeInfo();
    info.DiskSize += disk;
    info.DataSize += data;
  }
  info.DiskSize += source->GetEngineFigures().ConfigFileSize;
  if (source->HasWAL()) {
    WALStats wal;
    source->GetWALStats(wal);
    info.DiskSize += wal.DiskUsed;
  }
  return info;
}

void EngineStats::DumpDebugStats() {
  LarchStats s;
  GetStats(s, 0);
  const double incoming = static_cast<double>(s.keyStats.BytesIncoming) +
                          static_cast<double>(s.seqStats.BytesIncoming) +
                          static_cast<double>(s.localStats.BytesIncoming) + 0.01;
  auto per = [](uint64_t num, double den) { return static_cast<double>(num) / den; };
  logger->Log(
      kLogInfo,
      "DebugStats: writeamp:{} (wal:{}, keyIndex:{}({}), seqAmp:{}({})), bytesperread:{}, "
      "readioamp:{}, writecachesize:{}, bfsize:{}, indexsize:{}",
      s.WriteAmp, per(s.walStats.NWriteBytes, incoming), per(s.keyStats.NWriteBytes, incoming),
      per(s.keyStats.NWriteBytes, static_cast<double>(s.keyStats.BytesIncoming)),
      per(s.seqStats.NWriteBytes, incoming),
      per(s.seqStats.NWriteBytes, static_cast<double>(s.seqStats.BytesIncoming)), s.BytesPerRead,
      s.ReadIOAmp, s.WriteCacheMemUsed, s.TotalBloomFilterMemUsed, s.TotalIndexBlocksSize);
}

}  // namespace larch
