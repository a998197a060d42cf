#pragma once

#include <memory>

#include "lsm/memtable/memtable.h"
#include "lsm/memtable/skiplist.h"
#include "lsm/mvcc/operation_iterator.h"
#include "util/buffer.h"

namespace larch {

// Walks a memtable's records in key order. Once the memtable is frozen,
// records newer than its sequence mark are hidden.
class MemtableIterator : public Iterator {
 public:
  explicit MemtableIterator(const Memtable* memtable) : memtable(memtable) {}

  void SeekToFirst() override;
  void Seek(const Slice& key) override;
  bool Valid() const override { return node != nullptr; }
  void Next() override;
  Slice Key() const override { return SkipList::RecordKey(node->record); }
  Slice Value() const override { return SkipList::RecordValue(node->record); }
  Status status() const override { return Status(); }

 private:
  void skipNewer();

  const Memtable* memtable;
  SkipList::Node* node = nullptr;
};

// Turns an iterator over plain user keys into one over MVCC keys, every item
// stamped with one sequence number. Forward scans only.
class mvccIteratorAdaptor : public OperationIterator {
 public:
  mvccIteratorAdaptor(std::unique_ptr<OperationIterator> inner, int64_t seqno);

  void SeekToFirst() override { inner->SeekToFirst(); }
  // Throws std::runtime_error.
  void Seek(const Slice& key) override;
  bool Valid() const override { return inner->Valid(); }
  void Next() override { inner->Next(); }
  Slice Key() const override;
  Slice Value() const override { return inner->Value(); }
  Status status() const override { return Status(); }
  Operation GetOperation() const override { return inner->GetOperation(); }

  const OperationIterator& Inner() const { return *inner; }

 private:
  std::unique_ptr<OperationIterator> inner;
  const int64_t seqno;
  mutable Buffer keyBuffer;
};

}  // namespace larch
