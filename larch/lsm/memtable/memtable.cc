#include "lsm/memtable/memtable.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "lsm/memtable/memtable_iterator.h"
#include "lsm/mvcc/merge_iterator.h"
#include "platform/precondition.h"

namespace larch {

namespace {

constexpr uint64_t kMaxValueSize = UINT32_MAX;

}  // namespace

Memtable::Memtable(KeyVersionCompare comparator, Arena::MemTrackingCb memTrackingCb,
                   Arena::BlockSizeFn blockSizeFn, std::shared_ptr<ArenaBlockPool> blockPool)
    : memTrackingCb(std::move(memTrackingCb)),
      arena(this->memTrackingCb, std::move(blockSizeFn), std::move(blockPool)),
      list(&arena, comparator),
      comparator(std::move(comparator)) {
  if (this->memTrackingCb) this->memTrackingCb(sizeof(SkipList), true);
}

Memtable::~Memtable() {
  if (memTrackingCb) memTrackingCb(sizeof(SkipList), false);
}

Status Memtable::Add(Operation op, int64_t seqno, const Slice& userKey, const Slice& value) {
  if (userKey.size() > kMaxUserKeySize) {
    return Status(Status::Invalid,
                  fmt::format("Memtable::Add key of {} bytes is longer than the limit of {} bytes",
                              userKey.size(), kMaxUserKeySize));
  }
  if (value.size() > kMaxValueSize) {
    return Status(
        Status::Invalid,
        fmt::format("Memtable::Add value of {} bytes is longer than the limit of {} bytes",
                    value.size(), kMaxValueSize));
  }
  const Slice key = EncodeMVCCKey(keyBuffer, userKey, seqno, op);
  const auto k = static_cast<uint16_t>(key.size());
  const auto v = static_cast<uint32_t>(value.size());
  char* record = arena.Allocate(SkipList::kRecordHeaderSize + k + v);
  std::memcpy(record, &k, sizeof k);
  std::memcpy(record + sizeof k, &v, sizeof v);
  std::memcpy(record + SkipList::kRecordHeaderSize, key.data(), k);
  if (v > 0) std::memcpy(record + SkipList::kRecordHeaderSize + k, value.data(), v);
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
  for (const auto& it : attached) {
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      // The adaptor always answers OK; its source is what can fail.
      if (!it->Inner().status().ok()) {
        throw std::runtime_error(
            "Unexpected as memtable bulkload OperationIterator should always have OK status");
      }
      Status s = Add(it->GetOperation(), mark, it->Inner().Key(), it->Value());
      if (!s.ok()) return s;
    }
  }
  attached.clear();
  return Status();
}

}  // namespace larch
