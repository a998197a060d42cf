#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "glimmer/chunk_queue.h"
#include "glimmer/trace_chunk.h"
#include "glimmer/tracing_interfaces.h"

namespace glimmer {

enum class BufferMode : int8_t { custom = 0, fixed = 1, ring = 2 };

// Throws std::invalid_argument "parseBufferMode(): Invalid buffer mode: <text>"
// for anything but "custom", "fixed" or "ring" (case-sensitive).
BufferMode parseBufferMode(const std::string& text);
// Throws std::invalid_argument "to_string(BufferMode): <n> is not a valid
// BufferMode" outside 0-2.
std::string to_string(BufferMode mode);
std::ostream& operator<<(std::ostream& os, BufferMode mode);

class TraceBuffer;
// Builds the buffer of one run: (generation, number of chunks).
using BufferFactory =
    std::function<std::unique_ptr<TraceBuffer>(uint64_t generation, uint64_t chunkCount)>;

// Walks the written events of a buffer: chunks in index order, each chunk's
// events in slot order, empty chunks skipped.
class EventIterator {
 public:
  // At the first event at or after `current`'s chunk.
  EventIterator(ChunkIterator current, ChunkIterator end);

  const TraceEvent& operator*() const { return *event_; }
  const TraceEvent* operator->() const { return event_; }
  EventIterator& operator++();
  bool operator==(const EventIterator& other) const;
  // The chunk holding the current event (its thread id is the event's).
  const TraceChunk& chunk() const { return *current_; }

 private:
  void skipEmptyChunks();

  ChunkIterator current_;
  ChunkIterator end_;
  const TraceEvent* event_;  // null at the end
};

// The store of one tracing run: a fixed number of chunks, loaned to tracing
// threads one at a time. getChunk and returnChunk are lock-free and may run
// on any threads at once; iteration and chunkAt are for readers once no
// thread writes any more.
class TraceBuffer {
 public:
  virtual ~TraceBuffer() = default;

  // A chunk reset for the calling thread, or null when none can be loaned.
  virtual TraceChunk* getChunk() = 0;
  // REQUIRES: `chunk` was loaned by this buffer and is not used any more.
  virtual void returnChunk(TraceChunk& chunk) = 0;
  virtual bool isFull() const = 0;
  virtual void getStats(StatsSink& sink) const = 0;
  virtual const TraceChunk& chunkAt(uint64_t index) const = 0;
  // Chunks that iteration covers.
  virtual uint64_t chunkCount() const = 0;
  virtual uint64_t getGeneration() const = 0;
  virtual BufferMode bufferMode() const = 0;
  virtual ChunkIterator chunkBegin() const { return ChunkIterator(this, 0); }
  virtual ChunkIterator chunkEnd() const { return ChunkIterator(this, chunkCount()); }
  virtual EventIterator begin() const { return EventIterator(chunkBegin(), chunkEnd()); }
  virtual EventIterator end() const { return EventIterator(chunkEnd(), chunkEnd()); }
};

// Above this many chunks the byte size cannot be allocated.
constexpr uint64_t kMaxTraceChunkCount = 4602481056314757;

// Loans every chunk once, in index order, then none: the run ends when it
// is full.
class FixedTraceBuffer : public TraceBuffer {
 public:
  // Throws std::out_of_range "out_of_range" above kMaxTraceChunkCount.
  FixedTraceBuffer(uint64_t generation, uint64_t chunkCount);

  TraceChunk* getChunk() override;
  void returnChunk(TraceChunk& chunk) override;
  bool isFull() const override;
  void getStats(StatsSink& sink) const override;
  const TraceChunk& chunkAt(uint64_t index) const override { return chunks_[index]; }
  uint64_t chunkCount() const override;
  uint64_t getGeneration() const override { return generation_; }
  BufferMode bufferMode() const override { return BufferMode::fixed; }

 private:
  const uint64_t size_;
  // Zeroed at construction: the pages are in place before the run, so no
  // event takes a page fault. A chunk is reset when it is loaned.
  const std::unique_ptr<TraceChunk[]> chunks_;
  // The counters every hand-off writes, on a line of their own: the fields
  // above (and the vtable pointer) stay shared in every thread's cache.
  alignas(64) std::atomic<uint64_t> next_{0};  // getChunk calls so far
  std::atomic<uint64_t> loaned_{0};            // chunks out on loan now
  const uint64_t generation_;
};

// Loans every chunk once, in index order, then recycles returned chunks,
// oldest return first: keeps the most recent events.
class RingTraceBuffer : public TraceBuffer {
 public:
  // Throws std::out_of_range "out_of_range" above kMaxTraceChunkCount.
  RingTraceBuffer(uint64_t generation, uint64_t chunkCount);

  // Null only when every chunk is on loan and none is being returned.
  TraceChunk* getChunk() override;
  void returnChunk(TraceChunk& chunk) override;
  bool isFull() const override { return false; }
  void getStats(StatsSink& sink) const override;
  const TraceChunk& chunkAt(uint64_t index) const override { return chunks_[index]; }
  uint64_t chunkCount() const override;
  uint64_t getGeneration() const override { return generation_; }
  BufferMode bufferMode() const override { return BufferMode::ring; }

  uint64_t queueCapacity() const { return returnQueue_.capacity(); }

 private:
  // Written by every hand-off, so apart from the vtable pointer and from
  // the fields that follow, which a hand-off only reads.
  alignas(64) std::atomic<uint64_t> next_{0};  // getChunk calls so far
  std::atomic<uint64_t> loaned_{0};            // chunks out on loan now
  alignas(64) const uint64_t size_;
  const std::unique_ptr<TraceChunk[]> chunks_;  // zeroed, as for FixedTraceBuffer
  ChunkQueue returnQueue_;
  const uint64_t generation_;
};

std::unique_ptr<TraceBuffer> makeFixedBuffer(uint64_t generation, uint64_t chunkCount);
std::unique_ptr<TraceBuffer> makeRingBuffer(uint64_t generation, uint64_t chunkCount);

}  // namespace glimmer
