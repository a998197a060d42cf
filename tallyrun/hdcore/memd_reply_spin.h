#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace hdcore {

// When to spin for a reply before sleeping in the socket. A sleeping read
// costs two wake-ups per reply: the peer's CPU wakes the reader, often on a
// CPU that has gone idle, and that is most of the time of a round trip to a
// fast peer. Such a peer answers within a hundred microseconds even on a
// busy machine, so a reader first polls the socket that long without
// waiting.
//
// A spin that misses its reply makes the next waits of the connection sleep
// at once, twice as many after each further miss, so a slow peer costs few
// spins. Only a few readers of the process spin at a time, so that many busy
// connections do not take the CPUs their peers need.
//
// One per connection, used by its read task only; Turn is process-wide.
class MemdReplySpin {
 public:
  // Long enough for a reply over loopback while other work delays the
  // server; a miss costs little once the misses skip most waits.
  static constexpr std::chrono::microseconds kBudget{100};
  // Readers that may spin at once.
  static constexpr int kMaxSpinners = 1;
  // After this many misses in a row, each miss skips 2^kMaxMissShift waits.
  static constexpr uint32_t kMaxMissShift = 6;

  // Held while spinning: a reader spins only when it got one.
  class Turn {
   public:
    Turn() : taken_(spinners_.fetch_add(1, std::memory_order_relaxed) < kMaxSpinners) {}
    ~Turn() { spinners_.fetch_sub(1, std::memory_order_relaxed); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    bool taken() const { return taken_; }

   private:
    const bool taken_;
  };

  // Asked once per wait: false while earlier misses still skip this one.
  bool Allowed() {
    if (skip_ == 0) return true;
    --skip_;
    return false;
  }
  // The reply came while spinning.
  void Caught() { misses_ = 0; }
  // The spin's time ran out.
  void Missed() {
    skip_ = 1u << misses_;
    misses_ = std::min(misses_ + 1, kMaxMissShift);
  }

 private:
  static inline std::atomic<int> spinners_{0};
  uint32_t skip_ = 0;    // waits left that sleep at once
  uint32_t misses_ = 0;  // in a row
};

}  // namespace hdcore
