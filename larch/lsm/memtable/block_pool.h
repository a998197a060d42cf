#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace larch {

// Arena blocks of one size kept for reuse when memtables are dropped, so that
// a busy write cache fills storage it already touched instead of fresh pages
// the system must fault in again. Holds at most its capacity; the rest is
// freed. Thread-safe: memtables are dropped by flushes while writers fill new
// ones.
class ArenaBlockPool {
 public:
  ArenaBlockPool(uint64_t blockSize, uint64_t capacity);
  ArenaBlockPool(const ArenaBlockPool&) = delete;
  ArenaBlockPool& operator=(const ArenaBlockPool&) = delete;

  uint64_t BlockSize() const { return blockSize; }
  // A kept block of `size` bytes, or a fresh one.
  std::unique_ptr<char[]> Take(uint64_t size);
  // Keeps a block of the pool's size while there is room; frees the others.
  void Give(std::unique_ptr<char[]> block, uint64_t size);
  // Frees kept blocks beyond the new capacity.
  void SetCapacity(uint64_t bytes);
  uint64_t BytesHeld() const;

 private:
  const uint64_t blockSize;
  mutable std::mutex mutex;
  uint64_t capacity;                          // guarded by mutex
  std::vector<std::unique_ptr<char[]>> free;  // guarded by mutex
};

}  // namespace larch
