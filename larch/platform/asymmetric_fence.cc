#include "platform/asymmetric_fence.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace hd {

namespace {

int Membarrier(int command) { return static_cast<int>(syscall(SYS_membarrier, command, 0, 0)); }

// The process must register once before it may ask for expedited barriers.
bool RegisterProcessBarrier() {
  const int commands = Membarrier(MEMBARRIER_CMD_QUERY);
  if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

}  // namespace

namespace internal {
// False until registration has succeeded: a light fence seen before then is
// a full barrier.
std::atomic<bool> processBarrierReady{RegisterProcessBarrier()};
}  // namespace internal

void AsymmetricHeavyFence() {
  if (!internal::processBarrierReady.load(std::memory_order_acquire)) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return;
  }
  if (Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return;
  // A forked child may have to register again. Beyond that the call cannot
  // fail; if it did, light fences would have stood unpaired.
  if (Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) != 0 ||
      Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) {
    std::perror("membarrier");
    std::abort();
  }
}

}  // namespace hd
