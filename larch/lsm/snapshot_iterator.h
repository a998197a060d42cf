#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lsm/kv_reader.h"
#include "lsm/mvcc/item_gc_filter.h"
#include "lsm/mvcc/mvcc_key.h"
#include "lsm/snapshot.h"
#include "lsm/sstable/block.h"
#include "lsm/sstable/iterator.h"
#include "lsm/tree_counters.h"
#include "lsm/tree_snapshot.h"
#include "util/buffer.h"
#include "util/iobuf.h"

namespace larch {

class MergeIterator;
class Memtable;

// The ordered read cursor over one tree as a read snapshot sees it: merges
// the snapshot's memtables and levels, hides versions newer than the
// snapshot, and yields for each user key its newest visible value (deltas
// folded through the merge operator); deleted keys are skipped. The merge is
// rebuilt at each positioning over sources made once. One thread drives
// it; the owner keeps the read snapshot alive for at least as long.
class SnapshotIterator {
 public:
  // `historyPredicate` only when the tree retains history. In
  // `deltaFilterMode` delta versions are hidden (and, without a history
  // predicate, so are the tables above the last level).
  SnapshotIterator(KeyComparator comparator, MemtableList memtables,
                   std::shared_ptr<TreeSnapshot> treeSnapshot,
                   std::shared_ptr<Snapshot> readSnapshot, LSMTreeCounters* stats,
                   MergeOperator mergeOperator, HistoryPredicate historyPredicate,
                   bool deltaFilterMode);
  ~SnapshotIterator();

  // The hash the tree's tables keep in their bloom filters, of an MVCC key.
  // With it a Seek leaves unpositioned the tables whose filter rules the
  // sought key out, until the walk moves past that key.
  void SetKeyHash(std::function<uint32_t(const Slice&)> hash) { keyHash = std::move(hash); }

  SnapshotIterator(const SnapshotIterator&) = delete;
  SnapshotIterator& operator=(const SnapshotIterator&) = delete;

  // Throw std::runtime_error "merge operator not found" for a delta without
  // a merge operator, std::invalid_argument "invalid kv operation" for an
  // unknown operation inside a delta run.
  void SeekToFirst();
  // Positions on the first visible user key at or after `userKey`. The
  // sources that cannot hold `userKey` (outside their key range, or ruled
  // out by a memtable's key filter or a table's bloom filter) are sought
  // only when the positioned ones do not start with it, or at the first
  // Next: a seek to a key that exists costs about what a point read does.
  void Seek(const Slice& userKey);
  // REQUIRES: Valid().
  void Next();
  bool Valid() const { return valid; }
  // The current user key.
  Slice Key() const;
  // REQUIRES: the value is a single buffer.
  Slice Value() const;
  Status status() const;

 private:
  // What tells whether a source may hold a key: a memtable, a level-0
  // table, or the tables of a higher level.
  struct SourceProbe {
    Memtable* memtable = nullptr;
    Table* table = nullptr;
    TreeSnapshot::TableList levelTables;
  };

  void makeSources();
  // Marks in `defer` the sources that cannot hold `userKey`; false when
  // none can be left out.
  bool markDeferred(const Slice& userKey, const Slice& probe);
  bool tableMayHold(Table& table, const Slice& probe, std::optional<uint32_t>& hash) const;
  void reposition();
  void advance();
  bool mergeDeltas();
  void foldReaderStats();
  void countSkipped(uint64_t n);

  const KeyComparator comparator;
  const MemtableList memtables;
  const std::shared_ptr<TreeSnapshot> treeSnapshot;
  const std::shared_ptr<Snapshot> readSnapshot;
  const int64_t bound;
  LSMTreeCounters* const stats;
  const MergeOperator mergeOperator;
  const HistoryPredicate historyPredicate;
  const bool deltaFilterMode;

  // The memtables' and tables' iterators, made once; the merge over them is
  // made anew at each positioning.
  std::vector<std::unique_ptr<Iterator>> sources;
  std::vector<SourceProbe> probes;
  std::vector<bool> defer;
  const KeyOnlyCompare keyOnly;
  const KeyComparator versionOrder;
  std::function<uint32_t(const Slice&)> keyHash;
  std::unique_ptr<MergeIterator> merge;
  std::unique_ptr<KVReader> reader;
  // The merge's counters as last added to the tree's.
  ReaderStats folded;
  KVReaderCursor cursor;
  Buffer seekKey;

  Slice currentKey;
  IOBuf currentValue;
  bool valid = false;

  std::vector<std::string> deltaValues;
  std::vector<Slice> operands;
  std::string mergeScratch;
  bool seeking = false;
};

}  // namespace larch
