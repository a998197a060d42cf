#pragma once

#include <atomic>
#include <cstdint>

namespace glimmer {

// The lock word of a thread's tenant: 0 free, 1 held by the owning thread,
// 2 held by the trace log. Compare-and-swap only; nothing sleeps or yields.
class ChunkLock {
 public:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kThread = 1;
  static constexpr uint32_t kLog = 2;

  constexpr ChunkLock() = default;
  // A copy takes the other's current state word.
  ChunkLock(const ChunkLock& other) : state_(other.state_.load()) {}
  ChunkLock& operator=(const ChunkLock& other) {
    state_.store(other.state_.load());
    return *this;
  }

  void lockForThread() { acquire(kThread); }
  // Retries while the owning thread's state is seen; fails at once while the
  // log holds the word.
  bool tryLockForThread() {
    uint32_t expected = kFree;
    while (!state_.compare_exchange_weak(expected, kThread)) {
      if (expected == kLog) return false;
      expected = kFree;
    }
    return true;
  }
  void lockForLog() { acquire(kLog); }
  void unlock() { state_.store(kFree, std::memory_order_release); }

  uint32_t state() const { return state_.load(); }

 private:
  void acquire(uint32_t holder) {
    uint32_t expected = kFree;
    while (!state_.compare_exchange_weak(expected, holder)) expected = kFree;
  }

  std::atomic<uint32_t> state_{kFree};
};

}  // namespace glimmer
