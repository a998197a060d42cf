#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace larch {

class ArenaBlockPool;

// Bump allocator of a memtable: records and skip-list nodes are carved out
// of blocks that live as long as the arena. One allocating thread at a time;
// MemoryUsed may be read from any thread.
class Arena {
 public:
  // Told (bytes, true) when storage is obtained and (bytes, false) when it
  // is released.
  using MemTrackingCb = std::function<void(uint64_t bytes, bool allocated)>;
  // Preferred block size; 0 means blocks of just the size asked for.
  using BlockSizeFn = std::function<uint64_t()>;

  // Blocks come from `pool` when it is given and go back to it when the
  // arena is destroyed.
  Arena(MemTrackingCb memTrackingCb, BlockSizeFn blockSizeFn,
        std::shared_ptr<ArenaBlockPool> pool = nullptr);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // n bytes without alignment (records).
  char* Allocate(uint64_t n) { return allocate(n, false); }
  // n bytes at an 8-byte aligned address (nodes).
  char* AllocateAligned(uint64_t n) { return allocate(n, true); }

  // Bytes handed out, alignment padding and the unused tails of filled
  // blocks.
  uint64_t MemoryUsed() const { return memoryUsed.load(std::memory_order_relaxed); }
  size_t BlockCount() const { return blocks.size(); }
  // Marks every block empty and the byte total 0; the blocks are kept and
  // reused. Invalidates everything handed out.
  void Reset();

 private:
  struct Block {
    Block(uint64_t size, const MemTrackingCb& cb, ArenaBlockPool* pool);
    ~Block();
    std::unique_ptr<char[]> storage;
    uint64_t size;
    uint64_t used = 0;
    MemTrackingCb memTrackingCb;
    ArenaBlockPool* pool;
  };

  char* allocate(uint64_t n, bool aligned);
  // Takes n bytes from the current block, or returns null when they do not
  // fit.
  char* takeFromCurrent(uint64_t n, bool aligned);

  MemTrackingCb memTrackingCb;
  BlockSizeFn blockSizeFn;
  // Declared before the blocks, so that it outlives them.
  std::shared_ptr<ArenaBlockPool> pool;
  std::vector<std::unique_ptr<Block>> blocks;
  size_t current = 0;  // the block allocations come from
  std::atomic<uint64_t> memoryUsed{0};
};

}  // namespace larch
