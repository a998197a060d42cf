#pragma once

// Statistics records of one LSM tree: the table read and write counters by
// purpose, one row per level, and the tree record that sums them with the
// tree's sizes. Plain copyable values; the tree fills a record under its
// own statistics lock and callers combine private copies.

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>

#include <vector>
#include "platform/export.h"

namespace larch {

// Counters of table reads done for one purpose.
struct LARCH_EXPORT ReaderStats {
  uint64_t NBytesOutgoing = 0;
  uint64_t NReadBytes = 0;
  uint64_t NReadIOs = 0;
  uint64_t NDataBlockReads = 0;
  uint64_t NIndexBlockReads = 0;
  uint64_t NBlockCacheHits = 0;
  uint64_t NBlockCacheMisses = 0;

  ReaderStats& operator+=(const ReaderStats& o);
};

// Field by field, wrapping: the change between two readings of one reader.
LARCH_EXPORT ReaderStats operator-(const ReaderStats& a, const ReaderStats& b);

// Counters of table writes done for one purpose.
struct LARCH_EXPORT WriterStats {
  uint64_t NInserts = 0;
  uint64_t NBytesIncoming = 0;
  uint64_t NWriteBytes = 0;
  uint64_t NWriteIOs = 0;
  uint64_t NSyncs = 0;
  uint64_t NDataBlockWrites = 0;
  uint64_t NValueBlockWrites = 0;
  uint64_t NIndexBlockWrites = 0;

  WriterStats& operator+=(const WriterStats& o);
};

// Field by field, wrapping: the change between two readings of one writer.
LARCH_EXPORT WriterStats operator-(const WriterStats& a, const WriterStats& b);

// One level of a tree.
struct LARCH_EXPORT LSMLevelStats {
  uint64_t Level = 0;
  uint64_t PhysicalSize = 0;
  uint64_t LogicalSize = 0;
  uint64_t HistoryLogicalSize = 0;
  uint64_t HistoryPhysicalSize = 0;
  uint64_t WastedSpace = 0;
  uint64_t LogicalWastedSpace = 0;
  uint64_t DataBlocksSize = 0;
  uint64_t DataBlocksCompressSize = 0;
  double DataBlocksCompressionRatio = 0;
  double DataBlocksSpaceReductionEstimate = 0;
  uint64_t NumTables = 0;
  uint64_t TargetSize = 0;
  uint64_t CompactingSize = 0;
  double SizeRatio = 0;
  uint64_t ItemCount = 0;
  uint64_t NWriteBytes = 0;

