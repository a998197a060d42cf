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
// handle from its first seek until it is destroyed; with sequential reads
// that becomes a descriptor of its own once the walk leaves its first data
// block. One thread at a time; the table must outlive the iterator.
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
  // The caching mode of the next block read.
  CachingMode blockMode() const;

  SSTable* table;
  Block rootBlock;
  // stack[0] walks rootBlock and stack[i + 1] walks blocks[i]; when blocks
  // grows the iterators are pointed at the moved blocks. Inline room for a
  // root, one index level and a data block: most tables need no more, and a
  // point read then allocates nothing for its walk.
  boost::container::small_vector<Block, 2> blocks;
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
