#pragma once

// The public seqno-order iterator of one KV store, over its seq index as one
// KVStoreSnapshot shows it. The seq index keeps an entry per write of a
// document; each entry is checked against the key index and yielded only
// while it is the document's newest version. It shares ownership of the
// store and the snapshot, so it keeps reading after the store was shut down
// or left the KV-store set. One thread at a time; takes no store lock.

#include <cstdint>
#include <memory>
#include <string>

#include "db/larch.h"
#include "kvstore/format.h"
#include "kvstore/kvstore.h"

namespace larch {

class Logger;
class SnapshotIterator;

class BySeqIterator : public Larch::SeqIterator {
 public:
  // Use KVStore::NewSeqIterator.
  BySeqIterator(std::shared_ptr<KVStore> store, std::shared_ptr<KVStoreSnapshot> snapshot);
  ~BySeqIterator() override;
  BySeqIterator(const BySeqIterator&) = delete;
  BySeqIterator& operator=(const BySeqIterator&) = delete;

  void Seek(uint64_t startSeqno, uint64_t endSeqno) override;
  // Throws std::runtime_error when the seq index yields a seqno below the
  // previous one.
  Status Seek(uint64_t startSeqno, uint64_t endSeqno, uint8_t mode) override;
  bool Valid() override;
  Status GetStatus() override { return status_; }
  // Does nothing unless Valid().
  void Next() override;
  void GetRecord(Slice& key, Slice& meta, Slice& value, uint64_t& seqno) override;

  // Entries passed over because the key index held an older seqno for their
  // key: the two indexes disagree.
  uint64_t GetSkippedItems() const { return skippedItems_; }

 private:
  // Moves the inner iterator to the first acceptable item at or after its
  // position.
  void settle();

  Status status_;
  uint8_t mode_ = 0;
  bool isValid_ = false;
  uint64_t seqno_ = 0;
  Slice key_;
  Slice meta_;
  Slice value_;
  LookupBuffer lookupBuffer_;
  std::string seqnoKey_;
  ValueFormat record_;
  ValueFormat indexRecord_;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
  const std::shared_ptr<KVStore> store_;
  const std::shared_ptr<KVStoreSnapshot> snapshot_;
  std::unique_ptr<SnapshotIterator> inner_;
  int64_t restarts_ = -1;
  uint64_t skippedItems_ = 0;
  Logger* const logger_;
};

}  // namespace larch
