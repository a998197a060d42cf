#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/deadline.h"

namespace base {

using Clock = std::chrono::steady_clock;
using Key = std::pair<Clock::time_point, uint64_t>;

struct Timer::Entry {
  std::function<void()> fn;
  bool armed = false;  // guarded by the service mutex
  Key key;             // valid while armed
};

namespace {

// One thread serves every timer of the process. It is never destroyed, so
// that timers armed or stopped during static destruction stay safe.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* service = new TimerService();
    return *service;
  }

  void Arm(const std::shared_ptr<Timer::Entry>& e, Timer::Duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    ArmLocked(e, d);
    cv_.notify_one();
  }

  bool Disarm(const std::shared_ptr<Timer::Entry>& e) {
    std::lock_guard<std::mutex> lock(mu_);
    return DisarmLocked(e);
  }

  bool Rearm(const std::shared_ptr<Timer::Entry>& e, Timer::Duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    const bool was_armed = DisarmLocked(e);
    ArmLocked(e, d);
    cv_.notify_one();
    return was_armed;
  }

 private:
  TimerService() {
    std::thread([this] { Run(); }).detach();
  }

  void ArmLocked(const std::shared_ptr<Timer::Entry>& e, Timer::Duration d) {
    e->key = Key(DeadlineAfter<Clock>(Clock::now(), d), next_seq_++);
    e->armed = true;
    queue_.emplace(e->key, e);
  }

  bool DisarmLocked(const std::shared_ptr<Timer::Entry>& e) {
    if (!e->armed) return false;
    queue_.erase(e->key);
    e->armed = false;
    return true;
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may be disarmed and freed while this thread waits.
      const Clock::time_point deadline = first->first.first;
      if (deadline > Clock::now()) {
        cv_.wait_until(lock, deadline);
        continue;
      }
      std::shared_ptr<Timer::Entry> e = std::move(first->second);
      queue_.erase(first);
      e->armed = false;
      std::function<void()> fn = e->fn;
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;  // guards queue_, next_seq_ and every entry's armed/key
  std::condition_variable cv_;
  std::map<Key, std::shared_ptr<Timer::Entry>> queue_;
  uint64_t next_seq_ = 0;
};

}  // namespace

Timer Timer::AfterFunc(Duration d, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(fn);
  TimerService::Get().Arm(e, d);
  return Timer(std::move(e));
}

bool Timer::Stop() { return entry_ && TimerService::Get().Disarm(entry_); }

bool Timer::Reset(Duration d) { return entry_ && TimerService::Get().Rearm(entry_, d); }

}  // namespace base
