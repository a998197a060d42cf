// The statistics of a tree: level rows refreshed with every installed
// snapshot, snapshot mirrors, and the filled LSMTreeStats record.
#include <algorithm>

#include "lsm/lsm_tree.h"
#include "lsm/memtable/memtable.h"
#include "lsm/sstable/sstable.h"
#include "util/managed_file.h"

namespace larch {

namespace {

uint64_t U(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

}  // namespace

void LSMTree::LSMStatsRefresh() {
  const TreeSnapshot& s = *treeSnapshot;
  mirrors.indexBlocksSize.exchange(U(s.indexBlocksSize.load()));
  mirrors.indexBlocksUncompressedSize.exchange(U(s.indexBlocksUncompressedSize.load()));
  mirrors.dataBlocksCompressedSize.exchange(U(s.dataBlocksCompressedSize.load()));
  mirrors.dataBlocksSize.exchange(U(s.dataBlocksSize.load()));
  mirrors.bloomFilterSize.exchange(U(s.bloomFilterSize.load()));
  mirrors.treeBytes.exchange(U(s.tableBytesAdded + s.tableBytesRemoved));
  mirrors.snapshotMemory.exchange(
      s.GetMemoryUsage() + (checkpointManager ? checkpointManager->GetSnapshotMemUsed() : 0));
  mirrors.historyStartTimestamp.exchange(s.historyStartTimestamp);
  mirrors.diskUsage.store(U(s.totalSize.load()));

  const LevelScorer sc = scorer();
  std::lock_guard<std::mutex> g(statsMutex);
  const int levels = std::min<int>(s.NumLevels(), static_cast<int>(levelStats.size()));
  for (int i = 0; i < levels; i++) {
    LSMLevelStats& row = levelStats[i];
    const TreeSnapshot::Level& l = s.GetLevel(i);
    row.PhysicalSize = U(l.size);
    row.LogicalSize = sc.LevelLogicalSize(i, false, false, HistoryExclusion::IncludeAll);
    const uint64_t withoutHistory =
        sc.LevelLogicalSize(i, false, false, HistoryExclusion::ExcludeHistory);
    row.HistoryLogicalSize =
        row.LogicalSize > withoutHistory ? row.LogicalSize - withoutHistory : 0;
    row.HistoryPhysicalSize = levelStates[i].history.PhysicalSize;
    row.WastedSpace = sc.LevelWastedSize(i, 1);
    row.LogicalWastedSpace = sc.LevelGarbage(i, 1).first;
    row.DataBlocksSize = U(l.dataBlocksSize);
    row.DataBlocksCompressSize = U(l.dataBlocksCompressedSize);
    if (row.DataBlocksCompressSize != 0) {
      row.DataBlocksCompressionRatio =
          static_cast<double>(row.DataBlocksSize) / static_cast<double>(row.DataBlocksCompressSize);
      row.DataBlocksSpaceReductionEstimate =
          row.DataBlocksSize == 0 ? 0.0
                                  : (static_cast<double>(row.DataBlocksSize) -
                                     static_cast<double>(row.DataBlocksCompressSize)) /
                                        static_cast<double>(row.DataBlocksSize) * 100.0;
    }
    row.NumTables = sc.LevelTableCount(i, 1);
    row.TargetSize = sc.BaseLevelAwareTargetSize(i, false, HistoryExclusion::IncludeAll);
    row.CompactingSize = levelStates[i].compacting.LogicalSize;
    if (row.TargetSize != 0) row.SizeRatio = sc.GetCompactionTrigger(i).Ratio;
    row.ItemCount = U(l.itemCount);
    row.NWriteBytes = levelStates[i].NWriteBytes;
  }
}

std::vector<LSMLevelStats> LSMTree::GetLevelStats() const {
  std::lock_guard<std::mutex> g(statsMutex);
  return levelStats;
}

std::pair<uint64_t, uint64_t> LSMTree::LastLevelSizesOf(const std::vector<LSMLevelStats>& rows) {
  if (rows.empty()) return {0, 0};
  const LSMLevelStats& last = rows.back();
  const uint64_t total = last.LogicalSize + last.CompactingSize;
  if (total == 0) return {rows.front().LogicalSize, rows.front().LogicalSize};
  uint64_t previous = 0;
  if (rows.size() >= 2) {
    const LSMLevelStats& p = rows[rows.size() - 2];
    previous = p.LogicalSize + p.CompactingSize;
  }
  return {total, total > previous ? total - previous : 0};
}

std::pair<uint64_t, uint64_t> LSMTree::GetLastLevelSizes() const {
  return LastLevelSizesOf(GetLevelStats());
}

void LSMTree::GetStats(LSMTreeStats& out) {
  out = LSMTreeStats();
  const LSMTreeCounters& c = stats;
  out.NItemsPut = c.NItemsPut.load();
  out.NItemsDel = c.NItemsDel.load();
  out.NItemsGet = c.NItemsGet.load();
  out.NBloomFilterHits = c.NBloomFilterHits.load();
  out.NBloomFilterMisses = c.NBloomFilterMisses.load();
  out.NBloomFilterCacheHits = c.NBloomFilterCacheHits.load();
  out.NBloomFilterCacheMisses = c.NBloomFilterCacheMisses.load();
  out.BytesIncoming = c.BytesIncoming.load();
  out.DeltaBytesIncoming = c.DeltaBytesIncoming.load();
  out.NItemsGarbageCollected = c.NItemsGarbageCollected.load();
  out.NItemsMerged = c.NItemsMerged.load();
  out.NItemsTransformed = c.NItemsTransformed.load();
  out.NItemsDropped = c.NItemsDropped.load();
  out.NTablesCreated = c.NTablesCreated.load();
  out.NTablesDeleted = c.NTablesDeleted.load();
  out.PendingDeleteLockOverrides = c.PendingDeleteLockOverrides.load();
  out.NCompacts = c.NCompacts.load();
  out.NDataLevelCompacts = c.NDataLevelCompacts.load();
  out.NRetryCompacts = c.NRetryCompacts.load();
  out.NTTLCompacts = c.NTTLCompacts.load();
  out.NFileCountCompacts = c.NFileCountCompacts.load();
  out.NNonL0LocalCompacts = c.NNonL0LocalCompacts.load();
  out.NDataLevelFileCountCompacts = c.NDataLevelFileCountCompacts.load();
  out.NInternalFragmentationCompacts = c.NInternalFragmentationCompacts.load();
  out.NWriterCompacts = c.NWriterCompacts.load();
  out.NFailedCompacts = c.NFailedCompacts.load();
  out.HistorySizeBytesEvicted = c.HistorySizeBytesEvicted.load();
  out.HistoryTimeBytesEvicted = c.HistoryTimeBytesEvicted.load();
  out.NumIteratorItemsRead += c.NumIteratorItemsRead.load();
  out.NumIteratorItemsSkipped += c.NumIteratorItemsSkipped.load();
  out.NumIteratorItemsSkippedSeek += c.NumIteratorItemsSkippedSeek.load();
  out.BufferMemUsed += U(c.BufferMemUsed.load());
  {
    std::shared_lock<std::shared_mutex> g(stats.writerLock);
    out.Writer = c.Writer;
  }
  {
    std::shared_lock<std::shared_mutex> g(stats.readerLock);
    out.Reader = c.Reader;
  }
  {
    std::shared_lock<std::shared_mutex> g(stats.iterateReaderLock);
    out.IterateReader = c.IterateReader;
  }
  {
    std::shared_lock<std::shared_mutex> g(stats.compactWriterLock);
    out.CompactWriter = c.CompactWriter;
  }
  {
    std::shared_lock<std::shared_mutex> g(stats.compactReaderLock);
    out.CompactReader = c.CompactReader;
  }
  {
    std::shared_lock<std::shared_mutex> g(stats.fileCountCompactWriterLock);
    out.FileCountCompactWriter = c.FileCountCompactWriter;
  }
  {
    std::shared_lock<std::shared_mutex> g(stats.fileCountCompactReaderLock);
    out.FileCountCompactReader = c.FileCountCompactReader;
  }

  const TableCounters& t = *tableCounters;
  out.TableMetaMemUsed = U(t.tableMetaBytes.load());
  out.TotalIndexBlocksSize = U(t.indexBytes.load());
  out.TotalIndexBlocksUncompressedSize = U(t.indexUncompressedBytes.load());
  out.TotalBloomFilterSize = U(t.bloomBytes.load());
  out.TotalBloomFilterMemUsed = U(t.bloomMemBytes.load());
  out.NonResidentBloomFilterSize = U(t.bloomNonResidentBytes.load());
  out.TotalDiskUsage = U(t.fileBytes.load());
  out.NTableFiles = t.numFileGuards.load();
  out.TableObjectMemUsed = U(t.numTables.load()) * sizeof(SSTable);
  out.ManagedFileObjectMemUsed = U(t.numOpenedFiles.load()) * sizeof(ManagedFile);
  out.IteratorMemUsed = U(t.iteratorBytes.load());
  out.TotalItemCount = U(t.numItems.load());

  out.ActiveIndexBlocksSize = mirrors.indexBlocksSize.load();
  out.ActiveDataBlocksSize = mirrors.dataBlocksSize.load();
  out.ActiveDataBlocksCompressSize = mirrors.dataBlocksCompressedSize.load();
  out.ActiveBloomFilterSize = mirrors.bloomFilterSize.load();
  out.ActiveDiskUsage = mirrors.diskUsage.load();

  out.Finalize();

  out.MemtablesMemUsed = GetMemtablesMemUsed();
  out.BufferMemUsed += writerBytes.load() + readerBytes.load();
  out.ReadAheadBufferMemUsed = readerBytes.load();
  out.LSMTreeObjectMemUsed = fixedMemory;

  out.LevelStats = GetLevelStats();
  const auto [disk, data] = LastLevelSizesOf(out.LevelStats);
  out.LogicalDiskSize = static_cast<int64_t>(disk);
  out.LogicalDataSize = static_cast<int64_t>(data);
  if (checkpointManager) {
    out.CheckpointOverhead = checkpointManager->GetCheckpointOverhead();
    out.CheckpointOverheadPeriod = static_cast<int64_t>(checkpointManager->GetCheckpointPeriod());
    out.PendingCheckpointBytes = GetCheckpointOverhead().first;
    out.TotalDiskUsage += checkpointManager->GetHeldBytes();
  }
  out.TreeSnapshotMemoryUsed = mirrors.snapshotMemory.load();
  out.HistoryStartTimestamp = mirrors.historyStartTimestamp.load();

  // A single-level tree is its own last level, with no level above it.
  static const LSMLevelStats kNoRow;
  const size_t n = out.LevelStats.size();
  const LSMLevelStats& last = n >= 1 ? out.LevelStats[n - 1] : kNoRow;
  const LSMLevelStats& previous = n >= 2 ? out.LevelStats[n - 2] : kNoRow;
  out.HistoryDiskUsage = last.HistoryPhysicalSize;
  out.HistoryLogicalDiskSize = last.HistoryLogicalSize;
  out.HistoryLogicalDataSize = last.HistoryLogicalSize > previous.HistoryLogicalSize
                                   ? last.HistoryLogicalSize - previous.HistoryLogicalSize
                                   : 0;
  const uint64_t nonHistory = disk > last.HistoryLogicalSize ? disk - last.HistoryLogicalSize : 0;
  out.NonHistoryLogicalDiskSize = nonHistory;
  const uint64_t previousNonHistory =
      previous.LogicalSize + previous.CompactingSize > previous.HistoryLogicalSize
          ? previous.LogicalSize + previous.CompactingSize - previous.HistoryLogicalSize
          : 0;
  out.NonHistoryLogicalDataSize =
      nonHistory > previousNonHistory ? nonHistory - previousNonHistory : 0;
  for (const LSMLevelStats& row : out.LevelStats) out.ItemCount += row.ItemCount;
  out.WastedSpace += last.WastedSpace;
}

}  // namespace larch
