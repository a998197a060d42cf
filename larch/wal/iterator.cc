#include "wal/iterator.h"

#include <fmt/core.h>

#include "platform/precondition.h"
#include "util/encryption/encryption_manager.h"
#include "util/logger.h"
#include "wal/wal_segment.h"

namespace larch {

WAL::WALIterator::WALIterator(WAL* wal)
    : wal_(wal),
      logger_(&wal->GetLogger()),
      pos_(wal->Segments().end()),
      status_(Status::Invalid, "Iterator needs to be initialized by calling Seek/SeekFirst") {}

WAL::WALIterator::~WALIterator() {
  for (const auto& [id, seg] : wal_->Segments()) {
    if (seg->mapped) {
      seg->GetFile()->Munmap();
      seg->mapped = false;
      seg->mapping = nullptr;
    }
  }
}

void WAL::WALIterator::Reset() {
  done_ = false;
  logrec_ = nullptr;
  logRecSize_ = 0;
  encrypted_ = false;
  status_ = larch::Status();
  decryptBuffers_.clear();
}

void WAL::WALIterator::Seek(const WALOffset& start) {
  Reset();
  logger_->Log(kLogDebug, "WAL::WALIterator startOffset:{}", start.String());
  offset_ = start;
  pos_ = wal_->Segments().find(start.SegID);
  setupSegment();
  Next();
}

void WAL::WALIterator::SeekFirst() {
  Reset();
  pos_ = wal_->Segments().begin();
  offset_ = pos_ == wal_->Segments().end() ? WALOffset{} : WALOffset{pos_->first, 0};
  setupSegment();
  Next();
}

bool WAL::WALIterator::Valid() const {
  if (done_ || !status_.ok()) return false;
  HD_EXPECTS(logrec_ != nullptr);
  HD_EXPECTS(logRecSize_ > 0);
  return true;
}

void WAL::WALIterator::setupSegment() {
  for (;;) {
    if (segment_ && segment_->mapped) {
      segment_->GetFile()->Munmap();
      segment_->mapped = false;
      segment_->mapping = nullptr;
    }
    if (pos_ == wal_->Segments().end()) {
      done_ = true;
      return;
    }
    segment_ = pos_->second.get();
    uint64_t size = 0;
    status_ = segment_->GetFile()->GetSize(size);
    if (!status_.ok()) return;
    if (size > 16) {
      if (!segment_->mapped) {
        void* address = nullptr;
        larch::Status s = segment_->GetFile()->Mmap(address);
        if (!s.ok()) {
          status_ = larch::Status(Status::IOError, "WALIterator:Error mmap(" + s.String() + ")");
          return;
        }
        segment_->mapped = true;
        segment_->mapping = address;
      }
      base_ = static_cast<char*>(segment_->mapping);
      if (segment_->Id() != offset_.SegID) offset_ = {segment_->Id(), 0};
      segment_->ClearEncryptionKey();
      return;
    }
    const uint64_t id = segment_->Id();
    ++pos_;
    if (pos_ != wal_->Segments().end()) {
      std::string text = fmt::format(
          "WAL::setupSegment segment:{} fileSize:{} Corruption in segment that is not the last "
          "segment.",
          id, size);
      logger_->Log(kLogCritical, "{}", text);
      status_ = larch::Status(Status::Corruption, text);
      return;
    }
  }
}

void WAL::WALIterator::Next() {
  if (done_ || !status_.ok()) return;
  if (logrec_) offset_.SegOffset += logRecSize_;
  logrec_ = nullptr;
  logRecSize_ = 0;
  encrypted_ = false;
  // A segment may end with a run shorter than a record (a cut tail); the
  // mapping covers the file, so never look beyond its length.
  if (offset_.SegOffset >= segment_->SyncOffset()) {
    ++pos_;
    setupSegment();
    if (done_ || !status_.ok()) return;
  }
  if (wal_->GetReadOnlyEndOffset() <= offset_) {
    done_ = true;
    return;
  }
  const char* rec = base_ + offset_.SegOffset;
  LogRec view(rec);
  larch::Status s = view.Check(segment_->Id(), offset_.SegOffset,
                               std::min(segment_->FlushOffset(), segment_->SyncOffset()));
  if (!s.ok()) {
    logger_->Log(kLogWarn, "WALIterator::Next bad checksum. Status:{}", s.String());
    status_ = s;
    return;
  }
  logrec_ = rec;
  logRecSize_ = view.RecSize();
  const uint32_t type = view.Type();
  encrypted_ = segment_->Encrypts() && IsEncryptedType(type);
  logger_->Log(kLogTrace, "WAL::WALIterator::Next logrec {} offset:{}", view.ToString(),
               offset_.String());
  if (IsBeginTxnType(type) && !establishKey()) return;
  if (encrypted_) decrypt();
}

bool WAL::WALIterator::establishKey() {
  decryptBuffers_.clear();
  LogRec view(logrec_);
  std::string_view keyId, context;
  if (view.Type() == kBeginEncryptedTx && view.NumPieces() >= 3) {
    keyId = view.GetPiece(1).view();
    context = view.GetPiece(2).view();
  }
  EncryptionManager* mgr = wal_->GetEncryptionManager();
  if (!mgr) return true;
  DerivedEncryptionKey* key = segment_->GetEncryptionKey();
  if (key && key->getSourceKeyId() == keyId && key->getContext() == context) return true;
  auto [derived, s] = mgr->GetDerivedKey(keyId, context);
  if (!s.ok()) {
    status_ = s;
    return false;
  }
  segment_->SetEncryptionKey(std::move(derived));
  return true;
}

bool WAL::WALIterator::decrypt() {
  LogRec stored(logrec_);
  const uint64_t header = stored.HeaderSize();
  plain_.Reset();
  Slice result;
  const Slice payload(logrec_ + header, stored.RecSize() - header);
  // The record passed its checksum: a tag that fails means a wrong key, not
  // damage. Read as damage, recovery cut the log there and dropped every
  // acknowledged write behind it.
  const larch::Status s = wal_->GetEncryptionManager()->DecryptStored(
      *segment_->GetEncryptionKey(), payload, plain_, result, offset_.SegOffset,
      fmt::format("WAL segment {} at offset {}", segment_->Path(), offset_.SegOffset));
  if (!s.ok()) {
    status_ = s;
    return false;
  }
  auto buf = std::make_unique<Buffer>(0, 1);
  buf->Append(logrec_, header, true);
  buf->Append(result.data(), result.size(), true);
  LogRec copy(buf->Data());
  copy.SetRecSize(static_cast<uint32_t>(buf->Used()));
  copy.SetChecksum(copy.ComputeChecksum());
  logrec_ = buf->Data();
  decryptBuffers_.push_back(std::move(buf));
  return true;
}

uint32_t WAL::WALIterator::Type() const { return logrec_ ? LogRec(logrec_).Type() : 0; }

void WAL::WALIterator::GetPieces(std::vector<Slice>& pieces) const {
  LogRec view(logrec_);
  const uint32_t n = view.NumPieces();
  if (pieces.size() < n) pieces.resize(n);
  for (uint32_t i = 0; i < n; ++i) pieces[i] = view.GetPiece(i);
}

bool WAL::WALIterator::IsFlushPoint() const {
  return logrec_ && LogRec(logrec_).Type() == kFlushPoint;
}

WALOffset WAL::WALIterator::NextOffset() const {
  const uint64_t end = offset_.SegOffset + logRecSize_;
  if (end < segment_->SyncOffset()) return {offset_.SegID, end};
  if (wal_->Segments().count(offset_.SegID + 1)) return {offset_.SegID + 1, 0};
  return {offset_.SegID, end};
}

bool WAL::WALIterator::SegmentEncrypts() const { return segment_ && segment_->Encrypts(); }

std::string WAL::WALIterator::SegmentKeyId() const {
  return SegmentEncrypts() ? std::string(segment_->GetEncryptionKey()->getId()) : std::string();
}

std::string WAL::WALIterator::SegmentKey() const {
  return SegmentEncrypts() ? std::string(segment_->GetEncryptionKey()->getKey()) : std::string();
}

}  // namespace larch
