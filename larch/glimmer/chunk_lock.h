#pragma once

#include <atomic>
#include <cstdint>

#include "platform/asymmetric_fence.h"

namespace glimmer {

// The lock of a thread's tenant: free, held by the owning thread, or held by
// the trace log. The owning thread takes it on every event, the log only in
// the stop body, so the two sides meet Dekker-style over two words, one
// written by each: the thread's side is two plain stores and a load (no
// read-modify-write, so an event never waits for the previous event's
// stores to drain); the log's side pays a process-wide barrier. Nothing
// sleeps or yields.
class ChunkLock {
 public:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kThread = 1;
  static constexpr uint32_t kLog = 2;

  constexpr ChunkLock() = default;
  // A copy takes the other's current state.
  ChunkLock(const ChunkLock& other) { *this = other; }
  ChunkLock& operator=(const ChunkLock& other) {
    thread_.store(other.thread_.load());
    log_.store(other.log_.load());
    return *this;
  }

  // Owning thread only. Fails while the log holds (or is taking) the lock.
  bool tryLockForThread() {
    thread_.store(true, std::memory_order_relaxed);
    hd::AsymmetricLightFence();
    if (!log_.load(std::memory_order_acquire)) return true;
    thread_.store(false, std::memory_order_release);
    return false;
  }
  // Owning thread only; waits while the log holds the lock.
  void lockForThread() {
    while (!tryLockForThread()) {
      while (log_.load(std::memory_order_relaxed)) Pause();
    }
  }
  void unlockForThread() { thread_.store(false, std::memory_order_release); }

  // The log only, one caller at a time (it holds its mutex); waits while the
  // thread finishes the event it is writing. Several locks are taken with
  // one barrier: announce each, one AsymmetricHeavyFence, then await each.
  void announceLog() { log_.store(true, std::memory_order_relaxed); }
  void awaitThread() const {
    while (thread_.load(std::memory_order_acquire)) Pause();
  }
  void lockForLog() {
    announceLog();
    hd::AsymmetricHeavyFence();
    awaitThread();
  }
  void unlockForLog() { log_.store(false, std::memory_order_release); }

  // The log's claim wins: a thread that stored its flag while the log was
  // taking the lock backs off at once.
  uint32_t state() const {
    if (log_.load()) return kLog;
    return thread_.load() ? kThread : kFree;
  }

 private:
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::atomic<bool> thread_{false};  // written by the owning thread only
  std::atomic<bool> log_{false};     // written by the log only
};

}  // namespace glimmer
