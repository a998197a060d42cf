#pragma once

#include <cstddef>
#include <cstdint>

#include "glimmer/trace_event.h"

namespace glimmer {

class TraceBuffer;

// The unit a buffer loans to one thread: 100 event slots filled in order by
// that thread alone while it holds the chunk. Events carry no thread id; the
// chunk records the id of the thread it was loaned to.
//
// Layout (4008 bytes; the buffers pad each to whole cache lines): count (u16),
// thread id (u32), 100 events of 40 bytes.
class TraceChunk {
 public:
  static constexpr size_t kEventCount = 100;

  // Count 0 and the borrower's id; the slots keep whatever they held.
  void reset(uint32_t threadId) {
    count_ = 0;
    threadId_ = threadId;
  }
  // The next free slot. Throws std::out_of_range "glimmer::TraceChunk::addEvent:
  // All events in chunk have been used" when full, changing nothing.
  TraceEvent& addEvent() {
    if (count_ == kEventCount) throwFull();
    return events_[count_++];
  }
  bool isFull() const { return count_ == kEventCount; }
  uint16_t count() const { return count_; }
  uint32_t threadId() const { return threadId_; }
  // REQUIRES: index < kEventCount (not checked).
  TraceEvent& eventAt(size_t index) { return events_[index]; }
  const TraceEvent& eventAt(size_t index) const { return events_[index]; }
  // The written events: slots 0 to count - 1.
  const TraceEvent* begin() const { return events_; }
  const TraceEvent* end() const { return events_ + count_; }

 private:
  [[noreturn]] static void throwFull();

  uint16_t count_;
  uint32_t threadId_;
  TraceEvent events_[kEventCount];
};
static_assert(sizeof(TraceChunk) == 4008);

// Walks a buffer's chunks by index.
class ChunkIterator {
 public:
  ChunkIterator(const TraceBuffer* buffer, uint64_t index = 0) : buffer_(buffer), index_(index) {}

  const TraceChunk& operator*() const;
  const TraceChunk* operator->() const { return &**this; }
  ChunkIterator& operator++() {
    ++index_;
    return *this;
  }
  bool operator==(const ChunkIterator& other) const {
    return buffer_ == other.buffer_ && index_ == other.index_;
  }
  uint64_t index() const { return index_; }

 private:
  const TraceBuffer* buffer_;
  uint64_t index_;
};

}  // namespace glimmer
