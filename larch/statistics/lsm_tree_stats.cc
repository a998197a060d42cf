#include "statistics/lsm_tree_stats.h"

#include <algorithm>
#include <ostream>

#include "statistics/stats_json.h"

namespace larch {

ReaderStats& ReaderStats::operator+=(const ReaderStats& o) {
  NBytesOutgoing += o.NBytesOutgoing;
  NReadBytes += o.NReadBytes;
  NReadIOs += o.NReadIOs;
  NDataBlockReads += o.NDataBlockReads;
  NIndexBlockReads += o.NIndexBlockReads;
  NBlockCacheHits += o.NBlockCacheHits;
  NBlockCacheMisses += o.NBlockCacheMisses;
  return *this;
}

WriterStats& WriterStats::operator+=(const WriterStats& o) {
  NInserts += o.NInserts;
  NBytesIncoming += o.NBytesIncoming;
  NWriteBytes += o.NWriteBytes;
  NWriteIOs += o.NWriteIOs;
  NSyncs += o.NSyncs;
  NDataBlockWrites += o.NDataBlockWrites;
  NValueBlockWrites += o.NValueBlockWrites;
  NIndexBlockWrites += o.NIndexBlockWrites;
  return *this;
}

ReaderStats operator-(const ReaderStats& a, const ReaderStats& b) {
  ReaderStats d;
  d.NBytesOutgoing = a.NBytesOutgoing - b.NBytesOutgoing;
  d.NReadBytes = a.NReadBytes - b.NReadBytes;
  d.NReadIOs = a.NReadIOs - b.NReadIOs;
  d.NDataBlockReads = a.NDataBlockReads - b.NDataBlockReads;
  d.NIndexBlockReads = a.NIndexBlockReads - b.NIndexBlockReads;
  d.NBlockCacheHits = a.NBlockCacheHits - b.NBlockCacheHits;
  d.NBlockCacheMisses = a.NBlockCacheMisses - b.NBlockCacheMisses;
  return d;
}

WriterStats operator-(const WriterStats& a, const WriterStats& b) {
  WriterStats d;
  d.NInserts = a.NInserts - b.NInserts;
  d.NBytesIncoming = a.NBytesIncoming - b.NBytesIncoming;
  d.NWriteBytes = a.NWriteBytes - b.NWriteBytes;
  d.NWriteIOs = a.NWriteIOs - b.NWriteIOs;
  d.NSyncs = a.NSyncs - b.NSyncs;
  d.NDataBlockWrites = a.NDataBlockWrites - b.NDataBlockWrites;
  d.NValueBlockWrites = a.NValueBlockWrites - b.NValueBlockWrites;
  d.NIndexBlockWrites = a.NIndexBlockWrites - b.NIndexBlockWrites;
  return d;
}

LSMLevelStats& LSMLevelStats::operator+=(const LSMLevelStats& o) {
  Level = o.Level;
  PhysicalSize += o.PhysicalSize;
  LogicalSize += o.LogicalSize;
  HistoryLogicalSize += o.HistoryLogicalSize;
  HistoryPhysicalSize += o.HistoryPhysicalSize;
  WastedSpace += o.WastedSpace;
  DataBlocksSize += o.DataBlocksSize;
  DataBlocksCompressSize += o.DataBlocksCompressSize;
  NumTables += o.NumTables;
  TargetSize += o.TargetSize;
  CompactingSize += o.CompactingSize;
  ItemCount += o.ItemCount;
  NWriteBytes += o.NWriteBytes;
  if (TargetSize != 0) {
    SizeRatio =
        static_cast<double>(LogicalSize - HistoryLogicalSize) / static_cast<double>(TargetSize);
  }
  if (DataBlocksCompressSize != 0) {
    const double size = static_cast<double>(DataBlocksSize);
    const double compressed = static_cast<double>(DataBlocksCompressSize);
    DataBlocksCompressionRatio = size / compressed;
    DataBlocksSpaceReductionEstimate = (size - compressed) / size * 100;
  }
  return *this;
}

void LSMTreeStats::computeSums() {
  NSyncs = Writer.NSyncs + CompactWriter.NSyncs;
  NReadIOs = Reader.NReadIOs + CompactReader.NReadIOs + IterateReader.NReadIOs;
  NWriteBytes = Writer.NWriteBytes + CompactWriter.NWriteBytes;
  NWriteIOs = Writer.NWriteIOs + CompactWriter.NWriteIOs;
  NReadBytes = Reader.NReadBytes + CompactReader.NReadBytes + IterateReader.NReadBytes;
}

void LSMTreeStats::computeRatios() {
  if (NWriteBytes != 0 && BytesIncoming != 0) {
    WriteAmp = static_cast<double>(NWriteBytes) / static_cast<double>(BytesIncoming);
  }
  if (DeltaBytesIncoming != 0 && LevelStats.size() > 1) {
    uint64_t upper = 0;
    for (size_t i = 0; i + 1 < LevelStats.size(); ++i) upper += LevelStats[i].NWriteBytes;
    DeltaWriteAmp = static_cast<double>(upper) / static_cast<double>(DeltaBytesIncoming);
  }
  if (BytesOutgoing != 0 && NReadBytes != 0) {
    ReadAmp = static_cast<double>(Reader.NReadBytes) / static_cast<double>(BytesOutgoing);
  }
  if (NItemsGet != 0) {
    ReadIOAmp = static_cast<double>(Reader.NReadIOs) / static_cast<double>(NItemsGet);
  }
  const uint64_t probes = NBloomFilterHits + NBloomFilterMisses;
  if (probes != 0) {
    BloomFilterFPR = static_cast<double>(NBloomFilterMisses) / static_cast<double>(probes);
  }
}

void LSMTreeStats::Finalize() {
  computeSums();
  computeRatios();
}

void LSMTreeStats::AddCounters(const LSMTreeStats& o) {
  NItemsPut += o.NItemsPut;
  NItemsDel += o.NItemsDel;
  NItemsGet += o.NItemsGet;
  NBloomFilterHits += o.NBloomFilterHits;
  NBloomFilterMisses += o.NBloomFilterMisses;
  NBloomFilterCacheHits += o.NBloomFilterCacheHits;
  NBloomFilterCacheMisses += o.NBloomFilterCacheMisses;
  BytesIncoming += o.BytesIncoming;
  DeltaBytesIncoming += o.DeltaBytesIncoming;
  BytesOutgoing += o.BytesOutgoing;
  NItemsGarbageCollected += o.NItemsGarbageCollected;
  NItemsMerged += o.NItemsMerged;
  NItemsTransformed += o.NItemsTransformed;
  NItemsDropped += o.NItemsDropped;
  NTablesCreated += o.NTablesCreated;
  NTablesDeleted += o.NTablesDeleted;
  PendingDeleteLockOverrides += o.PendingDeleteLockOverrides;
  NCompacts += o.NCompacts;
  NDataLevelCompacts += o.NDataLevelCompacts;
  NRetryCompacts += o.NRetryCompacts;
  NTTLCompacts += o.NTTLCompacts;
  NFileCountCompacts += o.NFileCountCompacts;
  NNonL0LocalCompacts += o.NNonL0LocalCompacts;
  NDataLevelFileCountCompacts += o.NDataLevelFileCountCompacts;
  NInternalFragmentationCompacts += o.NInternalFragmentationCompacts;
  NWriterCompacts += o.NWriterCompacts;
  NFailedCompacts += o.NFailedCompacts;
  HistorySizeBytesEvicted += o.HistorySizeBytesEvicted;
  HistoryTimeBytesEvicted += o.HistoryTimeBytesEvicted;
  NumIteratorItemsRead += o.NumIteratorItemsRead;
  NumIteratorItemsSkipped += o.NumIteratorItemsSkipped;
  NumIteratorItemsSkippedSeek += o.NumIteratorItemsSkippedSeek;
  Writer += o.Writer;
  Reader += o.Reader;
  CompactWriter += o.CompactWriter;
  FileCountCompactWriter += o.FileCountCompactWriter;
  CompactReader += o.CompactReader;
  FileCountCompactReader += o.FileCountCompactReader;
  IterateReader += o.IterateReader;
  computeSums();
}

void LSMTreeStats::AddSizes(const LSMTreeStats& o) {
  NTableFiles += o.NTableFiles;
  TotalBloomFilterMemUsed += o.TotalBloomFilterMemUsed;
  NonResidentBloomFilterSize += o.NonResidentBloomFilterSize;
  ActiveBloomFilterSize += o.ActiveBloomFilterSize;
  TotalBloomFilterSize += o.TotalBloomFilterSize;
  TotalIndexBlocksSize += o.TotalIndexBlocksSize;
  TotalIndexBlocksUncompressedSize += o.TotalIndexBlocksUncompressedSize;
  ActiveIndexBlocksSize += o.ActiveIndexBlocksSize;
  ActiveDataBlocksSize += o.ActiveDataBlocksSize;
  ActiveDataBlocksCompressSize += o.ActiveDataBlocksCompressSize;
  HistoryDiskUsage += o.HistoryDiskUsage;
  HistoryLogicalDiskSize += o.HistoryLogicalDiskSize;
  HistoryLogicalDataSize += o.HistoryLogicalDataSize;
  NonHistoryLogicalDiskSize += o.NonHistoryLogicalDiskSize;
  NonHistoryLogicalDataSize += o.NonHistoryLogicalDataSize;
  TotalDiskUsage += o.TotalDiskUsage;
  WastedSpace += o.WastedSpace;
  TableObjectMemUsed += o.TableObjectMemUsed;
  IteratorMemUsed += o.IteratorMemUsed;
  ManagedFileObjectMemUsed += o.ManagedFileObjectMemUsed;
  TableMetaMemUsed += o.TableMetaMemUsed;
  ActiveDiskUsage += o.ActiveDiskUsage;
  MemtablesMemUsed += o.MemtablesMemUsed;
  BufferMemUsed += o.BufferMemUsed;
  ReadAheadBufferMemUsed += o.ReadAheadBufferMemUsed;
  LogicalDiskSize += o.LogicalDiskSize;
  LogicalDataSize += o.LogicalDataSize;
  PendingCheckpointBytes += o.PendingCheckpointBytes;
  CheckpointOverhead += o.CheckpointOverhead;
  TreeSnapshotMemoryUsed += o.TreeSnapshotMemoryUsed;
  LSMTreeObjectMemUsed += o.LSMTreeObjectMemUsed;
  ItemCount += o.ItemCount;
  TotalItemCount += o.TotalItemCount;
  if (o.HistoryStartTimestamp != 0 &&
      (HistoryStartTimestamp == 0 || o.HistoryStartTimestamp < HistoryStartTimestamp)) {
    HistoryStartTimestamp = o.HistoryStartTimestamp;
  }
  if (CheckpointOverheadPeriod == 0) {
    CheckpointOverheadPeriod = o.CheckpointOverheadPeriod;
  } else if (o.CheckpointOverheadPeriod != 0) {
    const int64_t lo = std::min(CheckpointOverheadPeriod, o.CheckpointOverheadPeriod);
    const int64_t hi = std::max(CheckpointOverheadPeriod, o.CheckpointOverheadPeriod);
    CheckpointOverheadPeriod = lo + (hi - lo) / 2;
  }
  if (o.LevelStats.size() > LevelStats.size()) LevelStats.resize(o.LevelStats.size());
  for (size_t i = 0; i < o.LevelStats.size(); ++i) LevelStats[i] += o.LevelStats[i];
  computeRatios();
}

void ReaderStatsToJSON(nlohmann::json& out, const ReaderStats& s) {
  nlohmann::json j = nlohmann::json::object();
  LARCH_STATS_JSON(j, s, NBytesOutgoing);
  LARCH_STATS_JSON(j, s, NReadBytes);
  LARCH_STATS_JSON(j, s, NReadIOs);
  LARCH_STATS_JSON(j, s, NDataBlockReads);
  LARCH_STATS_JSON(j, s, NIndexBlockReads);
  LARCH_STATS_JSON(j, s, NBlockCacheHits);
  LARCH_STATS_JSON(j, s, NBlockCacheMisses);
  out = std::move(j);
}

void WriterStatsToJSON(nlohmann::json& out, const WriterStats& s) {
  nlohmann::json j = nlohmann::json::object();
  LARCH_STATS_JSON(j, s, NInserts);
  LARCH_STATS_JSON(j, s, NBytesIncoming);
  LARCH_STATS_JSON(j, s, NWriteBytes);
  LARCH_STATS_JSON(j, s, NWriteIOs);
  LARCH_STATS_JSON(j, s, NSyncs);
  LARCH_STATS_JSON(j, s, NDataBlockWrites);
  LARCH_STATS_JSON(j, s, NValueBlockWrites);
  LARCH_STATS_JSON(j, s, NIndexBlockWrites);
  out = std::move(j);
}

void LSMLevelStatsToJSON(nlohmann::json& out, const LSMLevelStats& s) {
  nlohmann::json j = nlohmann::json::object();
  LARCH_STATS_JSON(j, s, Level);
  LARCH_STATS_JSON(j, s, PhysicalSize);
  LARCH_STATS_JSON(j, s, LogicalSize);
  LARCH_STATS_JSON(j, s, HistoryLogicalSize);
  LARCH_STATS_JSON(j, s, HistoryPhysicalSize);
  LARCH_STATS_JSON(j, s, WastedSpace);
  LARCH_STATS_JSON(j, s, LogicalWastedSpace);
  LARCH_STATS_JSON(j, s, DataBlocksSize);
  LARCH_STATS_JSON(j, s, DataBlocksCompressSize);
  LARCH_STATS_JSON(j, s, DataBlocksCompressionRatio);
  LARCH_STATS_JSON(j, s, DataBlocksSpaceReductionEstimate);
  LARCH_STATS_JSON(j, s, NumTables);
  LARCH_STATS_JSON(j, s, TargetSize);
  LARCH_STATS_JSON(j, s, CompactingSize);
  LARCH_STATS_JSON(j, s, SizeRatio);
  LARCH_STATS_JSON(j, s, ItemCount);
  LARCH_STATS_JSON(j, s, NWriteBytes);
  out = std::move(j);
}

void LSMTreeStatsToJSON(nlohmann::json& out, const LSMTreeStats& s) {
  nlohmann::json levels = nlohmann::json::array();
  for (const LSMLevelStats& level : s.LevelStats) {
    nlohmann::json row;
    LSMLevelStatsToJSON(row, level);
    levels.push_back(std::move(row));
  }
  nlohmann::json j = nlohmann::json::object();
  LARCH_STATS_JSON(j, s, NItemsPut);
  LARCH_STATS_JSON(j, s, NItemsDel);
  LARCH_STATS_JSON(j, s, NItemsGet);
  LARCH_STATS_JSON(j, s, NBloomFilterHits);
  LARCH_STATS_JSON(j, s, NBloomFilterMisses);
  LARCH_STATS_JSON(j, s, NBloomFilterCacheHits);
  LARCH_STATS_JSON(j, s, NBloomFilterCacheMisses);
  LARCH_STATS_JSON(j, s, BytesIncoming);
  LARCH_STATS_JSON(j, s, DeltaBytesIncoming);
  LARCH_STATS_JSON(j, s, BytesOutgoing);
  LARCH_STATS_JSON(j, s, NItemsGarbageCollected);
  LARCH_STATS_JSON(j, s, NItemsMerged);
  LARCH_STATS_JSON(j, s, NItemsTransformed);
  LARCH_STATS_JSON(j, s, NItemsDropped);
  LARCH_STATS_JSON(j, s, NTablesCreated);
  LARCH_STATS_JSON(j, s, NTablesDeleted);
  LARCH_STATS_JSON(j, s, PendingDeleteLockOverrides);
  LARCH_STATS_JSON(j, s, NCompacts);
  LARCH_STATS_JSON(j, s, NDataLevelCompacts);
  LARCH_STATS_JSON(j, s, NRetryCompacts);
  LARCH_STATS_JSON(j, s, NTTLCompacts);
  LARCH_STATS_JSON(j, s, NFileCountCompacts);
  LARCH_STATS_JSON(j, s, NNonL0LocalCompacts);
  LARCH_STATS_JSON(j, s, NDataLevelFileCountCompacts);
  LARCH_STATS_JSON(j, s, NInternalFragmentationCompacts);
  LARCH_STATS_JSON(j, s, NWriterCompacts);
  LARCH_STATS_JSON(j, s, NFailedCompacts);
  LARCH_STATS_JSON(j, s, HistorySizeBytesEvicted);
  LARCH_STATS_JSON(j, s, HistoryTimeBytesEvicted);
  LARCH_STATS_JSON(j, s, NumIteratorItemsRead);
  LARCH_STATS_JSON(j, s, NumIteratorItemsSkipped);
  LARCH_STATS_JSON(j, s, NumIteratorItemsSkippedSeek);
  WriterStatsToJSON(j["Writer"], s.Writer);
  ReaderStatsToJSON(j["Reader"], s.Reader);
  WriterStatsToJSON(j["CompactWriter"], s.CompactWriter);
  WriterStatsToJSON(j["FileCountCompactWriter"], s.FileCountCompactWriter);
  ReaderStatsToJSON(j["CompactReader"], s.CompactReader);
  ReaderStatsToJSON(j["FileCountCompactReader"], s.FileCountCompactReader);
  ReaderStatsToJSON(j["IterateReader"], s.IterateReader);
  LARCH_STATS_JSON(j, s, NWriteBytes);
  LARCH_STATS_JSON(j, s, NReadBytes);
  LARCH_STATS_JSON(j, s, NSyncs);
  LARCH_STATS_JSON(j, s, NReadIOs);
  LARCH_STATS_JSON(j, s, NWriteIOs);
  LARCH_STATS_JSON(j, s, NTableFiles);
  LARCH_STATS_JSON(j, s, TotalBloomFilterMemUsed);
  LARCH_STATS_JSON(j, s, NonResidentBloomFilterSize);
  LARCH_STATS_JSON(j, s, ActiveBloomFilterSize);
  LARCH_STATS_JSON(j, s, TotalBloomFilterSize);
  LARCH_STATS_JSON(j, s, TotalIndexBlocksSize);
  LARCH_STATS_JSON(j, s, TotalIndexBlocksUncompressedSize);
  LARCH_STATS_JSON(j, s, ActiveIndexBlocksSize);
  LARCH_STATS_JSON(j, s, ActiveDataBlocksSize);
  LARCH_STATS_JSON(j, s, HistoryDiskUsage);
  LARCH_STATS_JSON(j, s, HistoryLogicalDiskSize);
  LARCH_STATS_JSON(j, s, HistoryLogicalDataSize);
  LARCH_STATS_JSON(j, s, NonHistoryLogicalDiskSize);
  LARCH_STATS_JSON(j, s, NonHistoryLogicalDataSize);
  LARCH_STATS_JSON(j, s, TotalDiskUsage);
  LARCH_STATS_JSON(j, s, WastedSpace);
  LARCH_STATS_JSON(j, s, TableObjectMemUsed);
  LARCH_STATS_JSON(j, s, IteratorMemUsed);
  LARCH_STATS_JSON(j, s, ManagedFileObjectMemUsed);
  LARCH_STATS_JSON(j, s, TableMetaMemUsed);
  LARCH_STATS_JSON(j, s, ActiveDiskUsage);
  LARCH_STATS_JSON(j, s, MemtablesMemUsed);
  LARCH_STATS_JSON(j, s, BufferMemUsed);
  LARCH_STATS_JSON(j, s, ReadAheadBufferMemUsed);
  LARCH_STATS_JSON(j, s, LogicalDiskSize);
  LARCH_STATS_JSON(j, s, LogicalDataSize);
  LARCH_STATS_JSON(j, s, PendingCheckpointBytes);
  LARCH_STATS_JSON(j, s, CheckpointOverhead);
  LARCH_STATS_JSON(j, s, TreeSnapshotMemoryUsed);
  LARCH_STATS_JSON(j, s, TotalItemCount);
  LARCH_STATS_JSON(j, s, HistoryStartTimestamp);
  LARCH_STATS_JSON(j, s, CheckpointOverheadPeriod);
  LARCH_STATS_JSON(j, s, WriteAmp);
  LARCH_STATS_JSON(j, s, DeltaWriteAmp);
  LARCH_STATS_JSON(j, s, ReadAmp);
  LARCH_STATS_JSON(j, s, ReadIOAmp);
  LARCH_STATS_JSON(j, s, BloomFilterFPR);
  j["LevelStats"] = std::move(levels);
  out = std::move(j);
}

std::ostream& operator<<(std::ostream& os, const ReaderStats& s) {
  return StreamStats(os, s, ReaderStatsToJSON);
}
std::ostream& operator<<(std::ostream& os, const WriterStats& s) {
  return StreamStats(os, s, WriterStatsToJSON);
}
std::ostream& operator<<(std::ostream& os, const LSMLevelStats& s) {
  return StreamStats(os, s, LSMLevelStatsToJSON);
}
std::ostream& operator<<(std::ostream& os, const LSMTreeStats& s) {
  return StreamStats(os, s, LSMTreeStatsToJSON);
}

}  // namespace larch
