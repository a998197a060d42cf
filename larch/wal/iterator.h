#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/buffer.h"
#include "util/slice.h"
#include "util/status.h"
#include "wal/wal.h"

namespace larch {

// Reads the records of a log in order, from a start offset or the first
// segment, crossing segments in id order. Each segment is mapped read-only;
// every record is validated before it is exposed, and encrypted records are
// decrypted with the key the preceding transaction start names. Iteration
// ends at the end of the log, at the read-only end offset, or at the first
// damaged record (status Corruption). Used at recovery only, while nothing
// appends; not thread-safe.
class WAL::WALIterator {
 public:
  explicit WALIterator(WAL* wal);
  ~WALIterator();
  WALIterator(const WALIterator&) = delete;
  WALIterator& operator=(const WALIterator&) = delete;

  void Seek(const WALOffset& start);
  void SeekFirst();
  bool Valid() const;
  void Next();
  void Reset();

  larch::Status Status() const { return status_; }
  WALOffset Offset() const { return offset_; }
  const char* Record() const { return logrec_; }
  bool Encrypted() const { return encrypted_; }
  uint32_t Type() const;
  // Fills `pieces` with the current record's pieces (resized as needed).
  void GetPieces(std::vector<Slice>& pieces) const;
  bool IsFlushPoint() const;
  WALOffset EndOffset() const { return {offset_.SegID, offset_.SegOffset + logRecSize_}; }
  // The position after the current record, moving to {id + 1, 0} at the end
  // of a segment when that segment exists.
  WALOffset NextOffset() const;
  bool SegmentEncrypts() const;
  std::string SegmentKeyId() const;
  std::string SegmentKey() const;

 private:
  void setupSegment();
  bool establishKey();
  bool decrypt();
  WALSegment* segment() const { return segment_; }

  WAL* wal_;
  Logger* logger_;
  char* base_ = nullptr;
  WALSegment* segment_ = nullptr;
  WALOffset offset_;
  const char* logrec_ = nullptr;
  uint64_t logRecSize_ = 0;
  std::map<uint64_t, std::unique_ptr<WALSegment>>::const_iterator pos_;
  bool done_ = false;
  larch::Status status_;
  std::vector<std::unique_ptr<Buffer>> decryptBuffers_;
  bool encrypted_ = false;
  Buffer plain_;
};

}  // namespace larch
