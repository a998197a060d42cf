#pragma once

#include <chrono>
#include <memory>

#include "base/channel.h"
#include "base/timer.h"

namespace hdcore {

// A re-armable one-shot timer whose expiry arrives as one value on C().
class PoolTimer {
 public:
  PoolTimer();
  // The expiry signal.
  base::Channel<bool>& C() { return *expired_; }
  // True when this call stopped the timer before it fired.
  bool Stop();
  // Re-arms the timer to fire `d` from now.
  void Reset(std::chrono::nanoseconds d);

 private:
  friend void ReleaseTimer(std::shared_ptr<PoolTimer> timer, bool consumed);

  std::shared_ptr<base::Channel<bool>> expired_;
  base::Timer timer_;
  bool armed_ = false;  // armed and not stopped since; owner's task only
};

// A timer from the process-wide pool, armed to fire after `d`.
std::shared_ptr<PoolTimer> AcquireTimer(std::chrono::nanoseconds d);
// Stops the timer and returns it to the pool. `consumed` says whether the
// caller received its expiry; an expiry nobody received is drained first so
// no stale one stays behind.
void ReleaseTimer(std::shared_ptr<PoolTimer> timer, bool consumed);

}  // namespace hdcore
