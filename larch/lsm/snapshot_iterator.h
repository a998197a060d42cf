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

  // Declares that of two sources holding versions of one key the newer
  // source (memtables newest first, then level-0 tables newest first, then
  // levels 1 down) holds the newer versions, as the tree's point reads
  // assume: a Seek then stops at the first source that starts with the
  // sought key.
  void SetSourcesByAge() { sourcesByAge = true; }

  SnapshotIterator(const SnapshotIterator&) = delete;
  SnapshotIterator& operator=(const SnapshotIterator&) = delete;

  // Throw std::runtime_error "merge operator not found" for a delta without
  // a merge operator, std::invalid_argument "invalid kv operation" for an
  // unknown operation inside a delta run.
  void SeekToFirst();
  // Positions on the first visible user key at or after `userKey`. The
  // sources are sought newest first; those that cannot hold `userKey`
  // (outside their key range, or ruled out by a memtable's key filter or a
  // table's bloom filter) are passed over, and with SetSourcesByAge so are
  // the ones older than the first that starts with `userKey`. The sources
  // left out are sought only when no positioned one starts with `userKey`,
  // or at the first Next: a seek to a key that exists costs about what a
  // point read does.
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
  // Whether source `i` may hold `userKey` (`probe` is its seek key); the
  // hashes are computed at their first use.
  bool mayHold(size_t i, const Slice& userKey, const Slice& probe,
               std::optional<uint64_t>& memtableHash, std::optional<uint32_t>& tableHash) const;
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
  // Source indexes from the newest source to the oldest: memtables newest
  // first, then level-0 tables newest first, then the levels from 1 down.
  std::vector<size_t> newestFirst;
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
  bool sourcesByAge = false;
};

}  // namespace larch
