#include "statistics/kvstore_stats.h"

#include "statistics/stats_json.h"

namespace larch {

void KVStoreStats::FillFromTrees(uint64_t extraDiskBytes, uint64_t sharedMemBytes) {
  LSMTreeStats t;
  t += keyStats;
  t += seqStats;
  t += localStats;
  NReadBytes = t.NReadBytes;
  NReadBytesCompact = t.CompactReader.NReadBytes;
  NReadBytesGet = t.Reader.NReadBytes;
  NReadIOs = t.NReadIOs;
  NReadIOsGet = t.Reader.NReadIOs;
  NWriteBytes = t.NWriteBytes;
  NWriteBytesCompact = t.CompactWriter.NWriteBytes;
  NWriteIOs = t.NWriteIOs;
  NSyncs = t.NSyncs;
  NTablesCreated = t.NTablesCreated;
  NTablesDeleted = t.NTablesDeleted;
  PendingDeleteLockOverrides = t.PendingDeleteLockOverrides;
  NTableFiles = static_cast<uint64_t>(t.NTableFiles);
  NCompacts = t.NCompacts;
  NRetryCompacts = t.NRetryCompacts;
  NFileCountCompacts = t.NFileCountCompacts;
  NWriterCompacts = t.NWriterCompacts;
  NBloomFilterHits = t.NBloomFilterHits;
  NBloomFilterMisses = t.NBloomFilterMisses;
  NBloomFilterCacheHits = t.NBloomFilterCacheHits;
  NBloomFilterCacheMisses = t.NBloomFilterCacheMisses;
  HistorySizeBytesEvicted = seqStats.HistorySizeBytesEvicted;
  HistoryTimeBytesEvicted = seqStats.HistoryTimeBytesEvicted;
  ItemCount = keyStats.ItemCount;
  TotalItemCount = keyStats.TotalItemCount;
  MemtablesMemUsed = t.MemtablesMemUsed;
  BufferMemUsed = t.BufferMemUsed;
  ActiveIndexBlocksSize = t.ActiveIndexBlocksSize;
  ActiveDiskUsage = t.ActiveDiskUsage;
  TotalIndexBlocksSize = t.TotalIndexBlocksSize;
  TotalIndexBlocksUncompressedSize = t.TotalIndexBlocksUncompressedSize;
  TotalDiskUsage = t.TotalDiskUsage + extraDiskBytes;
  WastedSpace = t.WastedSpace;
  HistoryDiskUsage = seqStats.HistoryDiskUsage;
  HistoryLogicalDataSize = seqStats.HistoryLogicalDataSize;
  HistoryLogicalDiskSize = seqStats.HistoryLogicalDiskSize;
  HistoryStartTimestamp = seqStats.HistoryStartTimestamp;
  NonHistoryLogicalDataSize = seqStats.NonHistoryLogicalDataSize;
  NonHistoryLogicalDiskSize = seqStats.NonHistoryLogicalDiskSize;
  TableMetaMemUsed = t.TableMetaMemUsed;
  LogicalDataSize = static_cast<uint64_t>(seqStats.LogicalDataSize);
  LogicalDiskSize = static_cast<uint64_t>(seqStats.LogicalDiskSize);
  CheckpointOverhead = t.CheckpointOverhead;
  TreeSnapshotMemoryUsed = t.TreeSnapshotMemoryUsed;
  ActiveBloomFilterSize = t.ActiveBloomFilterSize;
  TotalBloomFilterSize = t.TotalBloomFilterSize;
  NonResidentBloomFilterSize = t.NonResidentBloomFilterSize;
  TotalBloomFilterMemUsed = t.TotalBloomFilterMemUsed;
  TotalMemUsed = t.LSMTreeObjectMemUsed + t.ManagedFileObjectMemUsed + t.TableObjectMemUsed +
                 t.TableMetaMemUsed + t.MemtablesMemUsed + t.TotalBloomFilterMemUsed +
                 t.BufferMemUsed + t.TreeSnapshotMemoryUsed + IteratorMemUsed + sharedMemBytes;
  SharedMemUsed = sharedMemBytes;
  Finalize();
}

void KVStoreStats::AddCounters(const KVStoreStats& o) {
  NGets += o.NGets;
  NSets += o.NSets;
  NInserts += o.NInserts;
  NDeletes += o.NDeletes;
  NFlushes += o.NFlushes;
  NMemoryOptimisedCommitBatches += o.NMemoryOptimisedCommitBatches;
  NDocTransforms += o.NDocTransforms;
  NCommitBatches += o.NCommitBatches;
  BytesIncoming += o.BytesIncoming;
  BytesOutgoing += o.BytesOutgoing;
  NumNormalFlushes += o.NumNormalFlushes;
  NumSyncFlushes += o.NumSyncFlushes;
  NumPersistentFlushes += o.NumPersistentFlushes;
  NReadBytes += o.NReadBytes;
  NReadBytesCompact += o.NReadBytesCompact;
  NReadBytesGet += o.NReadBytesGet;
  NReadIOs += o.NReadIOs;
  NReadIOsGet += o.NReadIOsGet;
  NWriteBytes += o.NWriteBytes;
  NWriteBytesCompact += o.NWriteBytesCompact;
  NWriteIOs += o.NWriteIOs;
  NSyncs += o.NSyncs;
  NTablesCreated += o.NTablesCreated;
  NTablesDeleted += o.NTablesDeleted;
  PendingDeleteLockOverrides += o.PendingDeleteLockOverrides;
  NTableFiles += o.NTableFiles;
  NCompacts += o.NCompacts;
  NRetryCompacts += o.NRetryCompacts;
  NFileCountCompacts += o.NFileCountCompacts;
  NWriterCompacts += o.NWriterCompacts;
  NBloomFilterHits += o.NBloomFilterHits;
  NBloomFilterMisses += o.NBloomFilterMisses;
  NBloomFilterCacheHits += o.NBloomFilterCacheHits;
  NBloomFilterCacheMisses += o.NBloomFilterCacheMisses;
  HistorySizeBytesEvicted += o.HistorySizeBytesEvicted;
  HistoryTimeBytesEvicted += o.HistoryTimeBytesEvicted;
  keyStats.AddCounters(o.keyStats);
  seqStats.AddCounters(o.seqStats);
  localStats.AddCounters(o.localStats);
  SetReader += o.SetReader;
  BackupStats += o.BackupStats;
  FusionFSStats.AddCounters(o.FusionFSStats);
}

void KVStoreStats::AddSizes(const KVStoreStats& o) {
  ItemCount += o.ItemCount;
  TotalItemCount += o.TotalItemCount;
  MemtablesMemUsed += o.MemtablesMemUsed;
  IteratorMemUsed += o.IteratorMemUsed;
  BufferMemUsed += o.BufferMemUsed;
  ActiveIndexBlocksSize += o.ActiveIndexBlocksSize;
  ActiveDiskUsage += o.ActiveDiskUsage;
  TotalIndexBlocksSize += o.TotalIndexBlocksSize;
  TotalIndexBlocksUncompressedSize += o.TotalIndexBlocksUncompressedSize;
  TotalDiskUsage += o.TotalDiskUsage;
  WastedSpace += o.WastedSpace;
  HistoryDiskUsage += o.HistoryDiskUsage;
  HistoryLogicalDataSize += o.HistoryLogicalDataSize;
  HistoryLogicalDiskSize += o.HistoryLogicalDiskSize;
  if (o.HistoryStartTimestamp != 0 &&
      (HistoryStartTimestamp == 0 || o.HistoryStartTimestamp < HistoryStartTimestamp)) {
    HistoryStartTimestamp = o.HistoryStartTimestamp;
  }
  NonHistoryLogicalDataSize += o.NonHistoryLogicalDataSize;
  NonHistoryLogicalDiskSize += o.NonHistoryLogicalDiskSize;
  TableMetaMemUsed += o.TableMetaMemUsed;
  LogicalDataSize += o.LogicalDataSize;
  LogicalDiskSize += o.LogicalDiskSize;
  CheckpointOverhead += o.CheckpointOverhead;
  TreeSnapshotMemoryUsed += o.TreeSnapshotMemoryUsed;
  ActiveBloomFilterSize += o.ActiveBloomFilterSize;
  TotalBloomFilterSize += o.TotalBloomFilterSize;
  NonResidentBloomFilterSize += o.NonResidentBloomFilterSize;
  TotalBloomFilterMemUsed += o.TotalBloomFilterMemUsed;
  SharedMemUsed += o.SharedMemUsed;
  TotalMemUsed += o.TotalMemUsed;
  FusionFSStats.AddSizes(o.FusionFSStats);
  keyStats.AddSizes(o.keyStats);
  seqStats.AddSizes(o.seqStats);
  localStats.AddSizes(o.localStats);
  Finalize();
}

void KVStoreStats::Finalize() {
  if (!seqStats.LevelStats.empty() && seqStats.LevelStats.back().DataBlocksSize != 0) {
    const LSMLevelStats& last = seqStats.LevelStats.back();
    DataCompressionRatio =
        static_cast<float>(last.DataBlocksSize) / static_cast<float>(last.DataBlocksCompressSize);
  }
  if (NonHistoryLogicalDiskSize != 0) {
    Fragmentation =
        NonHistoryLogicalDiskSize < NonHistoryLogicalDataSize
            ? 0.0f
            : static_cast<float>(NonHistoryLogicalDiskSize - NonHistoryLogicalDataSize) /
                  static_cast<float>(NonHistoryLogicalDiskSize);
  }
  if (ActiveDiskUsage != 0) {
    CheckpointOverheadRatio =
        static_cast<float>(CheckpointOverhead) / static_cast<float>(ActiveDiskUsage);
  }
  if (BytesIncoming != 0) {
    WriteAmp = static_cast<float>(NWriteBytes) / static_cast<float>(BytesIncoming);
  }
  if (BytesOutgoing != 0) {
    // Write-path reads are not reads for callers; a difference below 0
    // counts as none.
    const uint64_t setBytes = SetReader.NReadBytes;
    const uint64_t reads = NReadBytes > setBytes ? NReadBytes - setBytes : 0;
    const uint64_t gets = NReadBytesGet > setBytes ? NReadBytesGet - setBytes : 0;
    ReadAmp = static_cast<float>(reads) / static_cast<float>(BytesOutgoing);
    ReadAmpGet = static_cast<float>(gets) / static_cast<float>(BytesOutgoing);
  }
}

void KVStoreStatsToJSON(nlohmann::json& out, const KVStoreStats& s) {
  nlohmann::json j = nlohmann::json::object();
  LARCH_STATS_JSON(j, s, NGets);
  LARCH_STATS_JSON(j, s, NSets);
  LARCH_STATS_JSON(j, s, NInserts);
  LARCH_STATS_JSON(j, s, NDeletes);
  LARCH_STATS_JSON(j, s, NFlushes);
  LARCH_STATS_JSON(j, s, NMemoryOptimisedCommitBatches);
  LARCH_STATS_JSON(j, s, NDocTransforms);
  LARCH_STATS_JSON(j, s, NCommitBatches);
  LARCH_STATS_JSON(j, s, BytesIncoming);
  LARCH_STATS_JSON(j, s, BytesOutgoing);
  LARCH_STATS_JSON(j, s, NumNormalFlushes);
  LARCH_STATS_JSON(j, s, NumSyncFlushes);
  LARCH_STATS_JSON(j, s, NumPersistentFlushes);
  LARCH_STATS_JSON(j, s, NReadBytes);
  LARCH_STATS_JSON(j, s, NReadBytesCompact);
  LARCH_STATS_JSON(j, s, NReadBytesGet);
  LARCH_STATS_JSON(j, s, NReadIOs);
  LARCH_STATS_JSON(j, s, NReadIOsGet);
  LARCH_STATS_JSON(j, s, NWriteBytes);
  LARCH_STATS_JSON(j, s, NWriteBytesCompact);
  LARCH_STATS_JSON(j, s, NWriteIOs);
  LARCH_STATS_JSON(j, s, NSyncs);
  LARCH_STATS_JSON(j, s, NTablesCreated);
  LARCH_STATS_JSON(j, s, NTablesDeleted);
  LARCH_STATS_JSON(j, s, PendingDeleteLockOverrides);
  LARCH_STATS_JSON(j, s, NTableFiles);
  LARCH_STATS_JSON(j, s, NCompacts);
  LARCH_STATS_JSON(j, s, NRetryCompacts);
  LARCH_STATS_JSON(j, s, NFileCountCompacts);
  LARCH_STATS_JSON(j, s, NWriterCompacts);
  LARCH_STATS_JSON(j, s, NBloomFilterHits);
  LARCH_STATS_JSON(j, s, NBloomFilterMisses);
  LARCH_STATS_JSON(j, s, NBloomFilterCacheHits);
  LARCH_STATS_JSON(j, s, NBloomFilterCacheMisses);
  LARCH_STATS_JSON(j, s, HistorySizeBytesEvicted);
  LARCH_STATS_JSON(j, s, HistoryTimeBytesEvicted);
  LARCH_STATS_JSON(j, s, ItemCount);
  LARCH_STATS_JSON(j, s, TotalItemCount);
  LARCH_STATS_JSON(j, s, MemtablesMemUsed);
  LARCH_STATS_JSON(j, s, ActiveIndexBlocksSize);
  LARCH_STATS_JSON(j, s, ActiveDiskUsage);
  LARCH_STATS_JSON(j, s, TotalIndexBlocksSize);
  LARCH_STATS_JSON(j, s, TotalIndexBlocksUncompressedSize);
  LARCH_STATS_JSON(j, s, TotalDiskUsage);
  LARCH_STATS_JSON(j, s, WastedSpace);
  LARCH_STATS_JSON(j, s, HistoryDiskUsage);
  LARCH_STATS_JSON(j, s, HistoryLogicalDataSize);
  LARCH_STATS_JSON(j, s, HistoryLogicalDiskSize);
  LARCH_STATS_JSON(j, s, HistoryStartTimestamp);
  LARCH_STATS_JSON(j, s, NonHistoryLogicalDataSize);
  LARCH_STATS_JSON(j, s, NonHistoryLogicalDiskSize);
  LARCH_STATS_JSON(j, s, TableMetaMemUsed);
  LARCH_STATS_JSON(j, s, LogicalDataSize);
  LARCH_STATS_JSON(j, s, LogicalDiskSize);
  LARCH_STATS_JSON(j, s, CheckpointOverhead);
  LARCH_STATS_JSON(j, s, TreeSnapshotMemoryUsed);
  LARCH_STATS_JSON(j, s, ActiveBloomFilterSize);
  LARCH_STATS_JSON(j, s, TotalBloomFilterSize);
  LARCH_STATS_JSON(j, s, NonResidentBloomFilterSize);
  LARCH_STATS_JSON(j, s, TotalBloomFilterMemUsed);
  LARCH_STATS_JSON(j, s, TotalMemUsed);
  LARCH_STATS_JSON(j, s, DataCompressionRatio);
  LARCH_STATS_JSON(j, s, Fragmentation);
  LARCH_STATS_JSON(j, s, CheckpointOverheadRatio);
  LARCH_STATS_JSON(j, s, WriteAmp);
  LARCH_STATS_JSON(j, s, ReadAmp);
  LARCH_STATS_JSON(j, s, ReadAmpGet);
  BackupStatsToJSON(j["BackupStats"], s.BackupStats);
  FusionFSStatsToJSON(j["FusionFSStats"], s.FusionFSStats);
  out = std::move(j);
}

std::ostream& operator<<(std::ostream& os, const KVStoreStats& s) {
  return StreamStats(os, s, KVStoreStatsToJSON);
}

}  // namespace larch
