#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace hd {

// A reader-writer lock whose shared side is two atomic operations and no
// call into the system, for hot paths where writers are rare and short. A
// waiting writer blocks new readers; waiters yield. Meets the SharedMutex
// requirements, so std::shared_lock and std::unique_lock work with it.
class SharedSpinMutex {
 public:
  void lock() {
    for (;;) {
      uint32_t s = state.load(std::memory_order_relaxed);
      if ((s & kWriter) == 0) {
        if ((s & kReaders) == 0) {
          if (state.compare_exchange_weak(s, kWriter, std::memory_order_acquire)) return;
          continue;
        }
        if ((s & kPending) == 0) {
          state.compare_exchange_weak(s, s | kPending, std::memory_order_relaxed);
        }
      }
      std::this_thread::yield();
    }
  }

  void unlock() { state.fetch_and(~kWriter, std::memory_order_release); }

  void lock_shared() {
    for (;;) {
      if ((state.fetch_add(1, std::memory_order_acquire) & (kWriter | kPending)) == 0) return;
      state.fetch_sub(1, std::memory_order_relaxed);
      while ((state.load(std::memory_order_relaxed) & (kWriter | kPending)) != 0) {
        std::this_thread::yield();
      }
    }
  }

  void unlock_shared() { state.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  static constexpr uint32_t kPending = 1u << 30;
  static constexpr uint32_t kReaders = kPending - 1;

  // Writer bit, writer-waiting bit and the number of readers.
  std::atomic<uint32_t> state{0};
};

}  // namespace hd
