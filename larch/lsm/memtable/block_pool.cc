#include "lsm/memtable/block_pool.h"

#include <utility>

namespace larch {

ArenaBlockPool::ArenaBlockPool(uint64_t blockSize, uint64_t capacity)
    : blockSize(blockSize), capacity(capacity) {}

std::unique_ptr<char[]> ArenaBlockPool::Take(uint64_t size) {
  if (size == blockSize) {
    std::lock_guard<std::mutex> g(mutex);
    if (!free.empty()) {
      std::unique_ptr<char[]> block = std::move(free.back());
      free.pop_back();
      return block;
    }
  }
  return std::unique_ptr<char[]>(new char[size]);
}

void ArenaBlockPool::Give(std::unique_ptr<char[]> block, uint64_t size) {
  if (size != blockSize) return;
  std::lock_guard<std::mutex> g(mutex);
  if ((free.size() + 1) * blockSize <= capacity) free.push_back(std::move(block));
}

void ArenaBlockPool::SetCapacity(uint64_t bytes) {
  std::vector<std::unique_ptr<char[]>> dropped;
  {
    std::lock_guard<std::mutex> g(mutex);
    capacity = bytes;
    const uint64_t keep = blockSize == 0 ? 0 : capacity / blockSize;
    while (free.size() > keep) {
      dropped.push_back(std::move(free.back()));
      free.pop_back();
    }
  }
}

uint64_t ArenaBlockPool::BytesHeld() const {
  std::lock_guard<std::mutex> g(mutex);
  return free.size() * blockSize;
}

}  // namespace larch
