#include "kvstore/key_iterator.h"

#include <fmt/format.h>

#include "lsm/snapshot_iterator.h"
#include "platform/precondition.h"
#include "util/logger.h"

namespace larch {

ByKeyIterator::ByKeyIterator(std::shared_ptr<KVStore> store,
                             std::shared_ptr<KVStoreSnapshot> snapshot)
    : store_(std::move(store)), snapshot_(std::move(snapshot)), logger_(store_->logger.get()) {
  store_->iteratorMemUsed.fetch_add(sizeof(ByKeyIterator));
}

ByKeyIterator::~ByKeyIterator() {
  store_->iteratorMemUsed.fetch_sub(sizeof(ByKeyIterator));
  logger_->Log(kLogDebug, "{:p} Ending key iterator. restarted:{}", static_cast<const void*>(this),
               restarts_);
}

Status ByKeyIterator::GetStatus() {
  if (inner_ == nullptr) return Status(Status::Invalid, "Invalid key iterator");
  if (!recordStatus_.ok()) return recordStatus_;
  return inner_->status();
}

bool ByKeyIterator::Valid() {
  if (GetStatus().code() > Status::OkDocNotFound) return false;
  return inner_->Valid();
}

void ByKeyIterator::loadCurrent() {
  if (!inner_->Valid()) return;
  key_ = inner_->Key();
  const Slice value = inner_->Value();
  HD_EXPECTS(value.size() > 0);
  recordStatus_ = record_.DecodeFromString(value);
  if (!recordStatus_.ok()) return;
  meta_ = record_.meta();
  seqno_ = store_->seqnoFromMeta(meta_);
}

void ByKeyIterator::Seek(const Slice& startKey) {
  ++restarts_;
  const void* self = this;
  if (inner_ != nullptr && Valid() && startKey == key_) {
    if (!startKey.empty()) logger_->Log(kLogDebug, "{:p} Resuming key iterator.", self);
    loadCurrent();
    return;
  }
  recordStatus_ = Status();
  inner_ = store_->keyTree->NewIterator(snapshot_->keySnapshot, false);
  if (startKey.empty()) {
    inner_->SeekToFirst();
  } else {
    inner_->Seek(startKey);
  }
  seqSnapshot_ = snapshot_->seqSnapshot;
  if (restarts_ < 1) {
    logger_->Log(kLogDebug, "{:p} Starting key iterator.", self);
  } else {
    logger_->Log(kLogDebug, "{:p} Restarting key iterator. restarts:{}", self, restarts_);
  }
  loadCurrent();
}

void ByKeyIterator::Next() {
  if (!Valid()) return;
  inner_->Next();
  loadCurrent();
}

Slice ByKeyIterator::GetKey() {
  HD_EXPECTS(Valid());
  return key_;
}

Slice ByKeyIterator::GetMeta() {
  HD_EXPECTS(Valid());
  return meta_;
}

Status ByKeyIterator::GetValue(Slice& value) {
  HD_EXPECTS(Valid());
  const Slice data = inner_->Value();
  HD_EXPECTS(data.size() > 0);
  Status s = record_.DecodeFromString(data);
  if (!s.ok()) return s;
  if (record_.Has(ValueFormat::Value)) {
    value = record_.value();
    return Status();
  }
  seqnoKey_ = EncodeSeqnoKey(seqno_);
  Slice raw;
  s = store_->seqTree->Get(seqnoKey_, seqSnapshot_, buffers_.At(1), raw);
  if (s.code() == Status::OkDocNotFound) {
    return Status(Status::Corruption,
                  fmt::format("ByKeyIterator::GetValue seqno:{} not found in seqIndex", seqno_));
  }
  if (!s.ok()) return s;
  s = record_.DecodeFromString(raw);
  if (!s.ok()) return s;
  value = record_.value();
  return Status();
}

}  // namespace larch
