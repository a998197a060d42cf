#pragma once

// The entries a write batch gives each of a KV store's three trees, as
// sorted operation iterators: the document writes and deletes in key order
// for the key index and in seqno order for the seq index, the local-document
// writes and deletes in bytewise key order for the local index. The write
// path takes the single entry of a one-operation batch; a bulk-loading flush
// hands the iterators of a whole batch to its trees.
//
// The operations are copied as slices: every byte they point to must stay
// where the caller put it while the iterator lives. Operations that compare
// equal come latest first, as a tree orders versions, so that of two writes
// of one key in a bulk-loaded batch (which share a tree version) the later
// one is the newest.
// One thread at a time; Status is always OK. A callable that is needed but
// empty throws std::bad_function_call.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "db/larch.h"
#include "kvstore/format.h"
#include "lsm/mvcc/operation_iterator.h"

namespace larch {

class WriteBatchIteratorBase : public OperationIterator {
 public:
  using WriteOperation = Larch::WriteOperation;
  // True when the document's value is stored in the seq index.
  using PlacementCheck =
      std::function<bool(const Slice& key, const Slice& meta, const Slice& value)>;
  using MarkerCheck = std::function<bool(const Slice& meta)>;
  // May replace an operation: fills `out` and returns true. Applied only in
  // the index that stores the document's value.
  using RewriteCallback = std::function<bool(const WriteOperation& in, WriteOperation& out)>;

  bool Valid() const override { return cursor_ < ops_.size(); }
  Status status() const override { return Status(); }

 protected:
  // Takes the operations of `batch` for which `selected` answers true.
  WriteBatchIteratorBase(std::span<const WriteOperation> batch,
                         bool (*selected)(const WriteOperation&));
  const WriteOperation& current() const { return ops_[cursor_]; }

  // The write path's batches of one operation need no allocation.
  boost::container::small_vector<WriteOperation, 1> ops_;
  size_t cursor_;
};

// Key-index entries: the document's key, and a record of its metadata, its
// seq-index record size, its value when the key index stores it, and the
// marker flag. A delete is a delete entry with the empty record (one 0x00).
class KeyIndexWriteBatchIterator : public WriteBatchIteratorBase {
 public:
  using KeyComparator = std::function<int(const Slice&, const Slice&)>;
  using RecordSize = std::function<uint64_t(const WriteOperation&)>;

  // `comparator` sorts the operations and is not kept.
  KeyIndexWriteBatchIterator(std::span<const WriteOperation> batch, const KeyComparator& comparator,
                             PlacementCheck placement, RecordSize recordSize, MarkerCheck marker,
                             RewriteCallback rewrite);

  void SeekToFirst() override;
  // Throws std::runtime_error.
  void Seek(const Slice& key) override;
  void Next() override;
  Slice Key() const override { return current().key; }
  // Valid until the next Value, Next or SeekToFirst.
  Slice Value() const override;
  Operation GetOperation() const override;

 private:
  void prepare();

  mutable ValueFormat record_;
  PlacementCheck placement_;
  RecordSize recordSize_;
  MarkerCheck marker_;
  RewriteCallback rewrite_;
};

// Seq-index entries: the 8-byte big-endian seqno as key, and a record of the
// document key, its metadata when `storeMeta`, its value when the seq index
// stores it, and the marker flag. Always update entries.
class SeqIndexWriteBatchIterator : public WriteBatchIteratorBase {
 public:
  using SeqnoCallback = std::function<uint64_t(const Slice& meta)>;

  SeqIndexWriteBatchIterator(std::span<const WriteOperation> batch, const SeqnoCallback& seqno,
                             PlacementCheck placement, MarkerCheck marker, bool storeMeta,
                             RewriteCallback rewrite);

  void SeekToFirst() override;
  // Throws std::runtime_error.
  void Seek(const Slice& key) override;
  void Next() override;
  // Valid until the next Key.
  Slice Key() const override;
  // Valid until the next Value, Next or SeekToFirst.
  Slice Value() const override;
  // The record's pieces where they lie; valid while the entry is current.
  IOBuf ValueBuf() const override;
  // The same pieces as slices, in order: flags, key length and key,
  // metadata length and metadata, size, value (absent fields left out);
  // their concatenation is Value(). Returns how many were set.
  static constexpr size_t kMaxValuePieces = 7;
  size_t ValuePieces(std::array<Slice, kMaxValuePieces>& out) const;
  Operation GetOperation() const override { return Operation::Update; }

 private:
  void prepare();

  mutable ValueFormat record_;
  mutable uint64_t keySeqno_ = 0;
  mutable char keyBytes_[8] = {};
  // Flags byte, key length, metadata length and size field of the buffer
  // chain, staged when an entry is prepared.
  uint8_t staged_[8] = {};
  SeqnoCallback seqno_;
  PlacementCheck placement_;
  MarkerCheck marker_;
  bool storeMeta_;
  RewriteCallback rewrite_;
};

// Local-index entries: the local document's key and value as they are.
class LocalIndexWriteBatchIterator : public WriteBatchIteratorBase {
 public:
  explicit LocalIndexWriteBatchIterator(std::span<const WriteOperation> batch);

  void SeekToFirst() override { cursor_ = 0; }
  // Throws std::runtime_error.
  void Seek(const Slice& key) override;
  void Next() override {
    if (Valid()) ++cursor_;
  }
  Slice Key() const override { return current().key; }
  Slice Value() const override { return current().value; }
  Operation GetOperation() const override;
};

}  // namespace larch
