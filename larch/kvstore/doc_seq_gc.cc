#include "kvstore/doc_seq_gc.h"

#include <algorithm>
#include <stdexcept>

namespace larch {

void DocSequenceBuffer::AddChunk(std::unique_ptr<DocSeqChunk> chunk) {
  total_ += chunk->size();
  chunks_.push_back(chunk.get());
  owned_.push_back(std::move(chunk));
}

void DocSequenceBuffer::AddBorrowedChunk(const DocSeqChunk* chunk) {
  total_ += chunk->size();
  chunks_.push_back(chunk);
}

void DocSequenceBuffer::Build() {
  sorted_.clear();
  sorted_.reserve(total_);
  for (const DocSeqChunk* chunk : chunks_) {
    for (const DocSeqEntry& e : *chunk) sorted_.push_back(&e);
  }
  std::sort(sorted_.begin(), sorted_.end(),
            [](const DocSeqEntry* a, const DocSeqEntry* b) { return a->Seqno < b->Seqno; });
  sorted_.erase(
      std::unique(sorted_.begin(), sorted_.end(),
                  [](const DocSeqEntry* a, const DocSeqEntry* b) { return a->Seqno == b->Seqno; }),
      sorted_.end());
  cursor_ = 0;
}

void DocSequenceBuffer::Seek(const Slice&) { throw std::invalid_argument("seek unsupported"); }

Slice DocSequenceBuffer::Key() const {
  const uint64_t seqno = sorted_.at(cursor_)->Seqno;
  for (int i = 0; i < 8; ++i) key_[i] = static_cast<char>((seqno >> (56 - 8 * i)) & 0xff);
  return Slice(key_, sizeof(key_));
}

Slice DocSequenceBuffer::Value() const {
  const DocSeqEntry& e = *sorted_.at(cursor_);
  record_.Reset();
  record_.SetSize(e.Size);
  if (e.Marker) record_.SetMarker();
  value_ = record_.Encode().ToString();
  return Slice(value_);
}

void DocSequenceCollector::HandOver(std::unique_ptr<DocSeqChunk> chunk) {
  std::lock_guard<std::mutex> g(mutex_);
  count_.fetch_add(chunk->size());
  current_->AddChunk(std::move(chunk));
}

std::unique_ptr<DocSequenceBuffer> DocSequenceCollector::TakeBuffer() {
  auto taken = std::make_unique<DocSequenceBuffer>();
  {
    std::lock_guard<std::mutex> g(mutex_);
    std::swap(taken, current_);
    count_.store(0);
  }
  taken->Build();
  return taken;
}

DocSeqGCContext::DocSeqGCContext(DocSequenceCollector* collector, SeqnoFromMeta seqnoFromMeta,
                                 bool recordOlderVersions,
                                 std::unique_ptr<CompactionCallback> callback)
    : collector_(collector),
      seqnoFromMeta_(std::move(seqnoFromMeta)),
      recordOlderVersions_(recordOlderVersions),
      callback_(std::move(callback)) {}

DocSeqGCContext::~DocSeqGCContext() {
  if (chunk_ != nullptr && !chunk_->empty()) collector_->HandOver(std::move(chunk_));
  if (callback_ != nullptr) callback_->status = status;
}

void DocSeqGCContext::addEntry(const ValueFormat& record) {
  if (chunk_ == nullptr) {
    chunk_ = std::make_unique<DocSeqChunk>();
    chunk_->reserve(kChunkSize);
  }
  chunk_->push_back(
      {seqnoFromMeta_(record.meta()), record.size().value_or(0), record.Has(ValueFormat::Marker)});
  if (chunk_->size() >= kChunkSize) collector_->HandOver(std::move(chunk_));
}

void DocSeqGCContext::OnDrop(const Slice&, const Slice& value) {
  if (!recordOlderVersions_) return;
  if (!record_.DecodeFromString(value).ok()) return;
  addEntry(record_);
}

bool DocSeqGCContext::Transform(const Slice& userKey, const Slice& value, std::string&,
                                Slice& newValue) {
  newValue = value;
  if (callback_ == nullptr) return false;
  Status s = record_.DecodeFromString(value);
  if (!s.ok()) {
    status = s;
    return false;
  }
  const bool drop = callback_->ShouldDrop(userKey, record_.meta(), record_.value());
  status = callback_->status;
  if (drop && status.code() <= Status::OkDocNotFound) addEntry(record_);
  return drop;
}

UserStats* DocSeqGCContext::GetUserStats() {
  return callback_ != nullptr ? callback_->GetUserStats() : nullptr;
}

}  // namespace larch
