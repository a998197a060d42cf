#pragma once

// The public key-order iterator of one KV store, over its key index as one
// KVStoreSnapshot shows it: writes made after the iterator was built are
// never seen, however often it is repositioned. It shares ownership of the
// store and the snapshot, so it keeps reading after the store was shut down
// or left the KV-store set. One thread at a time; takes no store lock.
//
// Positioning never returns errors: an error stays in the iterator, GetStatus
// reports it and Valid answers false. A new iterator is not valid and
// reports Invalid "Invalid key iterator" until its first Seek.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/larch.h"
#include "kvstore/format.h"
#include "kvstore/kvstore.h"

namespace larch {

class Logger;
class SnapshotIterator;

// A walk over a KV store's key index in key order, as one KVStoreSnapshot
// shows it, that reads values ahead. The first Value after a positioning
// is a point read; from then on each Value that finds no fetched value
// takes a window of the key-index entries from the current one on, fetches
// their seq-index values in seqno order (one seq-index walk where the
// seqnos are dense, point reads where they are sparse, overlapped on the
// thread's coroutine runtime when IOQueueDepth is above 1) and serves them
// in key order. Sparse values that cannot be overlapped are read only when
// asked for, unless the window is large and the walk has asked for every
// value of as many entries before it: then they are read ahead in seqno
// order, through table iterators kept from read to read, each read reusing
// the iterator (its file handle and root index) of a table met before. After a window read only
// when asked for, as many values as the next window would hold (up to 16)
// are read the same way before a window is tried again, without walking
// ahead. Each window is twice the last, as long as it holds at most
// kMaxWindowBytes; a walk that never asks for a value fetches nothing. One
// thread; the owner keeps the store and the snapshot alive.
class KeyOrderScan {
 public:
  static constexpr uint64_t kMaxWindowBytes = 1 << 20;

  KeyOrderScan(KVStore& store, const KVStoreSnapshot& snapshot);
  ~KeyOrderScan();
  KeyOrderScan(const KeyOrderScan&) = delete;
  KeyOrderScan& operator=(const KeyOrderScan&) = delete;

  // Entries for which `pastEnd` answers true end the walk for the window:
  // no value is fetched for them ahead. The walk itself still reaches them.
  void SetEnd(std::function<bool(const Slice& key)> pastEnd) { pastEnd_ = std::move(pastEnd); }
  // Positions on the first key at or after `key` (empty: the first key).
  void Seek(const Slice& key);
  // REQUIRES: Valid().
  void Next();
  bool Valid() const;
  // The first error met: of the key index, of a stored record, or of a
  // value read (Value's failure stays the walk's).
  Status status() const;
  // REQUIRES: Valid(). Valid until the next Seek or Next.
  Slice Key() const { return key_; }
  Slice Meta() const { return record_.meta(); }
  uint64_t Seqno() const { return seqno_; }
  // Whether the key index holds the current value; the value piece of the
  // key-index record (empty when it does not).
  bool HasInlineValue() const { return record_.Has(ValueFormat::Value); }
  Slice InlineValue() const { return record_.value(); }
  // REQUIRES: Valid(). The current document's value. OkDocNotFound when the
  // seq index lacks its seqno (the walk goes on); a read error fails the
  // walk. The slice is valid until the next Value, Seek or Next.
  Status Value(Slice& value);

  // Whether the inner walk was positioned at least once.
  bool Positioned() const { return inner_ != nullptr; }

 private:
  struct Entry {
    uint32_t keyOffset = 0;
    uint32_t keySize = 0;
    uint32_t recordOffset = 0;
    uint32_t recordSize = 0;
    uint64_t seqno = 0;
    uint64_t valueOffset = 0;
    uint64_t valueSize = 0;
    // Of the value's read; OkDocNotFound when the seq index lacks it.
    Status status;
    // Not read with the window: Value reads it by a point read.
    bool onDemand = false;
  };

  void loadInner();
  void loadEntry();
  // The current entry's value, read as KVStore::Get reads one.
  Status pointRead(Slice& value);
  void fillWindow();
  void fetchDense(const std::vector<uint32_t>& order);
  // False when the values were left to be read on demand.
  bool fetchSparse(const std::vector<uint32_t>& order);
  // Hints the seq-index data blocks of the values of `order` to the files.
  void readAhead(const std::vector<uint32_t>& order);
  void keepValue(Entry& e, const Slice& raw);
  void trimWindow();

  KVStore& store_;
  const KVStoreSnapshot& snapshot_;
  std::function<bool(const Slice&)> pastEnd_;
  std::unique_ptr<SnapshotIterator> inner_;
  // Walks the seq index for dense windows; kept from window to window.
  std::unique_ptr<SnapshotIterator> seqWalk_;
  LookupBufferPair buffers_;
  // The seq index's table iterators, kept from one point read to the next.
  // Few: each holds a file handle and its table's root index, and reads in
  // seqno order meet the tables one after the other.
  static constexpr size_t kSeqTableIterators = 16;
  TableIterators seqTables_{kSeqTableIterators};
  std::string seqnoKey_;

  // The current document: at the inner walk, or at window_[pos_]. A
  // current record without its value, and its key, are copied to current_.
  std::string current_;
  Slice currentRecord_;
  Slice key_;
  ValueFormat record_;
  ValueFormat seqRecord_;
  uint64_t seqno_ = 0;
  Status error_;

  std::vector<Entry> window_;
  size_t pos_ = 0;
  std::string entryBytes_;
  std::string valueBytes_;
  // Entries of the next window; 1 means a point read.
  size_t nextWindow_ = 1;
  // Values still to be read one by one before the next window: a sparse
  // window that could not be overlapped was no cheaper than point reads, and
  // walking the key index ahead for the next one costs more.
  size_t pointReadsLeft_ = 0;
  // Entries in a row, up to the current one, whose value the walk asked for
  // (entries holding their value do not break the run); whether it asked
  // for the current one's.
  size_t askedInARow_ = 0;
  bool valueAsked_ = false;
};

class ByKeyIterator : public Larch::KeyIterator {
 public:
  // Use KVStore::NewKeyIterator.
  ByKeyIterator(std::shared_ptr<KVStore> store, std::shared_ptr<KVStoreSnapshot> snapshot);
  ~ByKeyIterator() override;
  ByKeyIterator(const ByKeyIterator&) = delete;
  ByKeyIterator& operator=(const ByKeyIterator&) = delete;

  // Positions on the first document at or after `startKey` (empty: the
  // first). A Seek to the current key resumes without reading the tree.
  void Seek(const Slice& startKey) override;
  bool Valid() override;
  Status GetStatus() override;
  // Does nothing unless Valid().
  void Next() override;
  // REQUIRES: Valid(). Valid until the next Seek or Next.
  Slice GetKey() override;
  Slice GetMeta() override;
  uint64_t GetSeqno() override { return scan_.Seqno(); }
  // REQUIRES: Valid(). Fetches a value the key index does not hold from the
  // seq index, read ahead in windows (KeyOrderScan); Corruption when the
  // seq index lacks it. A failed fetch fails the iterator: GetStatus
  // returns it and Valid answers false until the next Seek. The slice is
  // valid until the next GetValue, Seek, Next or the iterator's end.
  Status GetValue(Slice& value) override;

 private:
  const std::shared_ptr<KVStore> store_;
  const std::shared_ptr<KVStoreSnapshot> snapshot_;
  KeyOrderScan scan_;
  Status valueStatus_;
  int64_t restarts_ = -1;
  Logger* const logger_;
};

}  // namespace larch
