// Point reads of a KV store: a document by key or by seqno, a local
// document by key.

#include "kvstore/kvstore.h"

namespace larch {

LookupBuffer& LookupBufferPair::At(int index) {
  if (inUse[index] == nullptr) {
    owned[index] = std::make_unique<LookupBuffer>();
    inUse[index] = owned[index].get();
  }
  return *inUse[index];
}

Status KVStore::Get(const Slice& key, const std::shared_ptr<KVStoreSnapshot>& snapshot,
                    LookupBufferPair& buffers, Slice& meta, Slice& value) {
  nGets.fetch_add(1);
  Slice raw;
  Status s = keyTree->Get(key, snapshot->keySnapshot, buffers.At(0), raw);
  if (s.code() != Status::OK) return s;
  ValueFormat record;
  s = record.DecodeFromString(raw);
  if (!s.ok()) return s;
  if (record.Has(ValueFormat::Value)) {
    meta = record.meta();
    value = record.value();
    bytesOutgoing.fetch_add(key.size() + value.size());
    return Status();
  }
  const std::string seqKey = EncodeSeqnoKey(seqnoFromMeta(record.meta()));
  Slice seqRaw;
  s = seqTree->Get(seqKey, snapshot->seqSnapshot, buffers.At(1), seqRaw, true, nullptr,
                   kSeqValueCaching);
  meta = record.meta();
  if (s.code() != Status::OK) return s;
  ValueFormat seqRecord;
  s = seqRecord.DecodeFromString(seqRaw);
  if (!s.ok()) return s;
  value = seqRecord.value();
  bytesOutgoing.fetch_add(key.size() + value.size());
  return Status();
}

Status KVStore::GetLocal(const Slice& key, const std::shared_ptr<KVStoreSnapshot>& snapshot,
                         LookupBufferPair& buffers, Slice& value) {
  return localTree->Get(key, snapshot->localSnapshot, buffers.At(0), value);
}

Status KVStore::GetBySeqno(uint64_t seqno, const std::shared_ptr<KVStoreSnapshot>& snapshot,
                           LookupBufferPair& buffers, Slice& key, Slice& meta, Slice& value) {
  const std::string seqKey = EncodeSeqnoKey(seqno);
  Slice raw;
  Status s = seqTree->Get(seqKey, snapshot->seqSnapshot, buffers.At(1), raw);
  if (s.code() != Status::OK) return s;
  ValueFormat record;
  s = record.DecodeFromString(raw);
  if (!s.ok()) return s;
  if (record.Has(ValueFormat::Value)) {
    key = record.key();
    meta = record.meta();
    value = record.value();
    bytesOutgoing.fetch_add(key.size() + value.size());
    return Status();
  }
  const Slice docKey = record.key();
  Slice keyRaw;
  s = keyTree->Get(docKey, snapshot->keySnapshot, buffers.At(0), keyRaw);
  key = docKey;
  meta = record.meta();
  value = Slice();
  if (s.code() != Status::OK) return s;
  ValueFormat keyRecord;
  s = keyRecord.DecodeFromString(keyRaw);
  if (!s.ok()) return s;
  // The key index holds only the newest version: its value belongs to an
  // older seqno only when the seqnos agree.
  if (seqnoFromMeta(keyRecord.meta()) != seqno) return Status(Status::OkDocNotFound, "");
  meta = keyRecord.meta();
  value = keyRecord.value();
  bytesOutgoing.fetch_add(key.size() + value.size());
  return Status();
}

Status KVStore::readLocalForMount(const Slice& key, std::string& value) {
  const std::shared_ptr<Snapshot> snapshot = localTree->NewSnapshot();
  LookupBuffer buffer;
  Slice found;
  const Status s = localTree->Get(key, snapshot, buffer, found);
  if (s.code() == Status::OK || s.code() == Status::OkDocNotFound)
    value.assign(found.data(), found.size());
  return s;
}

Status KVStore::writeForMount(const WriteOperation& op, WAL* wal) {
  const HistoryMode history =
      historyEnabledSeqno.load() != 0 ? HistoryMode::Enabled : HistoryMode::Disabled;
  return WriteDocs(wal, {op}, {}, {}, {}, history, false);
}

}  // namespace larch
