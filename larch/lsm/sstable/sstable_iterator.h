#pragma once

#include <memory>

#include <boost/container/small_vector.hpp>

#include "lsm/sstable/block.h"
#include "lsm/sstable/iterator.h"
#include "util/buffered_file.h"
#include "util/managed_file.h"

namespace larch {

class SSTable;

// Walks one table in key order through a stack of block iterators: the
// root index block's first, the current data block's last. Holds one file
// handle from its first read that the block cache cannot answer until it is
// destroyed; with sequential reads
// that becomes a descriptor of its own once the walk leaves its first data
// block. A seek keeps the blocks of the last path that it passes through
// again: repeated seeks nearby read no block twice. One thread at a time;
// the table must outlive the iterator.
class SSTableIterator : public Iterator {
 public:
  explicit SSTableIterator(SSTable* table);
  ~SSTableIterator() override;

  void SeekToFirst() override;
  void Seek(const Slice& key) override;
  bool Valid() const override;
  void Next() override;
  Slice Key() const override { return stack.back().Key(); }
  Slice Value() const override { return stack.back().Value(); }
  Status status() const override { return status_; }
  void PointSeek(const Slice& key) override;
  void SetCachingMode(CachingMode mode) override { cachingMode = mode; }
  void SetSequentialReads() override { ownHandle = true; }
  bool OverridesPointSeek() const override { return true; }

 private:
  void initFileHandle();
  void useOwnFile();
  void resetToRoot(const Slice& key);
  void descend(const Slice& key);
  void descendPath(const Slice& key);
  void seekTo(const Slice& key);
  // The caching mode of the next block read.
  CachingMode blockMode() const;

  SSTable* table;
  Block rootBlock;
  // stack[0] walks rootBlock and stack[i + 1] walks blocks[i]; when blocks
  // grows the iterators are pointed at the moved blocks. Inline room for a
  // root, one index level and a data block: most tables need no more, and a
  // point read then allocates nothing for its walk.
  boost::container::small_vector<Block, 2> blocks;
  // The file offset of each of `blocks`; past the stack's depth, the rest
  // of the last path, kept for the next seek.
  boost::container::small_vector<uint64_t, 2> blockOffsets;
  boost::container::small_vector<BlockIterator, 3> stack;
  Status status_;
  bool singleBlock = false;
  CachingMode cachingMode = CacheDefault;
  // Past the data block the last positioning found.
  bool walkingOn = false;
  bool ownHandle = false;
  bool ownFileTried = false;
  std::unique_ptr<BufferedFileReader> reader;
  std::unique_ptr<ManagedFile> ownFile;
  std::shared_ptr<File> handle;
  bool handleAcquired = false;
};

}  // namespace larch
