#include "glimmer/trace_buffer.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>

namespace glimmer {

namespace {

uint64_t CheckedChunkCount(uint64_t chunkCount) {
  if (chunkCount > kMaxTraceChunkCount) throw std::out_of_range("out_of_range");
  return chunkCount;
}

}  // namespace

BufferMode parseBufferMode(const std::string& text) {
  if (text == "custom") return BufferMode::custom;
  if (text == "fixed") return BufferMode::fixed;
  if (text == "ring") return BufferMode::ring;
  throw std::invalid_argument("parseBufferMode(): Invalid buffer mode: " + text);
}

std::string to_string(BufferMode mode) {
  switch (mode) {
    case BufferMode::custom:
      return "custom";
    case BufferMode::fixed:
      return "fixed";
    case BufferMode::ring:
      return "ring";
  }
  throw std::invalid_argument("to_string(BufferMode): " + std::to_string(static_cast<int>(mode)) +
                              " is not a valid BufferMode");
}

std::ostream& operator<<(std::ostream& os, BufferMode mode) { return os << to_string(mode); }

EventIterator::EventIterator(ChunkIterator current, ChunkIterator end)
    : current_(current), end_(end), event_(current == end ? nullptr : current->begin()) {
  skipEmptyChunks();
}

EventIterator& EventIterator::operator++() {
  ++event_;
  skipEmptyChunks();
  return *this;
}

void EventIterator::skipEmptyChunks() {
  while (current_ != end_ && event_ == current_->end()) {
    ++current_;
    event_ = current_ == end_ ? nullptr : current_->begin();
  }
}

bool EventIterator::operator==(const EventIterator& other) const {
  return (current_ == end_ && current_ == other.current_) ||
         (current_ == other.current_ && event_ == other.event_);
}

FixedTraceBuffer::FixedTraceBuffer(uint64_t generation, uint64_t chunkCount)
    : size_(CheckedChunkCount(chunkCount)),
      chunks_(new TraceChunk[size_]()),
      generation_(generation) {}

TraceChunk* FixedTraceBuffer::getChunk() {
  const uint64_t index = next_.fetch_add(1, std::memory_order_relaxed);
  if (index >= size_) return nullptr;
  // Counted before the reset: the chunk's line is seldom in this cache yet,
  // and a locked add behind that store would wait for it to arrive.
  loaned_.fetch_add(1, std::memory_order_relaxed);
  TraceChunk& chunk = chunks_[index];
  chunk.reset(currentThreadId());
  return &chunk;
}

void FixedTraceBuffer::returnChunk(TraceChunk&) { loaned_.fetch_sub(1, std::memory_order_relaxed); }

bool FixedTraceBuffer::isFull() const { return next_.load(std::memory_order_relaxed) >= size_; }

uint64_t FixedTraceBuffer::chunkCount() const {
  return std::min(next_.load(std::memory_order_relaxed), size_);
}

void FixedTraceBuffer::getStats(StatsSink& sink) const {
  sink.addText("buffer_name", "FixedTraceBuffer");
  sink.addFlag("buffer_is_full", isFull());
  sink.addCount("buffer_chunk_count", chunkCount());
  sink.addCount("buffer_total_loaned", chunkCount());
  sink.addCount("buffer_loaned_chunks", loaned_.load(std::memory_order_relaxed));
  sink.addCount("buffer_size", size_);
  sink.addCount("buffer_generation", generation_);
}

RingTraceBuffer::RingTraceBuffer(uint64_t generation, uint64_t chunkCount)
    : size_(CheckedChunkCount(chunkCount)),
      chunks_(new TraceChunk[size_]()),
      returnQueue_(size_),
      generation_(generation) {}

TraceChunk* RingTraceBuffer::getChunk() {
  const uint64_t index = next_.fetch_add(1, std::memory_order_relaxed);
  TraceChunk* const chunk = index < size_ ? &chunks_[index] : returnQueue_.dequeue();
  if (chunk == nullptr) return nullptr;
  // Counted before the reset, as for FixedTraceBuffer: the chunk was last
  // written by another thread.
  loaned_.fetch_add(1, std::memory_order_relaxed);
  chunk->reset(currentThreadId());
  return chunk;
}

void RingTraceBuffer::returnChunk(TraceChunk& chunk) {
  // The trace log loans the next chunk right after. The lines both steps
  // write were left in other threads' caches by their last hand-offs:
  // fetch them together rather than one miss after another.
  __builtin_prefetch(&loaned_, 1);
  returnQueue_.prefetch();
  returnQueue_.enqueue(&chunk);
  loaned_.fetch_sub(1, std::memory_order_relaxed);
}

uint64_t RingTraceBuffer::chunkCount() const {
  return std::min(size_, next_.load(std::memory_order_relaxed));
}

void RingTraceBuffer::getStats(StatsSink& sink) const {
  sink.addText("buffer_name", "RingTraceBuffer");
  sink.addFlag("buffer_is_full", isFull());
  sink.addCount("buffer_chunk_count", chunkCount());
  sink.addCount("buffer_total_loaned", next_.load(std::memory_order_relaxed));
  sink.addCount("buffer_loaned_chunks", loaned_.load(std::memory_order_relaxed));
  sink.addCount("buffer_size", size_);
  sink.addCount("buffer_generation", generation_);
}

std::unique_ptr<TraceBuffer> makeFixedBuffer(uint64_t generation, uint64_t chunkCount) {
  return std::make_unique<FixedTraceBuffer>(generation, chunkCount);
}

std::unique_ptr<TraceBuffer> makeRingBuffer(uint64_t generation, uint64_t chunkCount) {
  return std::make_unique<RingTraceBuffer>(generation, chunkCount);
}

}  // namespace glimmer
