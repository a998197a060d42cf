#pragma once

#include <atomic>

namespace hd {

// A pair of fences for a hot side and a rare side that must each see the
// other's flag (store own flag, fence, load the other's). The light fence
// costs the hot side no barrier instruction: the heavy fence makes every
// running thread of the process pass a full barrier instead (membarrier).
// Where the system offers no such call both fences are full barriers, so
// pairing them is always sound.

namespace internal {
extern std::atomic<bool> processBarrierReady;
}  // namespace internal

inline void AsymmetricLightFence() {
  if (internal::processBarrierReady.load(std::memory_order_acquire)) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

// Costs a system call (microseconds): for rare paths only.
void AsymmetricHeavyFence();

}  // namespace hd
