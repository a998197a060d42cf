#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lsm/memtable/arena.h"
#include "lsm/mvcc/item_gc_filter.h"
#include "lsm/sstable/block.h"
#include "lsm/sstable/iterator.h"
#include "util/buffer.h"
#include "util/slice.h"
#include "util/status.h"

namespace larch {

class Table;

// The caller-owned scratch state of point reads and prefix scans: the
// encoded lookup key, the versions collected for it and the storage of
// what a read returns. Once grown, repeated reads allocate nothing. One
// read at a time.
class LookupBuffer {
 public:
  LookupBuffer() = default;
  LookupBuffer(const LookupBuffer&) = delete;
  LookupBuffer& operator=(const LookupBuffer&) = delete;

  // The comparator and merge operator of the first call stay; every call
  // sets `resolveDeltas` and forgets the collected versions.
  // Taken by reference: they are copied only on the first call.
  void Init(const KeyComparator& keyCompare, const MergeOperator& mergeOperator,
            bool resolveDeltas);
  // Forgets the previous lookup and encodes `key` at `bound` (seek op).
  void SetLookupKey(const Slice& key, int64_t bound);
  // The same reset; returns the encoded key without pinning a lookup.
  Slice GetEncodedKey(const Slice& key, int64_t bound);
  void Clear();
  Slice GetLookupKey() const { return lookupKey; }

  // Collects versions of the lookup key from the positioned `it` until one
  // settles the lookup (`found`); versions stay collected across sources.
  // Copies the iterator's read counters into `stats`.
  // `since`: the iterator's counters before this lookup, for one that
  // served earlier lookups.
  Status Collect(Iterator& it, bool& found, ReaderStats& stats, const ReaderStats* since = nullptr);
  // The answer from the collected versions; false when there is none.
  // Throws std::runtime_error "merge operator undefined" for a delta chain
  // without a merge operator.
  bool GetValue(Slice& value);
  // A copy of `bytes` valid until the next reset.
  Slice CopyToArena(const Slice& bytes);

  const ReaderStats& ReadStats() const { return readStats; }
  bool HasReader() const { return initialized; }

 private:
  struct Version {
    uint64_t keyOffset;
    uint64_t keyLength;
    uint64_t valueLength;
  };

  void reset();
  // Applies the stop rule to a version just collected; true ends the lookup.
  bool stopAt(const Slice& key);
  Slice keyOf(const Version& v) const { return Slice(items.Data() + v.keyOffset, v.keyLength); }
  Slice valueOf(const Version& v) const {
    return Slice(items.Data() + v.keyOffset + v.keyLength, v.valueLength);
  }

  bool deltaHead = false;
  bool firstVersion = true;
  bool done = false;
  std::vector<Slice> deltas;
  bool baseFound = false;
  bool initialized = false;
  KeyComparator keyCompare;
  std::string mergeError;
  Buffer keyBuffer;
  Slice lookupKey;
  MergeOperator mergeOperator;
  bool resolveDeltas = true;
  ReaderStats readStats;
  std::unique_ptr<Arena> arena;

  // Collected keys and values back to back, newest first.
  Buffer items;
  std::vector<Version> versions;
  Buffer mergeOutput;
};

// Table iterators kept from one point read to the next, for many reads of
// one tree snapshot: a read of a table met before reuses its iterator and
// the iterator's file handle and root index instead of making them again.
// Holds at most `capacity` iterators, dropping the oldest. The
// owner keeps the snapshot, and so its tables, alive while the cache holds
// iterators over them, and uses it with that snapshot only. One thread.
class TableIterators {
 public:
  static constexpr size_t kDefaultCapacity = 64;

  explicit TableIterators(size_t capacity = kDefaultCapacity)
      : capacity(capacity == 0 ? 1 : capacity) {}
  TableIterators(const TableIterators&) = delete;
  TableIterators& operator=(const TableIterators&) = delete;

  // The iterator over `table`, made on first use.
  Iterator& For(Table& table);
  void Clear();
  size_t Size() const { return slots.size(); }

 private:
  struct Slot {
    const Table* table = nullptr;
    std::unique_ptr<Iterator> it;
  };

  const size_t capacity;
  std::vector<Slot> slots;
  std::unordered_map<const Table*, size_t> byTable;
  // The slot the next new iterator replaces once the cache is full.
  size_t nextVictim = 0;
};

}  // namespace larch
