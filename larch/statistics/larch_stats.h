#pragma once

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "platform/export.h"
#include "statistics/backup_stats.h"
#include "statistics/encryption_stats.h"
#include "statistics/fusion_fs_stats.h"
#include "statistics/lsm_tree_stats.h"
#include "statistics/wal_stats.h"

namespace larch {

// The engine-wide statistics record: the field names are the keys of its
// JSON document. "Summed" figures are sums over the KV stores; rates
// (PerSec) and Recent ratios cover the last statistics period. A plain
// copyable value without a lock: callers convert their own copies.
struct LARCH_EXPORT LarchStats {
  // Operation and I/O counters.
  uint64_t NGets = 0;
  uint64_t NSets = 0;
  uint64_t NInserts = 0;
  uint64_t NDeletes = 0;
  uint64_t NCommitBatches = 0;
  uint64_t NFlushes = 0;
  uint64_t NMemoryOptimisedCommitBatches = 0;
  uint64_t NDocTransforms = 0;
  uint64_t NumNormalFlushes = 0;
  uint64_t NumSyncFlushes = 0;
  // Flushes in flight (the engine's flush wait group).
  int64_t FlushWaitGroupCounter = 0;
  uint64_t NumPersistentFlushes = 0;
  uint64_t BytesOutgoing = 0;
  uint64_t NReadBytes = 0;
  uint64_t FSReadBytes = 0;
  uint64_t FSPhysicalReadBytes = 0;
  uint64_t NReadBytesCompact = 0;
  uint64_t NReadBytesFileCountCompact = 0;
  uint64_t NReadBytesGet = 0;
  uint64_t NReadBytesSet = 0;
  uint64_t NReadIOs = 0;
  uint64_t NReadIOsSet = 0;
  uint64_t NReadIOsGet = 0;
  uint64_t BytesIncoming = 0;
  uint64_t NWriteBytes = 0;
  uint64_t FSWriteBytes = 0;
  uint64_t FSPhysicalWriteBytes = 0;
  uint64_t NWriteBytesCompact = 0;
  uint64_t NWriteBytesFileCountCompact = 0;
  uint64_t NWriteIOs = 0;
  uint64_t NSyncs = 0;
  uint64_t NGetStats = 0;
  uint64_t NGetStatsComputed = 0;
  // Compaction and table counters.
  uint64_t NCompacts = 0;
  uint64_t NRetryCompacts = 0;
  uint64_t NTTLCompacts = 0;
  // An engine counter, not a sum over trees.
  uint64_t NDropEncryptionKeysCompacts = 0;
  uint64_t NFileCountCompacts = 0;
  uint64_t NDataLevelFileCountCompacts = 0;
  uint64_t NDataLevelCompacts = 0;
  uint64_t NInternalFragmentationCompacts = 0;
  uint64_t NWriterCompacts = 0;
  uint64_t NTablesCreated = 0;
  uint64_t NTablesDeleted = 0;
  uint64_t NTableFiles = 0;
  // Quotas and memory.
  uint64_t MemoryQuota = 0;
  uint64_t MemoryQuotaLowWaterMark = 0;
  uint64_t BloomFilterMemoryQuota = 0;
  uint64_t NActivePurgers = 0;
  uint64_t NPurgerRuns = 0;
  uint64_t BlockCacheQuota = 0;
  uint64_t BlockCacheMemUsed = 0;
  uint64_t BlockCacheBlockSize = 0;
  uint64_t NBlocksCached = 0;
  uint64_t NBlocksDropped = 0;
  uint64_t WriteCacheQuota = 0;
  uint64_t WriteCacheMemUsed = 0;
  uint64_t BufferMemUsed = 0;
  uint64_t HistogramMemUsed = 0;
  uint64_t LSMTreeObjectMemUsed = 0;
  uint64_t TotalMemUsed = 0;
  uint64_t ActiveIndexBlocksSize = 0;
  uint64_t TotalIndexBlocksSize = 0;
  uint64_t TableObjectMemUsed = 0;
  uint64_t IteratorMemUsed = 0;
  uint64_t ManagedFileObjectMemUsed = 0;
  uint64_t TableMetaMemUsed = 0;
  uint64_t WALMemUsed = 0;
  uint64_t WALBufferMemUsed = 0;
  uint64_t TreeSnapshotMemoryUsed = 0;
  uint64_t ReadAheadBufferMemUsed = 0;
  // Bloom filters.
  uint64_t NBloomFilterHits = 0;
  uint64_t NBloomFilterMisses = 0;
  uint64_t NBloomFilterCacheHits = 0;
  uint64_t NBloomFilterCacheMisses = 0;
  float BloomFilterFPR = 0;
  uint64_t ActiveBloomFilterSize = 0;
  uint64_t TotalBloomFilterSize = 0;
  uint64_t NonResidentBloomFilterSize = 0;
  uint64_t TotalBloomFilterMemUsed = 0;
  float BloomFilterMemUsedRatio = 0;
  // History, disk and data sizes.
  uint64_t HistorySizeBytesEvicted = 0;
  uint64_t HistoryTimeBytesEvicted = 0;
  uint64_t TotalDiskUsage = 0;
  uint64_t HistoryDiskUsage = 0;
  uint64_t ActiveDiskUsage = 0;
  uint64_t LogicalDiskSize = 0;
  uint64_t HistoryLogicalDiskSize = 0;
  uint64_t NonHistoryLogicalDiskSize = 0;
  uint64_t LogicalDataSize = 0;
  uint64_t HistoryDataSize = 0;
  uint64_t ActiveDataSize = 0;
  uint64_t HistoryLogicalDataSize = 0;
  uint64_t NonHistoryLogicalDataSize = 0;
  uint64_t WastedSpace = 0;
  float Fragmentation = 0;
  float FragmentationWithHistory = 0;
  float FragmentationWithOverhead = 0;
  int64_t CheckpointOverheadPeriod = 0;
  float CheckpointOverheadRatio = 0;
  uint64_t CheckpointOverhead = 0;
  // Block cache and table blocks.
  uint64_t BlockCacheHits = 0;
  uint64_t BlockCacheMisses = 0;
  float BlockCacheHitRatio = 0;
  double DataBlocksCompressionRatio = 0;
  double DataBlocksSpaceReductionEstimate = 0;
  uint64_t DataBlocksSize = 0;
  uint64_t DataBlocksCompressSize = 0;
  uint64_t SeqTreeDataBlockSize = 0;
  uint64_t SeqTreeIndexBlockSize = 0;
  uint64_t SeqTreeValueBlockSize = 0;
  uint64_t KeyTreeDataBlockSize = 0;
  uint64_t KeyTreeIndexBlockSize = 0;
  uint64_t FSBlockSize = 0;
  uint64_t FlushQueueSize = 0;
  uint64_t CompactQueueSize = 0;
  // Whole-life amplification.
  float WriteAmp = 0;
  float ReadAmp = 0;
  float ReadAmpGet = 0;
  float ReadIOAmp = 0;
  float ReadIOAmpSet = 0;
  float BytesPerRead = 0;
  // Per-second rates and recent ratios.
  float NGetsPerSec = 0;
  float NSetsPerSec = 0;
  float NInsertsPerSec = 0;
  float NBloomFilterHitsPerSec = 0;
  float NBloomFilterMissesPerSec = 0;
  float BlockCacheHitsPerSec = 0;
  float BlockCacheMissesPerSec = 0;
  float RecentBlockCacheHitRatio = 0;
  float NDeletesPerSec = 0;
  float NCommitBatchesPerSec = 0;
  float NFlushesPerSec = 0;
  float NMemoryOptimisedCommitBatchesPerSec = 0;
  float NCompactsPerSec = 0;
  float NGetStatsPerSec = 0;
  float NGetStatsComputedPerSec = 0;
  float NSyncsPerSec = 0;
  float NReadBytesPerSec = 0;
  float NReadBytesSetPerSec = 0;
  float NReadBytesGetPerSec = 0;
  float NReadBytesCompactPerSec = 0;
  float BytesOutgoingPerSec = 0;
  float NReadIOsPerSec = 0;
  float NReadIOsSetPerSec = 0;
  float NReadIOsGetPerSec = 0;
  float BytesIncomingPerSec = 0;
  float NWriteBytesPerSec = 0;
  float NWriteIOsPerSec = 0;
  float NWriteBytesCompactPerSec = 0;
  float RecentWriteAmp = 0;
  float RecentReadAmp = 0;
  float RecentReadAmpGet = 0;
  float RecentReadIOAmp = 0;
  float RecentReadIOAmpSet = 0;
  float RecentBytesPerRead = 0;
  float RecentBloomFilterFPR = 0;
  // Replay position ("segment:offset"), residency and counts.
  std::string ReplayWALOffset;
  float IndexResidentRatio = 0;
  float ResidentRatio = 0;
  uint64_t NumKVStores = 0;
  uint64_t NumActiveSnapshots = 0;
  // What the last open dropped from a damaged log under AllowWALDamageLoss:
  // the valid records and the bytes cut, and per store the seqnos they
  // held, "<vbid>:<first>-<last>" joined by ","; all empty without a loss.
  uint64_t RecoveryDroppedRecords = 0;
  uint64_t RecoveryDroppedBytes = 0;
  std::string RecoveryDroppedSeqnos;
  // Nested records.
  LSMTreeStats keyStats;
  LSMTreeStats seqStats;
  LSMTreeStats localStats;
  WALStats walStats;
  BackupStats backupStats;
  larch::FusionFSStats FusionFSStats;
  EncryptionStats encryptionStats;

  // The record's JSON document (172 members, ordered by key).
  nlohmann::json JSON();
};

// Replaces `out` with the record's JSON object.
LARCH_EXPORT void LarchStatsToJSON(nlohmann::json& out, const LarchStats& s);
// Compact at stream width 0 (also for "{}" in log lines), else indented by
// the width in fill characters.
LARCH_EXPORT std::ostream& operator<<(std::ostream& os, const LarchStats& s);

}  // namespace larch
