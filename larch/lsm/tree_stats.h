#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "lsm/sstable/iterator.h"
#include "lsm/sstable/sstable_writer.h"

namespace larch {

// The tree statistics that state-file writes, deletions and recovery update.
struct LSMTreeStats {
  std::atomic<uint64_t> stateFileBytesWritten{0};
  std::atomic<uint64_t> PendingDeleteLockOverrides{0};

  // Guards Writer.
  std::shared_mutex writerLock;
  WriterStats Writer;
  // Guards Reader.
  std::shared_mutex readerLock;
  ReaderStats Reader;
};

// Element-wise addition, as the tree merges the counters of its readers.
inline void AddReaderStats(ReaderStats& into, const ReaderStats& stats) {
  into.NBytesOutgoing += stats.NBytesOutgoing;
  into.NReadBytes += stats.NReadBytes;
  into.NReadIOs += stats.NReadIOs;
  into.NDataBlockReads += stats.NDataBlockReads;
  into.NIndexBlockReads += stats.NIndexBlockReads;
  into.NBlockCacheHits += stats.NBlockCacheHits;
  into.NBlockCacheMisses += stats.NBlockCacheMisses;
}

}  // namespace larch
