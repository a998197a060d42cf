// Scans of a KV store: documents by key range and by key prefix, and every
// local document; the public iterators.

#include "kvstore/key_iterator.h"
#include "kvstore/kvstore.h"
#include "kvstore/seq_iterator.h"
#include "lsm/snapshot_iterator.h"

namespace larch {

Status KVStore::GetRange(const std::shared_ptr<KVStoreSnapshot>& snapshot, const Slice& startKey,
                         const Slice& endKey, const RangeCallback& callback, bool fetchValues,
                         uint64_t limit) {
  bool singleKey = false;
  if (!startKey.empty() && !endKey.empty()) {
    const int c = compareKeys(startKey, endKey);
    if (c > 0) return Status(Status::Invalid, "Larch::GetRange start key > end key");
    singleKey = c == 0;
  }
  // The end key is exclusive; a range of one key takes every key that
  // begins with it. A key that is a proper prefix of the end key sorts
  // before it and is in the range.
  auto pastEnd = [&](const Slice& key) {
    return !endKey.empty() &&
           (singleKey ? !key.starts_with(endKey) : compareKeys(key, endKey) >= 0);
  };
  KeyOrderScan scan(*this, *snapshot);
  scan.SetEnd(pastEnd);
  scan.Seek(startKey);
  uint64_t calls = 0;
  for (; scan.Valid(); scan.Next()) {
    Slice key = scan.Key();
    if (pastEnd(key)) break;
    Slice meta = scan.Meta();
    Slice value = scan.InlineValue();
    if (!scan.HasInlineValue() && fetchValues) {
      const Status s = scan.Value(value);
      if (s.code() == Status::OkDocNotFound) {
        return Status(Status::Invalid, "Value not found on seq index");
      }
      if (!s.ok()) return s;
    }
    if (callback(key, meta, value)) break;
    // `limit` callbacks answering false are followed by one more.
    if (limit != 0 && ++calls > limit) break;
  }
  return scan.status();
}

Status KVStore::GetKeysByPrefix(const std::shared_ptr<KVStoreSnapshot>& snapshot,
                                const Slice& prefix, LookupBuffer& buffer,
                                const KeyPrefixCallback& callback) {
  const std::shared_ptr<Snapshot> keySnapshot = snapshot->keySnapshot;
  ValueFormat record;
  Status decodeFailure;
  Status s =
      keyTree->GetByPrefix(prefix, keySnapshot, buffer, [&](const Slice& key, const Slice& stored) {
        decodeFailure = record.DecodeFromString(stored);
        if (!decodeFailure.ok()) return true;
        return callback(key, record.meta());
      });
  return decodeFailure.ok() ? s : decodeFailure;
}

Status KVStore::GetAllLocal(const LocalDocCallback& callback) {
  const std::shared_ptr<Snapshot> localSnapshot = GetSnapshot()->localSnapshot;
  std::unique_ptr<SnapshotIterator> it = localTree->NewIterator(localSnapshot, false);
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const Status s = it->status();
    if (s.code() > Status::OkDocNotFound) return s;
    Slice key = it->Key();
    Slice value = it->Value();
    callback(key, value);
  }
  // An error that ended the walk is the scan's, not a clean end.
  return it->status();
}

std::unique_ptr<ByKeyIterator> KVStore::NewKeyIterator(
    const std::shared_ptr<KVStoreSnapshot>& snapshot) {
  return std::make_unique<ByKeyIterator>(shared_from_this(), snapshot);
}

std::unique_ptr<BySeqIterator> KVStore::NewSeqIterator(
    const std::shared_ptr<KVStoreSnapshot>& snapshot) {
  return std::make_unique<BySeqIterator>(shared_from_this(), snapshot);
}

}  // namespace larch
