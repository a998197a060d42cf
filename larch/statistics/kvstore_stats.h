#pragma once

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>

#include "platform/export.h"
#include "statistics/backup_stats.h"
#include "statistics/fusion_fs_stats.h"
#include "statistics/lsm_tree_stats.h"

namespace larch {

// Statistics of one KV store: its own counters, its three trees' records
// and figures taken from their total, backups, fusion and the reads of its
// write path. A plain copyable value built anew by each KVStore::GetStats.
struct LARCH_EXPORT KVStoreStats {
  // Counters of the store.
  uint64_t NGets = 0;
  uint64_t NSets = 0;
  uint64_t NInserts = 0;
  uint64_t NDeletes = 0;
  uint64_t NFlushes = 0;
  uint64_t NMemoryOptimisedCommitBatches = 0;
  uint64_t NDocTransforms = 0;
  uint64_t NCommitBatches = 0;
  uint64_t BytesIncoming = 0;
  uint64_t BytesOutgoing = 0;
  uint64_t NumNormalFlushes = 0;
  uint64_t NumSyncFlushes = 0;
  uint64_t NumPersistentFlushes = 0;
  // Counters from the tree total.
  uint64_t NReadBytes = 0;
  uint64_t NReadBytesCompact = 0;
  uint64_t NReadBytesGet = 0;
  uint64_t NReadIOs = 0;
  uint64_t NReadIOsGet = 0;
  uint64_t NWriteBytes = 0;
  uint64_t NWriteBytesCompact = 0;
  uint64_t NWriteIOs = 0;
  uint64_t NSyncs = 0;
  uint64_t NTablesCreated = 0;
  uint64_t NTablesDeleted = 0;
  uint64_t PendingDeleteLockOverrides = 0;
  uint64_t NTableFiles = 0;
  uint64_t NCompacts = 0;
  uint64_t NRetryCompacts = 0;
  uint64_t NFileCountCompacts = 0;
  uint64_t NWriterCompacts = 0;
  uint64_t NBloomFilterHits = 0;
  uint64_t NBloomFilterMisses = 0;
  uint64_t NBloomFilterCacheHits = 0;
  uint64_t NBloomFilterCacheMisses = 0;
  // The sequence tree's.
  uint64_t HistorySizeBytesEvicted = 0;
  uint64_t HistoryTimeBytesEvicted = 0;
  // Reads of the write path (update-status lookups); not in JSON.
  ReaderStats SetReader;
  // Sizes; ItemCount and TotalItemCount are the key tree's.
  uint64_t ItemCount = 0;
  uint64_t TotalItemCount = 0;
  uint64_t MemtablesMemUsed = 0;
  // Not in JSON.
  uint64_t IteratorMemUsed = 0;
  // Not in JSON.
  uint64_t BufferMemUsed = 0;
  uint64_t ActiveIndexBlocksSize = 0;
  uint64_t ActiveDiskUsage = 0;
  uint64_t TotalIndexBlocksSize = 0;
  uint64_t TotalIndexBlocksUncompressedSize = 0;
  uint64_t TotalDiskUsage = 0;
  uint64_t WastedSpace = 0;
  // The sequence tree's history and logical figures.
  uint64_t HistoryDiskUsage = 0;
  uint64_t HistoryLogicalDataSize = 0;
  uint64_t HistoryLogicalDiskSize = 0;
  uint64_t HistoryStartTimestamp = 0;
  uint64_t NonHistoryLogicalDataSize = 0;
  uint64_t NonHistoryLogicalDiskSize = 0;
  uint64_t TableMetaMemUsed = 0;
  uint64_t LogicalDataSize = 0;
  uint64_t LogicalDiskSize = 0;
  uint64_t CheckpointOverhead = 0;
  uint64_t TreeSnapshotMemoryUsed = 0;
  uint64_t ActiveBloomFilterSize = 0;
  uint64_t TotalBloomFilterSize = 0;
  uint64_t NonResidentBloomFilterSize = 0;
  uint64_t TotalBloomFilterMemUsed = 0;
  uint64_t TotalMemUsed = 0;
  // The store's shared memory counter: bytes of its tables' blocks that the
  // block cache holds (part of TotalMemUsed). Not in JSON.
  uint64_t SharedMemUsed = 0;
  // Derived (Finalize); each keeps its value while its divisor is 0.
  float DataCompressionRatio = 0;
  float Fragmentation = 0;
  float CheckpointOverheadRatio = 0;
  float WriteAmp = 0;
  float ReadAmp = 0;
  float ReadAmpGet = 0;
  larch::BackupStats BackupStats;
  // The trees' records; not in JSON.
  LSMTreeStats keyStats;
  LSMTreeStats seqStats;
  LSMTreeStats localStats;
  larch::FusionFSStats FusionFSStats;

  // With the store's counters and the three tree records set: fills the
  // figures taken from the trees, TotalDiskUsage (the trees' plus
  // `extraDiskBytes`) and TotalMemUsed (the trees', the open iterators' and
  // `sharedMemBytes`), then Finalize.
  void FillFromTrees(uint64_t extraDiskBytes, uint64_t sharedMemBytes);
  // Adds the other's counters (the first 36 fields, the trees' counter
  // halves, SetReader, backups, fusion counters); sizes stay.
  void AddCounters(const KVStoreStats& o);
  // Adds the sizes, the trees' size halves and the rest of the fusion sum,
  // then Finalize.
  void AddSizes(const KVStoreStats& o);
  KVStoreStats& operator+=(const KVStoreStats& o) {
    AddCounters(o);
    AddSizes(o);
    return *this;
  }
  // Recomputes the six derived figures.
  void Finalize();
};

// Replaces `out` with the record's 69-member object.
LARCH_EXPORT void KVStoreStatsToJSON(nlohmann::json& out, const KVStoreStats& s);
LARCH_EXPORT std::ostream& operator<<(std::ostream& os, const KVStoreStats& s);

}  // namespace larch
