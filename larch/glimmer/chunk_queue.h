#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace glimmer {

class TraceChunk;

// Bounded multi-producer, multi-consumer queue of returned chunks, in the
// order their enqueues claimed positions. Each cell carries a sequence number:
// i + 1 when it holds the item of position i, i + capacity when it is free
// for the enqueue one lap later. The capacity is at least the number of
// chunks that can ever be queued, so an enqueue never finds it full.
class ChunkQueue {
 public:
  // Capacity for `chunkCount` chunks: 2 for one chunk, else the smallest
  // power of two not below the count.
  static uint64_t capacityFor(uint64_t chunkCount);

  explicit ChunkQueue(uint64_t chunkCount);
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;

  // REQUIRES: fewer than capacity() chunks queued.
  void enqueue(TraceChunk* chunk);
  // The oldest queued chunk. Waits while an enqueue into the next cell is
  // under way; null when nothing has been queued there at all.
  TraceChunk* dequeue();

  // Starts fetching, for writing, both positions and the cells they point
  // at, so that an enqueue followed by a dequeue waits for these misses
  // together. A hint only: it changes nothing.
  void prefetch() const {
    __builtin_prefetch(&enqueuePos_, 1);
    __builtin_prefetch(&dequeuePos_, 1);
    __builtin_prefetch(&cells_[enqueuePos_.load(std::memory_order_relaxed) & mask_], 1);
    __builtin_prefetch(&cells_[dequeuePos_.load(std::memory_order_relaxed) & mask_], 1);
  }

  uint64_t capacity() const { return capacity_; }

 private:
  struct Cell {
    std::atomic<uint64_t> sequence;
    TraceChunk* chunk;
  };

  const uint64_t capacity_;
  const uint64_t mask_;
  std::unique_ptr<Cell[]> cells_;
  // Each position on a cache line of its own, apart from the fields above;
  // the alignment also pads the queue to a whole line, so nothing that
  // follows shares the last one.
  alignas(64) std::atomic<uint64_t> enqueuePos_{0};
  alignas(64) std::atomic<uint64_t> dequeuePos_{0};
};

}  // namespace glimmer
