#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "lsm/sstable/iterator.h"
#include "lsm/sstable/sstable_writer.h"

namespace larch {

// The tree's live counters that state-file writes, deletions and recovery
// update; the tree reads them into its LSMTreeStats record.
struct LSMTreeCounters {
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
  // Guards Reader.
  std::shared_mutex readerLock;
  ReaderStats Reader;
};

}  // namespace larch
