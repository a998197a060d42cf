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
// A few misses in a row are chance: a spin of a busy machine misses now
// and then, and a sleep costs more than the spin, in time and in CPU (the
// woken reader waits for the socket's lock that the peer's delivery still
// holds). After more, each further miss makes the next waits of the
// connection sleep at once, twice as many each time, so a slow peer costs
// few spins. A spin that loses its CPU to another thread counts as a miss: the
// CPUs are busy, and the spin takes time the peer or other readers need.
// Only a few readers of the process spin at a time, for the same reason,
// and none while another connection's reader has just begun to wait too:
// then the connections' replies keep the CPUs busy and no wake-up finds an
// idle one.
//
// One per connection, used by its read task only; Turn is process-wide.
class MemdReplySpin {
 public:
  // Long enough for a reply over loopback while other work delays the
  // server; a miss costs little once the misses skip most waits.
  static constexpr std::chrono::microseconds kBudget{100};
  // A gap this long between two polls means the spinner lost its CPU.
  static constexpr std::chrono::microseconds kPreempted{20};
  // Another reader's wait begun this recently means several connections
  // are busy.
  static constexpr std::chrono::microseconds kOthersBusy{2000};
  // Readers that may spin at once.
  static constexpr int kMaxSpinners = 1;
  // Misses in a row that skip no wait.
  static constexpr uint32_t kFreeMisses = 3;
  // The most waits one miss skips: 2^kMaxMissShift.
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

  // Asked once per wait, begun at `now`: false while earlier misses still
  // skip this one, or while other connections are busy.
  bool Allowed(std::chrono::steady_clock::time_point now) {
    const int64_t at = now.time_since_epoch().count();
    // Anyone's last wait: this reader's own unless another began one since.
    const int64_t last = last_wait_.exchange(at, std::memory_order_relaxed);
    const bool others_busy =
        last != own_last_wait_ && std::chrono::steady_clock::duration(at - last) < kOthersBusy;
    own_last_wait_ = at;
    if (others_busy) return false;  // skips only waits that could spin
    if (skip_ > 0) {
      --skip_;
      return false;
    }
    return true;
  }
  // The reply came while spinning.
  void Caught() { misses_ = 0; }
  // The spin's time ran out.
  void Missed() {
    misses_ = std::min(misses_ + 1, kFreeMisses + kMaxMissShift + 1);
    if (misses_ > kFreeMisses) skip_ = 1u << (misses_ - kFreeMisses - 1);
  }

 private:
  static inline std::atomic<int> spinners_{0};
  // When the process's last wait began.
  static inline std::atomic<int64_t> last_wait_{0};
  uint32_t skip_ = 0;           // waits left that sleep at once
  uint32_t misses_ = 0;         // in a row
  int64_t own_last_wait_ = -1;  // when this reader's last wait began
};

}  // namespace hdcore
