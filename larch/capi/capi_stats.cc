// Statistics records and statistics dumps.

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "capi/capi_internal.h"
#include "statistics/file_stats.h"
#include "statistics/histogram_stats.h"
#include "statistics/kvstore_stats.h"
#include "statistics/larch_stats.h"
#include "util/json_utils.h"

using namespace larch::capi;
using larch::KVStoreStats;
using larch::LarchStats;
using larch::Status;

namespace {

// Key index blocks, the key index's compressed data blocks and the seq
// index blocks.
uint64_t IndexBlocksTotal(const larch::LSMTreeStats& key, const larch::LSMTreeStats& seq) {
  return key.ActiveIndexBlocksSize + key.ActiveDataBlocksCompressSize + seq.ActiveIndexBlocksSize;
}

void FillEngineRecord(CLarchStats& out, const LarchStats& s) {
  out.NGets = s.NGets;
  out.NSets = s.NSets;
  out.NInserts = s.NInserts;
  out.NDeletes = s.NDeletes;
  out.NCommitBatches = s.NCommitBatches;
  out.NFlushes = s.NFlushes;
  out.NMemoryOptimisedCommitBatches = s.NMemoryOptimisedCommitBatches;
  out.NDocTransforms = s.NDocTransforms;
  out.NumNormalFlushes = s.NumNormalFlushes;
  out.NumSyncFlushes = s.NumSyncFlushes;
  out.NumPersistentFlushes = s.NumPersistentFlushes;
  out.BytesOutgoing = s.BytesOutgoing;
  out.NReadBytes = s.NReadBytes;
  out.FSReadBytes = s.FSReadBytes;
  out.FSPhysicalReadBytes = s.FSPhysicalReadBytes;
  out.NReadBytesCompact = s.NReadBytesCompact;
  out.NReadBytesFileCountCompact = s.NReadBytesFileCountCompact;
  out.NReadBytesGet = s.NReadBytesGet;
  out.NReadBytesSet = s.NReadBytesSet;
  out.NReadIOs = s.NReadIOs;
  out.NReadIOsSet = s.NReadIOsSet;
  out.NReadIOsGet = s.NReadIOsGet;
  out.BytesIncoming = s.BytesIncoming;
  out.NWriteBytes = s.NWriteBytes;
  out.FSWriteBytes = s.FSWriteBytes;
  out.FSPhysicalWriteBytes = s.FSPhysicalWriteBytes;
  out.NWriteBytesCompact = s.NWriteBytesCompact;
  out.NWriteBytesFileCountCompact = s.NWriteBytesFileCountCompact;
  out.NWriteIOs = s.NWriteIOs;
  out.NSyncs = s.NSyncs;
  out.NGetStats = s.NGetStats;
  out.NGetStatsComputed = s.NGetStatsComputed;
  out.NCompacts = s.NCompacts;
  out.NRetryCompacts = s.NRetryCompacts;
  out.NTTLCompacts = s.NTTLCompacts;
  out.NFileCountCompacts = s.NFileCountCompacts;
  out.NDropEncryptionKeysCompacts = s.NDropEncryptionKeysCompacts;
  out.NDataLevelFileCountCompacts = s.NDataLevelFileCountCompacts;
  out.NDataLevelCompacts = s.NDataLevelCompacts;
  out.NInternalFragmentationCompacts = s.NInternalFragmentationCompacts;
  out.NWriterCompacts = s.NWriterCompacts;
  out.NTablesCreated = s.NTablesCreated;
  out.NTablesDeleted = s.NTablesDeleted;
  out.NTableFiles = s.NTableFiles;
  out.MemoryQuota = s.MemoryQuota;
  out.MemoryQuotaLowWaterMark = s.MemoryQuotaLowWaterMark;
  out.BloomFilterMemoryQuota = s.BloomFilterMemoryQuota;
  out.NActivePurgers = s.NActivePurgers;
  out.NPurgerRuns = s.NPurgerRuns;
  out.BlockCacheQuota = s.BlockCacheQuota;
  out.BlockCacheMemUsed = s.BlockCacheMemUsed;
  out.BlockCacheBlockSize = s.BlockCacheBlockSize;
  out.NBlocksCached = s.NBlocksCached;
  out.NBlocksDropped = s.NBlocksDropped;
  out.WriteCacheQuota = s.WriteCacheQuota;
  out.WriteCacheMemUsed = s.WriteCacheMemUsed;
  out.BufferMemUsed = s.BufferMemUsed;
  out.HistogramMemUsed = s.HistogramMemUsed;
  out.LSMTreeObjectMemUsed = s.LSMTreeObjectMemUsed;
  out.TotalMemUsed = s.TotalMemUsed;
  out.ActiveIndexBlocksSize = s.ActiveIndexBlocksSize;
  out.TotalIndexBlocksSize = s.TotalIndexBlocksSize;
  out.TableObjectMemUsed = s.TableObjectMemUsed;
  out.IteratorMemUsed = s.IteratorMemUsed;
  out.ManagedFileObjectMemUsed = s.ManagedFileObjectMemUsed;
  out.TableMetaMemUsed = s.TableMetaMemUsed;
  out.WALMemUsed = s.WALMemUsed;
  out.WALBufferMemUsed = s.WALBufferMemUsed;
  out.TreeSnapshotMemoryUsed = s.TreeSnapshotMemoryUsed;
  out.ReadAheadBufferMemUsed = s.ReadAheadBufferMemUsed;
  out.NBloomFilterHits = s.NBloomFilterHits;
  out.NBloomFilterMisses = s.NBloomFilterMisses;
  out.NBloomFilterCacheHits = s.NBloomFilterCacheHits;
  out.NBloomFilterCacheMisses = s.NBloomFilterCacheMisses;
  out.BloomFilterFPR = s.BloomFilterFPR;
  out.ActiveBloomFilterSize = s.ActiveBloomFilterSize;
  out.TotalBloomFilterSize = s.TotalBloomFilterSize;
  out.NonResidentBloomFilterSize = s.NonResidentBloomFilterSize;
  out.TotalBloomFilterMemUsed = s.TotalBloomFilterMemUsed;
  out.BloomFilterMemUsedRatio = s.BloomFilterMemUsedRatio;
  out.TotalDiskUsage = s.TotalDiskUsage;
  out.ActiveDiskUsage = s.ActiveDiskUsage;
  out.LogicalDiskSize = s.LogicalDiskSize;
  out.NonHistoryLogicalDiskSize = s.NonHistoryLogicalDiskSize;
  out.LogicalDataSize = s.LogicalDataSize;
  out.ActiveDataSize = s.ActiveDataSize;
  out.NonHistoryLogicalDataSize = s.NonHistoryLogicalDataSize;
  out.WastedSpace = s.WastedSpace;
  out.Fragmentation = s.Fragmentation;
  out.FragmentationWithOverhead = s.FragmentationWithOverhead;
  out.CheckpointOverheadPeriod = s.CheckpointOverheadPeriod;
  out.CheckpointOverhead = s.CheckpointOverhead;
  out.BlockCacheHits = s.BlockCacheHits;
  out.BlockCacheMisses = s.BlockCacheMisses;
  out.BlockCacheHitRatio = s.BlockCacheHitRatio;
  out.DataBlocksCompressionRatio = s.DataBlocksCompressionRatio;
  out.DataBlocksSpaceReductionEstimate = s.DataBlocksSpaceReductionEstimate;
  out.DataBlocksSize = s.DataBlocksSize;
  out.DataBlocksCompressSize = s.DataBlocksCompressSize;
  out.SeqTreeDataBlockSize = s.SeqTreeDataBlockSize;
  out.SeqTreeIndexBlockSize = s.SeqTreeIndexBlockSize;
  out.KeyTreeDataBlockSize = s.KeyTreeDataBlockSize;
  out.KeyTreeIndexBlockSize = s.KeyTreeIndexBlockSize;
  out.FSBlockSize = s.FSBlockSize;
  out.FlushQueueSize = s.FlushQueueSize;
  out.CompactQueueSize = s.CompactQueueSize;
  out.WriteAmp = s.WriteAmp;
  out.ReadAmp = s.ReadAmp;
  out.ReadAmpGet = s.ReadAmpGet;
  out.ReadIOAmp = s.ReadIOAmp;
  out.ReadIOAmpSet = s.ReadIOAmpSet;
  out.BytesPerRead = s.BytesPerRead;
  out.NGetsPerSec = s.NGetsPerSec;
  out.NSetsPerSec = s.NSetsPerSec;
  out.NInsertsPerSec = s.NInsertsPerSec;
  out.NBloomFilterHitsPerSec = s.NBloomFilterHitsPerSec;
  out.NBloomFilterMissesPerSec = s.NBloomFilterMissesPerSec;
  out.BlockCacheHitsPerSec = s.BlockCacheHitsPerSec;
  out.BlockCacheMissesPerSec = s.BlockCacheMissesPerSec;
  out.RecentBlockCacheHitRatio = s.RecentBlockCacheHitRatio;
  out.NDeletesPerSec = s.NDeletesPerSec;
  out.NCommitBatchesPerSec = s.NCommitBatchesPerSec;
  out.NFlushesPerSec = s.NFlushesPerSec;
  out.NMemoryOptimisedCommitBatchesPerSec = s.NMemoryOptimisedCommitBatchesPerSec;
  out.NCompactsPerSec = s.NCompactsPerSec;
  out.NGetStatsPerSec = s.NGetStatsPerSec;
  out.NGetStatsComputedPerSec = s.NGetStatsComputedPerSec;
  out.NSyncsPerSec = s.NSyncsPerSec;
  out.NReadBytesPerSec = s.NReadBytesPerSec;
  out.NReadBytesSetPerSec = s.NReadBytesSetPerSec;
  out.NReadBytesGetPerSec = s.NReadBytesGetPerSec;
  out.NReadBytesCompactPerSec = s.NReadBytesCompactPerSec;
  out.BytesOutgoingPerSec = s.BytesOutgoingPerSec;
  out.NReadIOsPerSec = s.NReadIOsPerSec;
  out.NReadIOsSetPerSec = s.NReadIOsSetPerSec;
  out.NReadIOsGetPerSec = s.NReadIOsGetPerSec;
  out.BytesIncomingPerSec = s.BytesIncomingPerSec;
  out.NWriteBytesPerSec = s.NWriteBytesPerSec;
  out.NWriteIOsPerSec = s.NWriteIOsPerSec;
  out.NWriteBytesCompactPerSec = s.NWriteBytesCompactPerSec;
  out.RecentWriteAmp = s.RecentWriteAmp;
  out.RecentReadAmp = s.RecentReadAmp;
  out.RecentReadAmpGet = s.RecentReadAmpGet;
  out.RecentReadIOAmp = s.RecentReadIOAmp;
  out.RecentReadIOAmpSet = s.RecentReadIOAmpSet;
  out.RecentBytesPerRead = s.RecentBytesPerRead;
  out.RecentBloomFilterFPR = s.RecentBloomFilterFPR;
  out.IndexResidentRatio = s.IndexResidentRatio;
  out.NumKVStores = s.NumKVStores;
  out.NumActiveSnapshots = s.NumActiveSnapshots;
  out.IndexBlocksTotal = IndexBlocksTotal(s.keyStats, s.seqStats);
}

void FillStoreRecord(CKVStoreStats& out, const KVStoreStats& s) {
  std::memset(&out, 0, sizeof(out));
  out.NGets = s.NGets;
  out.NSets = s.NSets;
  out.NInserts = s.NInserts;
  out.NDeletes = s.NDeletes;
  out.NFlushes = s.NFlushes;
  out.NMemoryOptimisedCommitBatches = s.NMemoryOptimisedCommitBatches;
  out.BytesIncoming = s.BytesIncoming;
  out.BytesOutgoing = s.BytesOutgoing;
  out.NumNormalFlushes = s.NumNormalFlushes;
  out.NumSyncFlushes = s.NumSyncFlushes;
  out.NumPersistentFlushes = s.NumPersistentFlushes;
  out.NReadBytes = s.NReadBytes;
  out.NReadBytesCompact = s.NReadBytesCompact;
  out.NReadBytesGet = s.NReadBytesGet;
  out.NReadIOs = s.NReadIOs;
  out.NReadIOsGet = s.NReadIOsGet;
  out.NWriteBytes = s.NWriteBytes;
  out.NWriteBytesCompact = s.NWriteBytesCompact;
  out.NWriteIOs = s.NWriteIOs;
  out.NSyncs = s.NSyncs;
  out.ItemCount = s.ItemCount;
  out.TotalItemCount = s.TotalItemCount;
  out.NTablesCreated = s.NTablesCreated;
  out.NTablesDeleted = s.NTablesDeleted;
  out.NTableFiles = s.NTableFiles;
  out.NCompacts = s.NCompacts;
  out.MemtablesMemUsed = s.MemtablesMemUsed;
  out.IteratorMemUsed = s.IteratorMemUsed;
  out.BufferMemUsed = s.BufferMemUsed;
  out.ActiveIndexBlocksSize = s.ActiveIndexBlocksSize;
  out.TotalIndexBlocksSize = s.TotalIndexBlocksSize;
  out.TotalIndexBlocksUncompressedSize = s.TotalIndexBlocksUncompressedSize;
  out.HistoryDiskUsage = s.HistoryDiskUsage;
  out.HistoryLogicalDataSize = s.HistoryLogicalDataSize;
  out.HistoryLogicalDiskSize = s.HistoryLogicalDiskSize;
  out.HistoryStartTimestamp = s.HistoryStartTimestamp;
  out.ActiveDiskUsage = s.ActiveDiskUsage;
  out.TotalDiskUsage = s.TotalDiskUsage;
  out.WastedSpace = s.WastedSpace;
  out.TableMetaMemUsed = s.TableMetaMemUsed;
  out.LogicalDataSize = s.LogicalDataSize;
  out.LogicalDiskSize = s.LogicalDiskSize;
  out.NonHistoryLogicalDataSize = s.NonHistoryLogicalDataSize;
  out.NonHistoryLogicalDiskSize = s.NonHistoryLogicalDiskSize;
  out.CheckpointOverhead = s.CheckpointOverhead;
  out.TreeSnapshotMemoryUsed = s.TreeSnapshotMemoryUsed;
  out.NBloomFilterHits = s.NBloomFilterHits;
  out.NBloomFilterMisses = s.NBloomFilterMisses;
  out.NBloomFilterCacheHits = s.NBloomFilterCacheHits;
  out.NBloomFilterCacheMisses = s.NBloomFilterCacheMisses;
  out.ActiveBloomFilterSize = s.ActiveBloomFilterSize;
  out.TotalBloomFilterSize = s.TotalBloomFilterSize;
  out.NonResidentBloomFilterSize = s.NonResidentBloomFilterSize;
  out.TotalBloomFilterMemUsed = s.TotalBloomFilterMemUsed;
  out.HistorySizeBytesEvicted = s.HistorySizeBytesEvicted;
  out.HistoryTimeBytesEvicted = s.HistoryTimeBytesEvicted;
  out.TotalMemUsed = s.TotalMemUsed;
  out.ResidentIndexBlocksSize = s.SharedMemUsed;
  out.DataCompressionRatio = s.DataCompressionRatio;
  out.Fragmentation = s.Fragmentation;
  out.CheckpointOverheadRatio = s.CheckpointOverheadRatio;
  out.WriteAmp = s.WriteAmp;
  out.ReadAmp = s.ReadAmp;
  out.ReadAmpGet = s.ReadAmpGet;
  out.PendingDeleteLockOverrides = s.PendingDeleteLockOverrides;
  out.NRetryCompacts = s.NRetryCompacts;
  out.KeyActiveDataBlocksSize = s.keyStats.ActiveDataBlocksSize;
  out.KeyActiveDataBlocksCompressSize = s.keyStats.ActiveDataBlocksCompressSize;
  out.SeqActiveDataBlocksSize = s.seqStats.ActiveDataBlocksSize;
  out.SeqActiveDataBlocksCompressSize = s.seqStats.ActiveDataBlocksCompressSize;
  out.IndexBlocksTotal = IndexBlocksTotal(s.keyStats, s.seqStats);
  out.ResidentRatio = out.IndexBlocksTotal == 0 ? 0.0f
                                                : static_cast<float>(out.ResidentIndexBlocksSize) /
                                                      static_cast<float>(out.IndexBlocksTotal);
}

// The sum over vbid .. vbid + count - 1, never past the last vbid; stores
// that cannot be read are left out.
KVStoreStats SumRange(larch::Larch& db, int vbid, int count) {
  KVStoreStats sum;
  const int64_t last = std::min<int64_t>(int64_t{vbid} + count - 1, 0xffff);
  for (int64_t id = vbid; id <= last; ++id) {
    auto [stats, s] = db.GetKVStoreStats(static_cast<uint16_t>(id));
    if (s.ok()) sum += stats;
  }
  return sum;
}

SizedBuf Dump(const nlohmann::json& doc, int indent) {
  // Capped at kMaxJSONIndent, so that no byte outside the JSON reaches the dump.
  const std::string text = larch::DumpJSON(doc, indent, ' ', true);
  SizedBuf block = AllocBlock(text.size());
  if (block.data != nullptr) std::memcpy(block.data, text.data(), text.size());
  return block;
}

void AddHistogram(nlohmann::json& doc, const char* name, const hd::HdrHistogram& h) {
  if (!h.isEmpty()) doc[name] = h.to_json();
}

}  // namespace

