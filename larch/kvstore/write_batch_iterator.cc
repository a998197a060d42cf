#include "kvstore/write_batch_iterator.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "lsm/mvcc/key_utils.h"

namespace larch {
namespace {

using Op = Larch::WriteOperation;

bool IsDocumentOp(const Op& op) { return op.type >= Op::Upsert && op.type <= Op::Delete; }
bool IsLocalOp(const Op& op) { return op.type == Op::LocalUpsert || op.type == Op::LocalDelete; }

std::unique_ptr<IOBuf> Wrap(const void* data, size_t size) {
  return std::make_unique<IOBuf>(IOBuf::WrapBufferAsValue(data, size));
}

}  // namespace

WriteBatchIteratorBase::WriteBatchIteratorBase(std::span<const WriteOperation> batch,
                                               bool (*selected)(const WriteOperation&)) {
  // Taken latest first, so that the stable sorts leave equal operations
  // newest first, the order a tree keeps the versions of one key in.
  for (auto op = batch.rbegin(); op != batch.rend(); ++op) {
    if (selected(*op)) ops_.push_back(*op);
  }
  cursor_ = ops_.size();
}

KeyIndexWriteBatchIterator::KeyIndexWriteBatchIterator(std::span<const WriteOperation> batch,
                                                       const KeyComparator& comparator,
                                                       PlacementCheck placement,
                                                       RecordSize recordSize, MarkerCheck marker,
                                                       RewriteCallback rewrite)
    : WriteBatchIteratorBase(batch, IsDocumentOp),
      placement_(std::move(placement)),
      recordSize_(std::move(recordSize)),
      marker_(std::move(marker)),
      rewrite_(std::move(rewrite)) {
  if (ops_.size() < 2) return;
  std::stable_sort(ops_.begin(), ops_.end(), [&comparator](const Op& a, const Op& b) {
    return comparator(a.key, b.key) < 0;
  });
}

void KeyIndexWriteBatchIterator::SeekToFirst() {
  cursor_ = 0;
  prepare();
}

void KeyIndexWriteBatchIterator::Seek(const Slice&) {
  throw std::runtime_error("KeyIndexWriteBatchIterator::Seek not implemented");
}

void KeyIndexWriteBatchIterator::Next() {
  if (!Valid()) return;
  ++cursor_;
  prepare();
}

void KeyIndexWriteBatchIterator::prepare() {
  record_.Reset();
  if (!Valid() || current().type == Op::Delete) return;
  WriteOperation w = current();
  const bool inSeqIndex = !w.value.empty() && placement_(w.key, w.meta, w.value);
  if (!inSeqIndex) {
    WriteOperation replacement;
    if (rewrite_ && rewrite_(w, replacement)) w = replacement;
    record_.SetValue(w.value);
  }
  record_.SetMeta(w.meta);
  record_.SetSize(static_cast<uint32_t>(recordSize_(w)));
  if (marker_(w.meta)) record_.SetMarker();
}

Slice KeyIndexWriteBatchIterator::Value() const { return record_.Encode(); }

Operation KeyIndexWriteBatchIterator::GetOperation() const {
  return current().type == Op::Delete ? Operation::Delete : Operation::Update;
}

SeqIndexWriteBatchIterator::SeqIndexWriteBatchIterator(std::span<const WriteOperation> batch,
                                                       const SeqnoCallback& seqno,
                                                       PlacementCheck placement, MarkerCheck marker,
                                                       bool storeMeta, RewriteCallback rewrite)
    : WriteBatchIteratorBase(batch, IsDocumentOp),
      seqno_(seqno),
      placement_(std::move(placement)),
      marker_(std::move(marker)),
      storeMeta_(storeMeta),
      rewrite_(std::move(rewrite)) {
  if (ops_.size() < 2) return;
  std::stable_sort(ops_.begin(), ops_.end(),
                   [this](const Op& a, const Op& b) { return seqno_(a.meta) < seqno_(b.meta); });
}

void SeqIndexWriteBatchIterator::SeekToFirst() {
  cursor_ = 0;
  if (Valid()) prepare();
}

void SeqIndexWriteBatchIterator::Seek(const Slice&) {
  throw std::runtime_error("SeqIndexWriteBatchIterator::Seek not implemented");
}

void SeqIndexWriteBatchIterator::Next() {
  if (!Valid()) return;
  ++cursor_;
  if (Valid()) prepare();
}

void SeqIndexWriteBatchIterator::prepare() {
  const WriteOperation& own = current();
  const bool inSeqIndex = own.value.empty() || placement_(own.key, own.meta, own.value);
  record_.Reset();
  WriteOperation w = own;
  if (inSeqIndex) {
    WriteOperation replacement;
    if (rewrite_ && rewrite_(w, replacement)) w = replacement;
    record_.SetValue(w.value);
  }
  record_.SetKey(w.key);
  if (storeMeta_) record_.SetMeta(w.meta);
  if (marker_(w.meta)) record_.SetMarker();

  staged_[0] = record_.flags();
  const size_t keyLen = record_.key().size();
  staged_[1] = static_cast<uint8_t>(keyLen & 0xff);
  staged_[2] = static_cast<uint8_t>((keyLen >> 8) & 0xff);
  staged_[3] = static_cast<uint8_t>(record_.meta().size());
  const uint32_t size = record_.size().value_or(0);
  for (int i = 0; i < 4; ++i) staged_[4 + i] = static_cast<uint8_t>((size >> (8 * i)) & 0xff);
}

Slice SeqIndexWriteBatchIterator::Key() const {
  keySeqno_ = seqno_(current().meta);
  for (int i = 0; i < 8; ++i) keyBytes_[i] = static_cast<char>((keySeqno_ >> (56 - 8 * i)) & 0xff);
  return Slice(keyBytes_, sizeof(keyBytes_));
}

Slice SeqIndexWriteBatchIterator::Value() const { return record_.Encode(); }

size_t SeqIndexWriteBatchIterator::ValuePieces(std::array<Slice, kMaxValuePieces>& out) const {
  size_t n = 0;
  out[n++] = Slice(reinterpret_cast<const char*>(&staged_[0]), 1);
  auto add = [&](const void* data, size_t size) {
    if (size > 0) out[n++] = Slice(static_cast<const char*>(data), size);
  };
  if (record_.Has(ValueFormat::Key)) {
    add(&staged_[1], 2);
    add(record_.key().data(), record_.key().size());
  }
  if (record_.Has(ValueFormat::Meta)) {
    add(&staged_[3], 1);
    add(record_.meta().data(), record_.meta().size());
  }
  if (record_.Has(ValueFormat::Size)) add(&staged_[4], 4);
  if (record_.Has(ValueFormat::Value)) add(record_.value().data(), record_.value().size());
  return n;
}

IOBuf SeqIndexWriteBatchIterator::ValueBuf() const {
  std::array<Slice, kMaxValuePieces> pieces;
  const size_t n = ValuePieces(pieces);
  IOBuf head = IOBuf::WrapBufferAsValue(pieces[0].data(), pieces[0].size());
  for (size_t i = 1; i < n; ++i) head.appendToChain(Wrap(pieces[i].data(), pieces[i].size()));
  return head;
}

LocalIndexWriteBatchIterator::LocalIndexWriteBatchIterator(std::span<const WriteOperation> batch)
    : WriteBatchIteratorBase(batch, IsLocalOp) {
  if (ops_.size() < 2) return;
  std::stable_sort(ops_.begin(), ops_.end(),
                   [](const Op& a, const Op& b) { return CompareKeys(a.key, b.key) < 0; });
}

void LocalIndexWriteBatchIterator::Seek(const Slice&) {
  throw std::runtime_error("LocalIndexWriteBatchIterator::Seek not implemented");
}

Operation LocalIndexWriteBatchIterator::GetOperation() const {
  return current().type == Op::LocalDelete ? Operation::Delete : Operation::Update;
}

}  // namespace larch
