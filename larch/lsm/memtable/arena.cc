#include "lsm/memtable/arena.h"

#include <algorithm>
#include <utility>

#include "lsm/memtable/block_pool.h"

namespace larch {

Arena::Block::Block(uint64_t size, const MemTrackingCb& cb, ArenaBlockPool* pool)
    : storage(pool != nullptr ? pool->Take(size) : std::unique_ptr<char[]>(new char[size])),
      size(size),
      memTrackingCb(cb),
      pool(pool) {
  if (memTrackingCb) memTrackingCb(size, true);
}

Arena::Block::~Block() {
  if (memTrackingCb) memTrackingCb(size, false);
  if (pool != nullptr) pool->Give(std::move(storage), size);
}

Arena::Arena(MemTrackingCb memTrackingCb, BlockSizeFn blockSizeFn,
             std::shared_ptr<ArenaBlockPool> pool)
    : memTrackingCb(std::move(memTrackingCb)),
      blockSizeFn(std::move(blockSizeFn)),
      pool(std::move(pool)) {}

Arena::~Arena() = default;

char* Arena::takeFromCurrent(uint64_t n, bool aligned) {
  if (blocks.empty()) return nullptr;
  Block& b = *blocks[current];
  const auto at = reinterpret_cast<uintptr_t>(b.storage.get() + b.used);
  const uint64_t pad = aligned ? (8 - at % 8) % 8 : 0;
  if (b.used + pad + n > b.size) return nullptr;
  char* p = b.storage.get() + b.used + pad;
  b.used += pad + n;
  memoryUsed.fetch_add(pad + n, std::memory_order_relaxed);
  return p;
}

char* Arena::allocate(uint64_t n, bool aligned) {
  if (char* p = takeFromCurrent(n, aligned)) return p;
  uint64_t size = n + 8;
  if (blockSizeFn) size = std::max(size, blockSizeFn());
  if (!blocks.empty()) {
    // The tail the filled block leaves unused is lost to the memtable.
    const Block& full = *blocks[current];
    memoryUsed.fetch_add(full.size - full.used, std::memory_order_relaxed);
    // Blocks kept by a reset are used again first.
    while (current + 1 < blocks.size()) {
      current++;
      if (char* p = takeFromCurrent(n, aligned)) return p;
    }
  }
  blocks.push_back(std::make_unique<Block>(size, memTrackingCb, pool.get()));
  current = blocks.size() - 1;
  // Fresh storage is aligned for any node, so this never fails.
  return takeFromCurrent(n, aligned);
}

void Arena::Reset() {
  for (auto& b : blocks) b->used = 0;
  current = 0;
  memoryUsed.store(0, std::memory_order_relaxed);
}

}  // namespace larch
