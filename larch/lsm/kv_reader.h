#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "lsm/sstable/block.h"
#include "lsm/sstable/iterator.h"
#include "util/buffer.h"
#include "util/iobuf.h"
#include "util/slice.h"
#include "util/status.h"

namespace larch {

class KVReaderCursor;

// Gathers the versions of one user key from a source iterator of MVCC keys
// (newest first). Collected keys and values sit back to back in one item
// buffer that keeps its capacity across keys; the versions list is built
// only on request. One thread at a time.
class KVReader {
 public:
  // True to end the collection at the version with this MVCC key.
  using StopPredicate = std::function<bool(const Slice& mvccKey)>;
  // An MVCC key and its value; the key points into the reader's item buffer
  // and lives until the reader collects again.
  using Version = std::pair<Slice, IOBuf>;

  // `keyCompare` compares the user keys of two MVCC keys.
  KVReader(KeyComparator keyCompare, StopPredicate stop);
  // `source` is not owned; `memoryCallback` hears the item buffer's growth
  // and shrinkage.
  KVReader(Iterator* source, KeyComparator keyCompare, StopPredicate stop,
           Buffer::MemTrackingCallback memoryCallback);

  KVReader(const KVReader&) = delete;
  KVReader& operator=(const KVReader&) = delete;

  void SetSource(Iterator* source) { this->source = source; }
  // Fixes the user key to gather (a point lookup); cursors then never
  // replace it with keys they pass over.
  void Pin(const Slice& key);
  // Forgets the collected versions and the current key; a pin stays.
  void Reset();
  void Append(const Slice& key, const Slice& value);
  // Collects the versions of the current (or, unpinned, the next) user key
  // from the source, up to and including one the stop predicate accepts.
  void Collect();
  // The collected versions in collection order.
  std::vector<Version>& Versions();

  Slice CurrentKey() const { return currentKey; }
  bool IsPinned() const { return pinned; }

 private:
  friend class KVReaderCursor;

  bool sameUserKey(const Slice& key) const { return keyCompare(key, currentKey) == 0; }

  std::vector<Version> versions;
  std::vector<uint64_t> lengths;  // key length, value length, per version
  KeyComparator keyCompare;
  Iterator* source = nullptr;
  Buffer itemBuffer;
  Buffer keyBuffer;  // copy of the last key a cursor passed over
  Slice currentKey;
  bool pinned = false;
  StopPredicate stop;
};

// Walks the versions of the reader's current user key on the reader's
// source, one at a time.
class KVReaderCursor {
 public:
  KVReaderCursor() = default;
  // Binds to `reader`, forgets its current key unless pinned, and stands on
  // the source's current item.
  explicit KVReaderCursor(KVReader& reader);
  KVReaderCursor(KVReaderCursor&& other) noexcept;
  KVReaderCursor& operator=(KVReaderCursor&& other) noexcept;

  // The source stands on a version of the current user key.
  bool Valid() const { return valid; }
  // The stop predicate accepted the version the source stands on.
  bool Last() const { return last; }
  // Positions again on the source's current item.
  void Recheck();
  void RecheckLast();

  Slice Key() const;
  Slice CurrentKey() const;
  Slice Value() const;
  IOBuf ValueBuf() const;
  Status status() const;

  // REQUIRES: Valid().
  void Next();
  // Passes over the remaining versions; returns how many were reached after
  // the current one.
  uint64_t SkipRest();
  // Collects the current and every remaining version.
  std::vector<KVReader::Version>& CollectRest();

 private:
  void position();
  void computeLast();

  KVReader* reader = nullptr;
  bool valid = false;
  bool last = false;
};

}  // namespace larch
