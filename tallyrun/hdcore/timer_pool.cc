#include "hdcore/timer_pool.h"

#include <mutex>
#include <vector>

namespace hdcore {
namespace {

constexpr size_t kMaxPooledTimers = 256;

struct Pool {
  std::mutex mu;  // guards timers
  std::vector<std::shared_ptr<PoolTimer>> timers;
};

Pool& TimerPool() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

PoolTimer::PoolTimer() : expired_(std::make_shared<base::Channel<bool>>(1)) {}

bool PoolTimer::Stop() {
  const bool stopped = timer_.Stop();
  if (stopped) armed_ = false;
  return stopped;
}

void PoolTimer::Reset(std::chrono::nanoseconds d) {
  armed_ = true;
  if (timer_) {
    timer_.Reset(d);
    return;
  }
  std::weak_ptr<base::Channel<bool>> ch = expired_;
  timer_ = base::Timer::AfterFunc(d, [ch] {
    if (auto c = ch.lock()) c->TrySend(true);
  });
}

std::shared_ptr<PoolTimer> AcquireTimer(std::chrono::nanoseconds d) {
  std::shared_ptr<PoolTimer> timer;
  {
    Pool& pool = TimerPool();
    std::lock_guard<std::mutex> lock(pool.mu);
    if (!pool.timers.empty()) {
      timer = std::move(pool.timers.back());
      pool.timers.pop_back();
    }
  }
  if (!timer) timer = std::make_shared<PoolTimer>();
  timer->Reset(d);
  return timer;
}

void ReleaseTimer(std::shared_ptr<PoolTimer> timer, bool consumed) {
  const bool was_armed = timer->armed_;
  if (!timer->Stop() && was_armed && !consumed) {
    // The timer fired (or is firing): its single send is on its way.
    timer->C().RecvFor(std::chrono::seconds(5));
  }
  timer->armed_ = false;
  Pool& pool = TimerPool();
  std::lock_guard<std::mutex> lock(pool.mu);
  if (pool.timers.size() < kMaxPooledTimers) pool.timers.push_back(std::move(timer));
}

}  // namespace hdcore
