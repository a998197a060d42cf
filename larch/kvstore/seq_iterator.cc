#include "kvstore/seq_iterator.h"

#include <stdexcept>

#include <fmt/format.h>

#include "lsm/snapshot_iterator.h"
#include "platform/precondition.h"
#include "util/logger.h"

namespace larch {

BySeqIterator::BySeqIterator(std::shared_ptr<KVStore> store,
                             std::shared_ptr<KVStoreSnapshot> snapshot)
    : store_(std::move(store)), snapshot_(std::move(snapshot)), logger_(store_->logger.get()) {
  store_->iteratorMemUsed.fetch_add(sizeof(BySeqIterator));
  store_->liveIterators.fetch_add(1);
}

BySeqIterator::~BySeqIterator() {
  store_->iteratorMemUsed.fetch_sub(sizeof(BySeqIterator));
  store_->liveIterators.fetch_sub(1);
  const void* self = this;
  if (logger_->ShouldLog(kLogDebug)) {
    logger_->Log(kLogDebug, "{:p} Ending seqno iterator ({}=>{}) with seqno {} restarted {} times",
                 self, start_, end_, Valid() ? seqno_ : 0, restarts_);
  }
  if (skippedItems_ > 0) {
    logger_->Log(kLogWarn, "{:p} Seqno iterator skipped {} items due to indexSeqno < seqno", self,
                 skippedItems_);
  }
}

bool BySeqIterator::Valid() {
  if (status_.code() > Status::OkDocNotFound) isValid_ = false;
  return isValid_;
}

void BySeqIterator::Seek(uint64_t startSeqno, uint64_t endSeqno) {
  (void)Seek(startSeqno, endSeqno, 0);
}

Status BySeqIterator::Seek(uint64_t startSeqno, uint64_t endSeqno, uint8_t mode) {
  ++restarts_;
  const uint64_t previous = seqno_;
  const void* self = this;
  const bool resume = Valid() && previous == startSeqno && mode == mode_;
  if (resume) {
    logger_->Log(kLogDebug,
                 "{:p} Resuming seqno iterator ({}=>{}) current seqno {}, new range ({}=>{}), "
                 "mode ({}=>{})",
                 self, start_, end_, seqno_, startSeqno, endSeqno, mode_, mode);
  }
  start_ = startSeqno;
  end_ = endSeqno;
  if (resume) return Status();

  inner_ = store_->seqTree->NewIterator(snapshot_->seqSnapshot, mode == 1);
  seqnoKey_ = EncodeSeqnoKey(startSeqno);
  inner_->Seek(seqnoKey_);
  status_ = inner_->status();
  if (status_.code() <= Status::OkDocNotFound && inner_->Valid()) {
    isValid_ = true;
    seqno_ = 0;
    settle();
    if (restarts_ < 1) {
      logger_->Log(kLogDebug, "{:p} Starting seqno iterator ({}=>{}) with seqno {} and mode {}",
                   self, startSeqno, endSeqno, seqno_, mode);
    } else {
      logger_->Log(kLogDebug,
                   "{:p} Restarting seqno iterator ({}=>{}, currSeqno:{}) with seqno {} "
                   "restarts:{} mode ({}=>{})",
                   self, startSeqno, endSeqno, previous, seqno_, restarts_, mode_, mode);
    }
  } else {
    isValid_ = false;
  }
  mode_ = mode;
  return Status();
}

void BySeqIterator::settle() {
  status_ = inner_->status();
  isValid_ = false;
  if (status_.code() > Status::OkDocNotFound) return;
  KVStore& store = *store_;
  while (inner_->Valid()) {
    status_ = Status();
    isValid_ = false;
    const uint64_t seqno = DecodeSeqnoKey(inner_->Key());
    if (seqno < seqno_) {
      throw std::runtime_error(
          fmt::format("{}: found non-monotonic seqno ({} < {})", store.name, seqno, seqno_));
    }
    seqno_ = seqno;
    if (end_ < seqno_) return;
    Status s = record_.DecodeFromString(inner_->Value());
    if (!s.ok()) {
      status_ = s;
      return;
    }
    key_ = record_.key();
    meta_ = record_.meta();
    value_ = record_.value();
    if (store.config.config->EnableUpdateStatusForSet && record_.Has(ValueFormat::Value)) {
      isValid_ = true;
      return;
    }
    Slice raw;
    s = store.keyTree->Get(key_, snapshot_->keySnapshot, lookupBuffer_, raw, true, nullptr,
                           Iterator::CacheDefault, LSMTree::ReadPurpose::Iteration);
    if (s.code() > Status::OkDocNotFound) {
      status_ = s;
      return;
    }
    if (s.code() == Status::OK) {
      s = indexRecord_.DecodeFromString(raw);
      if (!s.ok()) {
        status_ = s;
        return;
      }
      const uint64_t indexSeqno = (*store.config.seqnoFromMetaHook)(indexRecord_.meta());
      if (indexSeqno == seqno_) {
        if (indexRecord_.Has(ValueFormat::Value)) value_ = indexRecord_.value();
        isValid_ = true;
        return;
      }
      if (indexSeqno < seqno_) ++skippedItems_;
    }
    inner_->Next();
  }
  status_ = inner_->status();
}

void BySeqIterator::Next() {
  if (!Valid()) return;
  inner_->Next();
  settle();
}

void BySeqIterator::GetRecord(Slice& key, Slice& meta, Slice& value, uint64_t& seqno) {
  HD_EXPECTS(isValid_);
  key = key_;
  meta = meta_;
  value = value_;
  seqno = seqno_;
}

}  // namespace larch
