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
#include <memory>
#include <string>

#include "db/larch.h"
#include "kvstore/format.h"
#include "kvstore/kvstore.h"

namespace larch {

class Logger;
class SnapshotIterator;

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
  uint64_t GetSeqno() override { return seqno_; }
  // REQUIRES: Valid(). Fetches a value the key index does not hold from the
  // seq index; Corruption when the seq index lacks it. The slice is valid
  // until the next GetValue, Seek, Next or the iterator's end.
  Status GetValue(Slice& value) override;

 private:
  void loadCurrent();

  Slice key_;
  Slice meta_;
  uint64_t seqno_ = 0;
  LookupBufferPair buffers_;
  std::string seqnoKey_;
  ValueFormat record_;
  // A stored record that does not decode fails the iterator.
  Status recordStatus_;
  const std::shared_ptr<KVStore> store_;
  const std::shared_ptr<KVStoreSnapshot> snapshot_;
  std::unique_ptr<SnapshotIterator> inner_;
  std::shared_ptr<Snapshot> seqSnapshot_;
  int64_t restarts_ = -1;
  Logger* const logger_;
};

}  // namespace larch
