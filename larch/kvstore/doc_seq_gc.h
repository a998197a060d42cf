#pragma once

// Garbage collection of a KV store's seq index. Whenever the key index drops
// a document version, that version's seq-index entry stays behind under its
// old seqno. The key index's flushes and compactions record those seqnos
// through a DocSeqGCContext into the store's DocSequenceCollector; the next
// flush takes them as a sorted, de-duplicated DocSequenceBuffer and writes a
// delta record per seqno into the seq index, whose merges then drop the
// entries.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/compaction_callback.h"
#include "kvstore/format.h"
#include "lsm/mvcc/gc_context.h"
#include "lsm/mvcc/operation_iterator.h"

namespace larch {

// One dropped version: its seqno, the size field of its value record (the
// size of its seq-index record; 0 when absent) and its marker flag.
struct DocSeqEntry {
  uint64_t Seqno = 0;
  uint32_t Size = 0;
  bool Marker = false;
};
using DocSeqChunk = std::vector<DocSeqEntry>;

// The entries handed over since the last take, as an iterator of delta
// records in ascending seqno order without repeats. Entries never move: the
// sorted view points into the chunks. Iterate only after Build.
class DocSequenceBuffer : public OperationIterator {
 public:
  static constexpr uint64_t kBytesPerEntry = 24;

  void AddChunk(std::unique_ptr<DocSeqChunk> chunk);
  // REQUIRES: `chunk` outlives the buffer.
  void AddBorrowedChunk(const DocSeqChunk* chunk);
  void Build();
  uint64_t MemoryUsed() const { return total_ * kBytesPerEntry; }
  size_t Size() const { return sorted_.size(); }

  void SeekToFirst() override { cursor_ = 0; }
  // Throws std::invalid_argument "seek unsupported".
  void Seek(const Slice& key) override;
  bool Valid() const override { return cursor_ < sorted_.size(); }
  void Next() override { ++cursor_; }
  // The 8-byte big-endian seqno; throws std::out_of_range past the end.
  Slice Key() const override;
  // The stale-version record: the size, and the marker flag when set.
  Slice Value() const override;
  Status status() const override { return Status(); }
  Operation GetOperation() const override { return Operation::Delta; }

 private:
  std::vector<std::unique_ptr<DocSeqChunk>> owned_;
  std::vector<const DocSeqChunk*> chunks_;
  std::vector<const DocSeqEntry*> sorted_;
  uint64_t total_ = 0;
  size_t cursor_ = 0;
  mutable char key_[8] = {};
  mutable ValueFormat record_;
  mutable std::string value_;
};

// The store's pending entries. Thread-safe.
class DocSequenceCollector {
 public:
  DocSequenceCollector() : current_(std::make_unique<DocSequenceBuffer>()) {}
  void HandOver(std::unique_ptr<DocSeqChunk> chunk);
  // The entries handed over so far, built; later ones go to a fresh buffer.
  std::unique_ptr<DocSequenceBuffer> TakeBuffer();
  uint64_t PendingBytes() const { return count_.load() * DocSequenceBuffer::kBytesPerEntry; }

 private:
  std::mutex mutex_;
  std::atomic<uint64_t> count_{0};
  std::unique_ptr<DocSequenceBuffer> current_;  // guarded by mutex_
};

// The context of one flush or compaction of a key index. Belongs to one
// thread; hands its entries to the collector in chunks of 4096 and at its
// end.
class DocSeqGCContext : public GCContext {
 public:
  static constexpr size_t kChunkSize = 4096;
  using SeqnoFromMeta = std::function<uint64_t(const Slice& meta)>;

  // `recordOlderVersions` records every older version the tree drops (the
  // write path leaves none to the seq index); `callback` may be null.
  DocSeqGCContext(DocSequenceCollector* collector, SeqnoFromMeta seqnoFromMeta,
                  bool recordOlderVersions, std::unique_ptr<CompactionCallback> callback);
  // Hands over what is left; gives the callback the context's status.
  ~DocSeqGCContext() override;

  void OnDrop(const Slice& userKey, const Slice& value) override;
  // Asks the host callback whether to drop the newest version; a dropped
  // version is recorded.
  bool Transform(const Slice& userKey, const Slice& value, std::string& scratch,
                 Slice& newValue) override;
  bool HasTransform() override { return callback_ != nullptr; }
  UserStats* GetUserStats() override;

 private:
  void addEntry(const ValueFormat& record);

  DocSequenceCollector* const collector_;
  const SeqnoFromMeta seqnoFromMeta_;
  const bool recordOlderVersions_;
  std::unique_ptr<DocSeqChunk> chunk_;
  ValueFormat record_;
  std::unique_ptr<CompactionCallback> callback_;
};

}  // namespace larch
