#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "lsm/sstable/iterator.h"
#include "lsm/sstable/sstable_writer.h"

namespace larch {

// The tree's live counters that writes, reads, flushes, state-file writes,
// deletions and recovery update; the tree reads them into its LSMTreeStats
// record.
struct LSMTreeCounters {
  // Writes, reads and bloom-filter use.
  std::atomic<uint64_t> NItemsPut{0};
  std::atomic<uint64_t> NItemsDel{0};
  std::atomic<uint64_t> NItemsGet{0};
  std::atomic<uint64_t> NBloomFilterHits{0};
  std::atomic<uint64_t> NBloomFilterMisses{0};
  std::atomic<uint64_t> NBloomFilterCacheHits{0};
  std::atomic<uint64_t> NBloomFilterCacheMisses{0};
  std::atomic<uint64_t> BytesIncoming{0};
  std::atomic<uint64_t> DeltaBytesIncoming{0};
  // Block-cache hits and misses of point reads and prefix scans that reached
  // the tables.
  std::atomic<uint64_t> NGetBlockCacheHits{0};
  std::atomic<uint64_t> NGetBlockCacheMisses{0};
  std::atomic<uint64_t> NItemsGarbageCollected{0};
  std::atomic<uint64_t> NItemsMerged{0};
  std::atomic<uint64_t> NItemsTransformed{0};
  std::atomic<uint64_t> NItemsDropped{0};
  std::atomic<uint64_t> NTablesCreated{0};
  std::atomic<uint64_t> NTablesDeleted{0};
  // Compactions by kind, and those refused or failed.
  std::atomic<uint64_t> NCompacts{0};
  std::atomic<uint64_t> NDataLevelCompacts{0};
  std::atomic<uint64_t> NRetryCompacts{0};
  std::atomic<uint64_t> NTTLCompacts{0};
  std::atomic<uint64_t> NFileCountCompacts{0};
  std::atomic<uint64_t> NNonL0LocalCompacts{0};
  std::atomic<uint64_t> NDataLevelFileCountCompacts{0};
  std::atomic<uint64_t> NInternalFragmentationCompacts{0};
  std::atomic<uint64_t> NWriterCompacts{0};
  std::atomic<uint64_t> NFailedCompacts{0};
  // Bytes the compaction merges wrote into their output tables.
  std::atomic<uint64_t> compactionOutputBytes{0};
  // History tables dropped from the window by its size or time limit.
  std::atomic<uint64_t> HistorySizeBytesEvicted{0};
  std::atomic<uint64_t> HistoryTimeBytesEvicted{0};
  std::atomic<uint64_t> stateFileBytesWritten{0};
  std::atomic<uint64_t> PendingDeleteLockOverrides{0};
  // Snapshot iterators: items returned, items passed over (also while
  // seeking), and the bytes their version readers hold.
  std::atomic<uint64_t> NumIteratorItemsRead{0};
  std::atomic<uint64_t> NumIteratorItemsSkipped{0};
  std::atomic<uint64_t> NumIteratorItemsSkippedSeek{0};
  std::atomic<int64_t> BufferMemUsed{0};

  // Guards Writer.
  std::shared_mutex writerLock;
  WriterStats Writer;
  // Guards Reader: the table reads other than those of compactions and
  // iterators (point reads, prefix scans, the opening of new tables).
  std::shared_mutex readerLock;
  ReaderStats Reader;
  // Guards IterateReader: the table reads of iterators, the point reads
  // they make for values included.
  std::shared_mutex iterateReaderLock;
  ReaderStats IterateReader;
  // Each guards the record below it.
  std::shared_mutex compactWriterLock;
  WriterStats CompactWriter;
  std::shared_mutex compactReaderLock;
  ReaderStats CompactReader;
  std::shared_mutex fileCountCompactWriterLock;
  WriterStats FileCountCompactWriter;
  std::shared_mutex fileCountCompactReaderLock;
  ReaderStats FileCountCompactReader;
};

}  // namespace larch
