#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lsm/memtable/arena.h"
#include "lsm/memtable/key_filter.h"
#include "lsm/memtable/skiplist.h"
#include "lsm/mvcc/mvcc_key.h"
#include "lsm/mvcc/operation_iterator.h"
#include "lsm/sstable/table.h"
#include "util/buffer.h"
#include "util/slice.h"
#include "util/status.h"
#include "wal/wal_offset.h"

namespace larch {

class UserStats;
class mvccIteratorAdaptor;

// A tree's write cache: MVCC versions in an arena-backed skip list. One Add
// at a time (the tree serialises writers); readers iterate concurrently
// without locks.
class Memtable {
 public:
  enum class State : int {
    Mutable = 0,
    // Frozen by the tree before a flush.
    Immutable = 1,
    FlushFailed = 2,
    Flushing = 3,
    Flushed = 4,
    // The written tables are part of the tree's snapshot.
    Installed = 5,
  };

  // Arena blocks come from `blockPool` when one is given. `filterKeys`
  // keeps a filter of the user keys for point reads; only for bytewise key
  // order, where equal keys are equal bytes.
  Memtable(KeyVersionCompare comparator, Arena::MemTrackingCb memTrackingCb,
           Arena::BlockSizeFn blockSizeFn, std::shared_ptr<ArenaBlockPool> blockPool = nullptr,
           bool filterKeys = false);
  ~Memtable();
  Memtable(const Memtable&) = delete;
  Memtable& operator=(const Memtable&) = delete;

  // The longest value a record holds (its length is 32 bits).
  static constexpr uint64_t kMaxValueSize = UINT32_MAX;
  // OK when Add takes an entry of these sizes; else the Invalid that Add
  // answers. Writers check their entries with it before they log them.
  static Status CheckEntry(uint64_t userKeySize, uint64_t valueSize);

  // Refuses (Invalid) a user key longer than kMaxUserKeySize and a value of
  // 4 GiB or more: their lengths do not fit the record.
  // REQUIRES: no other Add runs at the same time.
  Status Add(Operation op, int64_t seqno, const Slice& userKey, const Slice& value) {
    return Add(op, seqno, userKey, std::span<const Slice>(&value, 1));
  }
  // The value as the concatenation of `valuePieces`, copied once, straight
  // into the record.
  Status Add(Operation op, int64_t seqno, const Slice& userKey, std::span<const Slice> valuePieces);

  uint64_t MemoryUsed() const {
    return arena.MemoryUsed() + (keyFilter != nullptr ? keyFilter->MemoryUsed() : 0);
  }
  // False when no version of the user key of `keyHash`
  // (MemtableKeyFilter::Hash) was ever added; true when one may have been
  // (always without a key filter).
  bool MayContain(uint64_t keyHash) const {
    return keyFilter == nullptr || keyFilter->MayContain(keyHash);
  }
  // No record and no attached iterator.
  bool IsEmpty() const { return list.Empty() && attached.empty(); }

  std::unique_ptr<Iterator> NewIterator() const;
  // The records merged with the attached iterators, which stay owned here.
  std::unique_ptr<Iterator> NewFlushIterator();

  // Adds a sorted source of versions stamped with the current sequence mark.
  // REQUIRES: the state is Immutable or FlushFailed.
  void AttachIterator(std::unique_ptr<OperationIterator> it);
  void ClearAttachedIterators();
  // Inserts every attached iterator's items, then drops the iterators.
  // Throws std::runtime_error when one reports a failure.
  Status BulkLoadAttachedIterators();

  State GetState() const { return state.load(); }
  void SetState(State s) { state.store(s); }
  // 0 until frozen; then the newest sequence number iterators show.
  int64_t GetSequenceMark() const { return sequenceMark.load(std::memory_order_acquire); }
  void SetSequenceMark(int64_t mark) { sequenceMark.store(mark, std::memory_order_release); }

  const KeyVersionCompare& Comparator() const { return comparator; }
  const SkipList& List() const { return list; }

  // Set by the tree when it freezes the memtable, read by its flush.
  WALOffset walOffset;
  std::string meta;
  std::shared_ptr<UserStats> userStats;
  // The tables the flush wrote for this memtable.
  std::vector<std::shared_ptr<Table>> outputTables;

 private:
  Arena::MemTrackingCb memTrackingCb;
  Arena arena;
  SkipList list;
  std::unique_ptr<MemtableKeyFilter> keyFilter;
  const KeyVersionCompare comparator;
  std::atomic<int64_t> sequenceMark{0};
  std::atomic<State> state{State::Mutable};
  // Where Add builds MVCC keys.
  Buffer keyBuffer;
  // Flush only.
  std::vector<std::unique_ptr<mvccIteratorAdaptor>> attached;
};

}  // namespace larch
