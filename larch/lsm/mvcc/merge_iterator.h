#pragma once

#include <cstddef>
#include <memory>
#include <string>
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
  // Positions only the children whose `defer` entry is false; the others
  // are positioned at `key` by the first Next or PositionDeferred. The
  // caller vouches that each deferred child's first key at or after `key`
  // comes after the key the merge stands on until then.
  // REQUIRES: `defer` has one entry per child; `key` is not empty.
  void SeekDeferring(const Slice& key, const std::vector<bool>& defer);
  // Positions the children the last SeekDeferring left out.
  void PositionDeferred();
  // Positions one child the last SeekDeferring left out at its key and
  // returns it; the others stay deferred. The caller vouches for the rest
  // as SeekDeferring's caller does, against the key the merge then stands on.
  // REQUIRES: `child` is deferred.
  Iterator* PositionDeferredChild(size_t child);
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
  void seekChild(size_t i, const Slice& key);

  KeyComparator comparator;
  std::vector<Iterator*> children;
  std::vector<std::unique_ptr<Iterator>> owned;
  // Min-heap of indexes into `children`; element i's children are 2i+1, 2i+2.
  std::vector<size_t> queue;
  larch::Status status_;
  // Children SeekDeferring left out, and the key they are to be sought at.
  std::vector<size_t> deferred;
  std::string deferredKey;
  CachingMode cachingMode = LookupOnly;
  bool sequentialReads = false;
};

}  // namespace larch
