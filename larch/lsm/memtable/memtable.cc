#include "lsm/memtable/memtable.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "lsm/memtable/memtable_iterator.h"
#include "lsm/mvcc/merge_iterator.h"
#include "platform/precondition.h"

namespace larch {

Memtable::Memtable(KeyVersionCompare comparator, Arena::MemTrackingCb memTrackingCb,
                   Arena::BlockSizeFn blockSizeFn, std::shared_ptr<ArenaBlockPool> blockPool,
                   bool filterKeys)
    : memTrackingCb(std::move(memTrackingCb)),
      arena(this->memTrackingCb, std::move(blockSizeFn), std::move(blockPool)),
      list(&arena, comparator),
      keyFilter(filterKeys ? std::make_unique<MemtableKeyFilter>() : nullptr),
      comparator(std::move(comparator)) {
  if (this->memTrackingCb) this->memTrackingCb(sizeof(SkipList), true);
}

Memtable::~Memtable() {
  if (!memTrackingCb) return;
  memTrackingCb(sizeof(SkipList), false);
  if (keyFilter != nullptr && keyFilter->MemoryUsed() != 0) {
    memTrackingCb(keyFilter->MemoryUsed(), false);
  }
}

Status Memtable::CheckEntry(uint64_t userKeySize, uint64_t valueSize) {
  if (userKeySize > kMaxUserKeySize) {
    return Status(Status::Invalid,
                  fmt::format("Memtable::Add key of {} bytes is longer than the limit of {} bytes",
                              userKeySize, kMaxUserKeySize));
  }
  if (valueSize > kMaxValueSize) {
    return Status(
        Status::Invalid,
        fmt::format("Memtable::Add value of {} bytes is longer than the limit of {} bytes",
                    valueSize, kMaxValueSize));
  }
  return Status();
}

Status Memtable::Add(Operation op, int64_t seqno, const Slice& userKey,
                     std::span<const Slice> valuePieces) {
  uint64_t valueSize = 0;
  for (const Slice& piece : valuePieces) valueSize += piece.size();
  const Status refused = CheckEntry(userKey.size(), valueSize);
  if (!refused.ok()) return refused;
  const Slice key = EncodeMVCCKey(keyBuffer, userKey, seqno, op);
  const auto k = static_cast<uint16_t>(key.size());
  const auto v = static_cast<uint32_t>(valueSize);
  char* record = list.AllocateRecord(SkipList::kRecordHeaderSize + k + v);
  std::memcpy(record, &k, sizeof k);
  std::memcpy(record + sizeof k, &v, sizeof v);
  std::memcpy(record + SkipList::kRecordHeaderSize, key.data(), k);
  char* out = record + SkipList::kRecordHeaderSize + k;
  for (const Slice& piece : valuePieces) {
    if (piece.empty()) continue;
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  }
  if (keyFilter != nullptr) {
    const uint64_t grown = keyFilter->Add(MemtableKeyFilter::Hash(userKey));
    if (grown != 0 && memTrackingCb) memTrackingCb(grown, true);
  }
  list.Insert(record);
  return Status();
}

std::unique_ptr<Iterator> Memtable::NewIterator() const {
  return std::make_unique<MemtableIterator>(this);
}

std::unique_ptr<Iterator> Memtable::NewFlushIterator() {
  if (attached.empty()) return NewIterator();
  auto merge = std::make_unique<MergeIterator>(comparator);
  merge->AddIterator(NewIterator());
  for (const auto& it : attached) merge->AddIteratorNoOwn(it.get());
  return merge;
}

void Memtable::AttachIterator(std::unique_ptr<OperationIterator> it) {
  HD_EXPECTS(state == State::Immutable || state == State::FlushFailed);
  attached.push_back(std::make_unique<mvccIteratorAdaptor>(std::move(it), GetSequenceMark()));
}

void Memtable::ClearAttachedIterators() { attached.clear(); }

Status Memtable::BulkLoadAttachedIterators() {
  const int64_t mark = GetSequenceMark();
  // Entries of one key share the mark, and the list puts an equal key
  // before those it holds: a run of equal keys goes in last first, so that
  // it keeps the iterator's order.
  struct Item {
    Operation op;
    std::string key;
    std::string value;
  };
  std::vector<Item> run;
  const auto addRun = [&]() -> Status {
    for (auto i = run.rbegin(); i != run.rend(); ++i) {
      Status s = Add(i->op, mark, Slice(i->key), Slice(i->value));
      if (!s.ok()) return s;
    }
    run.clear();
    return Status();
  };
  for (const auto& it : attached) {
    std::string runKey;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      // The adaptor always answers OK; its source is what can fail.
      if (!it->Inner().status().ok()) {
        throw std::runtime_error(
            "Unexpected as memtable bulkload OperationIterator should always have OK status");
      }
      const Slice key = it->Key();
      if (!run.empty() && comparator(Slice(runKey), key) != 0) {
        Status s = addRun();
        if (!s.ok()) return s;
      }
      if (run.empty()) runKey = key.ToString();
      run.push_back({it->GetOperation(), it->Inner().Key().ToString(), it->Value().ToString()});
    }
    Status s = addRun();
    if (!s.ok()) return s;
  }
  attached.clear();
  return Status();
}

}  // namespace larch
