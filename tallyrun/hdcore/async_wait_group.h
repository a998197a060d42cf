#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace hdcore {

// Counts operations in flight; Wait's callback runs when the count returns
// to zero, on the task that brings it there (or at once when it is zero).
class AsyncWaitGroup {
 public:
  void Add(int64_t delta);
  void Done() { Add(-1); }
  void Wait(std::function<void()> callback);
  bool IsEmpty();

 private:
  std::mutex lock_;    // guards count_ and waiters_
  int64_t count_ = 0;  // may go below zero
  std::vector<std::function<void()>> waiters_;
};

}  // namespace hdcore
