#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "lsm/sstable/block.h"
#include "lsm/sstable/iterator.h"

namespace larch {

// A heap merge of sorted children under one comparator. Each Seek or
// SeekToFirst positions every child anew and rebuilds the heap in place; the
// first failing status of a child stops the merge until the next positioning.
class MergeIterator : public Iterator {
 public:
  explicit MergeIterator(KeyComparator comparator);
  ~MergeIterator() override;

  // Takes ownership and applies the caching mode and sequential reads set so
  // far.
  void AddIterator(std::unique_ptr<Iterator> child);
  // The caller keeps `child` alive; no settings are applied.
  void AddIteratorNoOwn(Iterator* child);

  void SeekToFirst() override { Seek(Slice()); }
  void Seek(const Slice& key) override;
  bool Valid() const override;
  void Next() override;
  Slice Key() const override;
  Slice Value() const override;
  larch::Status status() const override { return status_; }
  // The children's statistics added to this iterator's own.
  ReaderStats GetReaderStats() const override;
  // Only for children added afterwards.
  void SetCachingMode(CachingMode mode) override { cachingMode = mode; }
  void SetSequentialReads() override { sequentialReads = true; }

 private:
  Iterator* at(size_t heapPos) const { return children[queue[heapPos]]; }
  bool greater(size_t i, size_t j) const;
  void push(size_t child);
  void siftDown(size_t pos);
  void takeStatus(const Iterator* child);

  KeyComparator comparator;
  std::vector<Iterator*> children;
  std::vector<std::unique_ptr<Iterator>> owned;
  // Min-heap of indexes into `children`; element i's children are 2i+1, 2i+2.
  std::vector<size_t> queue;
  larch::Status status_;
  CachingMode cachingMode = LookupOnly;
  bool sequentialReads = false;
};

}  // namespace larch
