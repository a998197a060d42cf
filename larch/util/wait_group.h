#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace larch {

// Counts work in flight for one owner so that the owner can stop accepting
// new work (Deactivate) and wait until what runs has drained (Wait). The task
// queues add one per queued task and subtract one when it has run or been
// cancelled.
class WaitGroup {
 public:
  explicit WaitGroup(const std::string& name = "");

  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds `delta`; false, changing nothing, for a positive delta while the
  // group is inactive. Throws std::logic_error when the counter would become
  // negative (the counter keeps the negative value).
  bool Add(int64_t delta);
  // Blocks until the counter is 0, active or not.
  void Wait();
  // Wait for at most `timeout`; true when the counter reached 0.
  bool WaitFor(std::chrono::milliseconds timeout);
  // While active with work in flight, waits for one wake-up; otherwise
  // returns at once.
  void WaitForChange();
  // Makes the group inactive; true when this call did it.
  bool Deactivate();
  void Activate();
  bool IsActive() const;

  // May be read at any time without the mutex.
  int64_t Count() const { return counter_.load(std::memory_order_acquire); }

 private:
  std::atomic<int64_t> counter_{0};
  mutable std::mutex mu_;  // guards active_, waiters_ and the decisions of Add
  bool active_ = true;
  std::condition_variable changed_;
  int64_t waiters_ = 0;  // threads inside WaitForChange
  const std::string name_;
};

}  // namespace larch