extern "C" {

void TKV_GetStats(LarchKVStore* kvs, CLarchStats* stats) {
  if (kvs == nullptr || stats == nullptr) return;
  QuietCall("TKV_GetStats", [&] {
    LarchStats s;
    kvs->db->GetStats(s, 0);
    std::memset(reinterpret_cast<char*>(stats) + 8, 0, sizeof(*stats) - 8);
    FillEngineRecord(*stats, s);
  });
}

void TKV_GetKVStoreStats(LarchKVStore* kvs, CKVStoreStats* stats, int vbid, int count) {
  if (kvs == nullptr || stats == nullptr || count <= 0 || !ValidVbid(vbid)) return;
  QuietCall("TKV_GetKVStoreStats", [&] {
    if (count == 1) {
      auto [one, s] = kvs->db->GetKVStoreStats(static_cast<uint16_t>(vbid));
      if (s.ok()) FillStoreRecord(*stats, one);
      return;
    }
    FillStoreRecord(*stats, SumRange(*kvs->db, vbid, count));
  });
}

void TKV_GetLocalStoreStats(LarchKVStore* kvs, CKVStoreStats* stats, int vbid, int count) {
  if (kvs == nullptr || stats == nullptr || count <= 0 || !ValidVbid(vbid)) return;
  QuietCall("TKV_GetLocalStoreStats", [&] {
    const KVStoreStats sum = SumRange(*kvs->db, vbid, count);
    FillStoreRecord(*stats, sum);
    const larch::LSMTreeStats& local = sum.localStats;
    stats->NGets = local.NItemsGet;
    stats->NSets = local.NItemsPut;
    stats->NDeletes = local.NItemsDel;
    stats->ItemCount = local.ItemCount;
    stats->WastedSpace = local.WastedSpace;
    stats->LogicalDataSize = static_cast<uint64_t>(local.LogicalDataSize);
    stats->LogicalDiskSize = static_cast<uint64_t>(local.LogicalDiskSize);
  });
}

SizedBuf TKV_GetStatsDump(LarchKVStore* kvs, int indent) {
  if (kvs == nullptr) return SizedBuf{nullptr, 0};
  return QuietCall("TKV_GetStatsDump", SizedBuf{nullptr, 0}, [&] {
    LarchStats s;
    kvs->db->GetStats(s, 0);
    nlohmann::json doc;
    larch::LarchStatsToJSON(doc, s);
    larch::LarchHistogramStats hist;
    kvs->db->GetHistogramStats(hist);
    AddHistogram(doc, "FlushWaitTimePercentileHist (us)", hist.FlushWaitTime);
    AddHistogram(doc, "FlushQueueTimePercentileHist (us)", hist.FlushQueueTime);
    AddHistogram(doc, "KeyIndex_WriteBlockingCompactTimePercentileHist (us)",
                 hist.KeyIndexWriteBlockingCompactTime);
    AddHistogram(doc, "SeqIndex_WriteBlockingCompactTimePercentileHist (us)",
                 hist.SeqIndexWriteBlockingCompactTime);
    larch::LarchFileStats files;
    kvs->db->GetFileStats(files);
    AddHistogram(doc, "FS_ReadTimePercentileHist (us)", files.ReadTime);
    return Dump(doc, indent);
  });
}

SizedBuf TKV_GetKVStoreStatsDump(LarchKVStore* kvs, int vbid, int indent) {
  if (kvs == nullptr) return SizedBuf{nullptr, 0};
  return QuietCall("TKV_GetKVStoreStatsDump", SizedBuf{nullptr, 0}, [&] {
    nlohmann::json doc;
    if (ValidVbid(vbid)) {
      auto [stats, s] = kvs->db->GetKVStoreStats(static_cast<uint16_t>(vbid));
      if (s.ok()) {
        larch::KVStoreStatsToJSON(doc, stats);
        larch::LSMTreeStatsToJSON(doc["KeyIndexTree"], stats.keyStats);
        larch::LSMTreeStatsToJSON(doc["SeqIndexTree"], stats.seqStats);
      }
    }
    return Dump(doc, indent);
  });
}

}  // extern "C"
