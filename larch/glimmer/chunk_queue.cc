#include "glimmer/chunk_queue.h"

#include <bit>

namespace glimmer {

uint64_t ChunkQueue::capacityFor(uint64_t chunkCount) {
  return chunkCount <= 1 ? 2 : std::bit_ceil(chunkCount);
}

ChunkQueue::ChunkQueue(uint64_t chunkCount)
    : capacity_(capacityFor(chunkCount)), mask_(capacity_ - 1), cells_(new Cell[capacity_]) {
  for (uint64_t i = 0; i < capacity_; ++i) {
    cells_[i].sequence.store(i, std::memory_order_relaxed);
    cells_[i].chunk = nullptr;
  }
}

void ChunkQueue::enqueue(TraceChunk* chunk) {
  uint64_t pos = enqueuePos_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[pos & mask_];
    const uint64_t sequence = cell.sequence.load(std::memory_order_acquire);
    if (sequence == pos) {
      if (enqueuePos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        cell.chunk = chunk;
        cell.sequence.store(pos + 1, std::memory_order_release);
        return;
      }
    } else {
      // Another enqueue took this position, or a dequeue of this cell one
      // lap earlier is finishing.
      pos = enqueuePos_.load(std::memory_order_relaxed);
    }
  }
}

TraceChunk* ChunkQueue::dequeue() {
  uint64_t pos = dequeuePos_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[pos & mask_];
    const uint64_t sequence = cell.sequence.load(std::memory_order_acquire);
    if (sequence == pos + 1) {
      if (dequeuePos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        TraceChunk* const chunk = cell.chunk;
        cell.sequence.store(pos + mask_ + 1, std::memory_order_release);
        return chunk;
      }
    } else if (static_cast<int64_t>(sequence - (pos + 1)) < 0 &&
               enqueuePos_.load(std::memory_order_acquire) <= pos) {
      // No enqueue has claimed this position: nothing is on its way.
      return nullptr;
    } else {
      // An enqueue into this cell is under way, or another dequeue took it.
      pos = dequeuePos_.load(std::memory_order_relaxed);
    }
  }
}

}  // namespace glimmer