  // Sums the sizes and counts (not LogicalWastedSpace), takes the other's
  // Level and recomputes the ratios from the sums.
  LSMLevelStats& operator+=(const LSMLevelStats& o);
};

struct LSMTreeStats {
  uint64_t NItemsPut = 0;
  uint64_t NItemsDel = 0;
  uint64_t NItemsGet = 0;
  uint64_t NBloomFilterHits = 0;
  uint64_t NBloomFilterMisses = 0;
  uint64_t NBloomFilterCacheHits = 0;
  uint64_t NBloomFilterCacheMisses = 0;
  uint64_t BytesIncoming = 0;
  uint64_t DeltaBytesIncoming = 0;
  uint64_t BytesOutgoing = 0;
  uint64_t NItemsGarbageCollected = 0;
  uint64_t NItemsMerged = 0;
  uint64_t NItemsTransformed = 0;
  uint64_t NItemsDropped = 0;
  uint64_t NTablesCreated = 0;
  uint64_t NTablesDeleted = 0;
  uint64_t PendingDeleteLockOverrides = 0;
  uint64_t NCompacts = 0;
  uint64_t NDataLevelCompacts = 0;
  uint64_t NRetryCompacts = 0;
  uint64_t NTTLCompacts = 0;
  uint64_t NFileCountCompacts = 0;
  uint64_t NNonL0LocalCompacts = 0;
  uint64_t NDataLevelFileCountCompacts = 0;
  uint64_t NInternalFragmentationCompacts = 0;
  uint64_t NWriterCompacts = 0;
  uint64_t NFailedCompacts = 0;
  uint64_t HistorySizeBytesEvicted = 0;
  uint64_t HistoryTimeBytesEvicted = 0;
  uint64_t NumIteratorItemsRead = 0;
  uint64_t NumIteratorItemsSkipped = 0;
  uint64_t NumIteratorItemsSkippedSeek = 0;
  // Table writes other than those of compactions.
  WriterStats Writer;
  // Table reads other than those of compactions and iterators.
  ReaderStats Reader;
  WriterStats CompactWriter;
  WriterStats FileCountCompactWriter;
  ReaderStats CompactReader;
  ReaderStats FileCountCompactReader;
  ReaderStats IterateReader;
  // Derived sums (Finalize): the file-count writer and reader do not enter.
  uint64_t NWriteBytes = 0;
  uint64_t NReadBytes = 0;
  uint64_t NSyncs = 0;
  uint64_t NReadIOs = 0;
  uint64_t NWriteIOs = 0;
  int64_t NTableFiles = 0;
  uint64_t TotalBloomFilterMemUsed = 0;
  uint64_t NonResidentBloomFilterSize = 0;
  uint64_t ActiveBloomFilterSize = 0;
  uint64_t TotalBloomFilterSize = 0;
  uint64_t TotalIndexBlocksSize = 0;
  uint64_t TotalIndexBlocksUncompressedSize = 0;
  uint64_t ActiveIndexBlocksSize = 0;
  uint64_t ActiveDataBlocksSize = 0;
  // Not written to JSON.
  uint64_t ActiveDataBlocksCompressSize = 0;
  uint64_t HistoryDiskUsage = 0;
  uint64_t HistoryLogicalDiskSize = 0;
  uint64_t HistoryLogicalDataSize = 0;
  uint64_t NonHistoryLogicalDiskSize = 0;
  uint64_t NonHistoryLogicalDataSize = 0;
  uint64_t TotalDiskUsage = 0;
  uint64_t WastedSpace = 0;
  uint64_t TableObjectMemUsed = 0;
  uint64_t IteratorMemUsed = 0;
  uint64_t ManagedFileObjectMemUsed = 0;
  uint64_t TableMetaMemUsed = 0;
  uint64_t ActiveDiskUsage = 0;
  uint64_t MemtablesMemUsed = 0;
  uint64_t BufferMemUsed = 0;
  uint64_t ReadAheadBufferMemUsed = 0;
  int64_t LogicalDiskSize = 0;
  int64_t LogicalDataSize = 0;
  uint64_t PendingCheckpointBytes = 0;
  uint64_t CheckpointOverhead = 0;
  uint64_t TreeSnapshotMemoryUsed = 0;
  // Not written to JSON.
  uint64_t LSMTreeObjectMemUsed = 0;
  // The sum of the level rows' ItemCount; not written to JSON.
  uint64_t ItemCount = 0;
  uint64_t TotalItemCount = 0;
  // 0 when no history is retained.
  uint64_t HistoryStartTimestamp = 0;
  int64_t CheckpointOverheadPeriod = 0;
  // Derived ratios; each keeps its value while its divisor is 0.
  double WriteAmp = 0;
  double DeltaWriteAmp = 0;
  double ReadAmp = 0;
  double ReadIOAmp = 0;
  double BloomFilterFPR = 0;
  // Level 0 first.
  std::vector<LSMLevelStats> LevelStats;

  // Recomputes the derived sums and ratios from the counters.
  LARCH_EXPORT void Finalize();
  // The counter half of the combine: the counters and nested records, then
  // the derived sums.
  LARCH_EXPORT void AddCounters(const LSMTreeStats& o);
  // The size half: sizes, history start, checkpoint period, level rows,
  // then the derived ratios.
  LARCH_EXPORT void AddSizes(const LSMTreeStats& o);
  LSMTreeStats& operator+=(const LSMTreeStats& o) {
    AddCounters(o);
    AddSizes(o);
    return *this;
  }

 private:
  void computeSums();
  void computeRatios();
};

// Each replaces `out` with the record's JSON object (7, 8, 17 and 82
// members).
LARCH_EXPORT void ReaderStatsToJSON(nlohmann::json& out, const ReaderStats& s);
LARCH_EXPORT void WriterStatsToJSON(nlohmann::json& out, const WriterStats& s);
LARCH_EXPORT void LSMLevelStatsToJSON(nlohmann::json& out, const LSMLevelStats& s);
LARCH_EXPORT void LSMTreeStatsToJSON(nlohmann::json& out, const LSMTreeStats& s);

// The JSON document: compact at stream width 0, else indented by the width.
LARCH_EXPORT std::ostream& operator<<(std::ostream& os, const ReaderStats& s);
LARCH_EXPORT std::ostream& operator<<(std::ostream& os, const WriterStats& s);
LARCH_EXPORT std::ostream& operator<<(std::ostream& os, const LSMLevelStats& s);
LARCH_EXPORT std::ostream& operator<<(std::ostream& os, const LSMTreeStats& s);

}  // namespace larch
