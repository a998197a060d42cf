#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "lsm/sstable/iterator.h"
#include "lsm/sstable/sstable_config.h"
#include "util/slice.h"
#include "util/status.h"

namespace larch {

// Owns one table file on disk, shared by every table version over the file,
// by the writer that creates it and by the table loader. The file is
// removed when the guard goes away after its tables voted for removal.
//
// Removal rule: the file goes only when some table over it was marked
// Deleted and no other table over it is alive in another state, or was
// released in another state since. A stale Deleted of an older version can
// therefore never take a file that a newer version still uses.
//
// A snapshot may hold a guard after its tree and the tree's settings are
// gone, so the guard keeps its own copy of everything that linking and
// removing the file need: the path, the two file-system operations and the
// counters.
class FileGuard {
 public:
  FileGuard(const SSTableConfig* config, uint64_t tableId);
  virtual ~FileGuard();
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;

  // Links the file into `targetDir` under the same name.
  virtual Status Link(const std::string& targetDir);

  void SetFileSize(int64_t size) { fileSize.store(size); }
  int64_t GetFileSize() const { return fileSize.load(); }
  void MarkForRemoval();
  void ClearRemoval();
  bool RemoveOnDestroy() const;
  // Removes the file now; `blocking` retries until it is gone.
  void destroy(bool blocking);

  const std::string& GetPath() const { return path; }
  uint64_t GetTableId() const { return tableId; }

  // Table bookkeeping behind the removal rule.
  void AddTable();
  // Stores `next` into `state` under the guard's lock and updates the votes.
  void ChangeState(std::atomic<uint32_t>& state, TableState next);
  void RemoveTable(TableState last);

 private:
  const std::string path;
  const RemoveAllFn removeAll;
  const FileSystem::LinkFn link;
  std::shared_ptr<TableCounters> counters;
  const uint64_t tableId;
  std::atomic<int64_t> fileSize{-1};

  // Guards the three fields below and every state change of the tables
  // over this file.
  mutable std::mutex lock;
  int64_t liveKeepers = 0;
  bool deleteRequested = false;
  bool removeOnDestroy = false;
};

// How the engine holds a table. Implemented by SSTable and by the tree
// snapshot's wrapper, which forwards every call.
class Table {
 public:
  virtual ~Table() = default;

  virtual uint64_t GetFileSize() = 0;
  virtual uint64_t GetDataFileSize() = 0;
  virtual uint64_t GetItemCount() = 0;
  virtual uint64_t GetLogicalSize() = 0;
  virtual uint64_t GetRecordedLogicalSize() = 0;
  virtual uint64_t GetExtraFileBytes() = 0;
  virtual uint64_t GetDataBlocksSize() = 0;
  virtual uint64_t GetDataBlocksCompressedSize() = 0;
  virtual uint64_t GetBloomFilterSize() = 0;
  virtual uint64_t GetBloomFilterMemUsed() = 0;
  virtual void DropBloomFilter() = 0;
  virtual bool HasBloomFilter() = 0;
  // The FlatBuffers table descriptor.
  virtual std::string EncodeDescriptor() = 0;
  virtual uint64_t GetIndexBlocksSize() = 0;
  virtual uint64_t GetIndexBlocksUncompressedSize() = 0;
  virtual Slice GetMinKey() = 0;
  virtual Slice GetMaxKey() = 0;
  virtual uint64_t GetID() = 0;
  virtual Slice GetEncryptionKeyID() = 0;
  virtual void Evict() = 0;
  virtual TableState GetState() = 0;
  // Throws std::invalid_argument for Writing -> Compacting.
  virtual void SetState(TableState state) = 0;
  virtual std::unique_ptr<Iterator> NewIterator() = 0;
  virtual std::string ToString() = 0;
  virtual std::pair<Slice, Status> GetUserStats(ReaderStats& stats) = 0;
  virtual Status GetCachedSize(uint64_t& cached, uint64_t& fileSize) = 0;
  virtual int64_t GetHistoryLowTimestamp() = 0;
  virtual int64_t GetHistoryHighTimestamp() = 0;
  virtual std::string GetFileName() = 0;
  // The footer offset in decimal: tells versions of one file apart.
  virtual std::string GetAttr() = 0;
  virtual Status Open(ReaderStats& stats) = 0;
  virtual std::shared_ptr<FileGuard> GetFileGuard() = 0;
  virtual Status KeyMayExist(uint32_t hash, bool& mayExist, ReaderStats* stats,
                             bool loadFilter) = 0;
  // Starts loading the parts of the bloom filter that KeyMayExist with
  // `hash` reads first, when the filter is in memory: a read that asks
  // several tables then waits for their misses at once.
  virtual void PrefetchFilter(uint32_t) {}
  // Asks the file to start reading, into the page cache, the data block in
  // which a point read of `key` would look, found through the index blocks
  // (read as a point read reads them). Advisory: nothing is returned, and a
  // failure is left for the read that follows to meet.
  virtual void ReadAheadFor(const Slice&) {}
  // Positions an iterator of the table on `key` for a point read and hands
  // it to `use`, whose status is returned; the iterator lasts for the call
  // only. A table whose iterator can live on the stack overrides this: a
  // point read then allocates nothing for it.
  using PointReadFn = std::function<Status(Iterator&)>;
  virtual Status PointRead(const Slice& key, Iterator::CachingMode mode, const PointReadFn& use);
};

}  // namespace larch
