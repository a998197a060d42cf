#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lsm/sstable/block.h"
#include "lsm/sstable/operation.h"
#include "util/block_cache.h"
#include "util/buffer.h"
#include "util/cache.h"
#include "util/file_system.h"
#include "util/iobuf.h"
#include "util/slice.h"
#include "util/utils.h"

namespace larch {

class EncryptionManager;
class Logger;

// Life cycle of a table; stored atomically.
enum class TableState : uint32_t {
  Available = 0,
  Compacting = 1,
  Deleted = 2,
  Writing = 3,
  History = 4,
};

// "Available" ... "History"; "Invalid table state." otherwise.
std::string TableStateName(TableState state);

// Adds `delta` to `counter`, never leaving it below 0.
void AddSaturating(std::atomic<int64_t>& counter, int64_t delta);

// A tree's figures about its tables, kept up to date by tables, guards,
// iterators and writers with atomic additions.
struct TableCounters {
  std::atomic<int64_t> tableMetaBytes{0};
  std::atomic<int64_t> indexBytes{0};
  std::atomic<int64_t> indexUncompressedBytes{0};
  std::atomic<int64_t> dataCompressedBytes{0};
  std::atomic<int64_t> dataBytes{0};
  std::atomic<int64_t> bloomBytes{0};
  std::atomic<int64_t> bloomMemBytes{0};
  std::atomic<int64_t> bloomNonResidentBytes{0};
  std::atomic<int64_t> fileBytes{0};
  std::atomic<int64_t> numFileGuards{0};
  std::atomic<int64_t> numTables{0};
  std::atomic<int64_t> numOpenedFiles{0};
  std::atomic<int64_t> iteratorBytes{0};
  std::atomic<int64_t> numItems{0};
};

// Per-table statistics the host accumulates while a table is written.
class SSTableUserStatsBuilder {
 public:
  virtual ~SSTableUserStatsBuilder() = default;
  virtual void Add(const Slice& key, const Slice& value) = 0;
  virtual Slice Finish() = 0;
};

using SSTableBlockSizeFn = std::function<uint64_t()>;
// A fixed block size as SSTableConfig holds it.
inline SSTableBlockSizeFn SSTableBlockSizeHelper(uint64_t size) {
  return [size] { return size; };
}

// The settings a tree hands to its table readers and writers; they only
// read it. It outlives every iterator and writer, and every table while the
// tree uses it; a table held longer (by a snapshot) touches only what it and
// its file guard keep of their own (counters, path, file operations) when it
// is released.
struct SSTableConfig {
  std::string dirPath;
  FileSystem fs;
  bool readOnly = false;
  Logger* logger = nullptr;

  BlockCache* blockCache = nullptr;
  bool cacheDataBlocks = true;
  EncryptionManager* encryptionManager = nullptr;

  bool fullDescriptors = true;
  bool loadBloomFilterAtOpen = true;
  uint64_t readAheadSize = 0;
  bool directReads = false;

  uint64_t indexLevels = 2;
  SSTableBlockSizeFn dataBlockSize = SSTableBlockSizeHelper(4096);
  SSTableBlockSizeFn indexBlockSize = SSTableBlockSizeHelper(4096);
  std::function<uint64_t()> valueSizeFn;
  uint64_t maxValueSize = UINT64_MAX;

  KeyComparator dataComparator = [](const Slice& a, const Slice& b) { return a.compare(b); };
  KeyComparator indexComparator = [](const Slice& a, const Slice& b) { return a.compare(b); };
  std::function<std::string(const Slice&)> keyToString = [](const Slice& k) {
    return k.ToString();
  };
  std::function<uint32_t(const Slice&)> keyHash = KeyHash32;

  std::function<int64_t(const IOBuf&)> historyTimestamp;

  std::function<Operation(const Slice&)> operationOf = [](const Slice&) {
    return Operation::Update;
  };
  std::function<uint64_t(const Slice& key, const IOBuf& value)> itemSize;
  std::function<bool(const IOBuf& value)> valuePredicate;

  std::function<std::unique_ptr<SSTableUserStatsBuilder>(int64_t)> userStatsFactory;

  bool directWrites = false;
  bool preallocate = false;
  bool alignBlocks = false;
  bool keepEqualKeysTogether = false;
  uint64_t writeBufferSize = 65536;

  // Shared with every table and guard, which count into it until they are
  // released, also when that happens after the tree is gone.
  std::shared_ptr<TableCounters> counters;
  Buffer::MemTrackingCallback writerMemoryCallback;
  Buffer::MemTrackingCallback footerReaderMemoryCallback;
  Buffer::MemTrackingCallback readAheadMemoryCallback;
  TrackingCallback trackingCb = [](unsigned long, bool) {};

  std::string TablePath(uint64_t tableId) const;
};

// "sstable.<id>.data".
std::string TableFileName(uint64_t tableId);

}  // namespace larch
