#include "hdcore/async_wait_group.h"

namespace hdcore {

void AsyncWaitGroup::Add(int64_t delta) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard<std::mutex> guard(lock_);
    count_ += delta;
    if (count_ == 0) ready.swap(waiters_);
  }
  for (auto& fn : ready) fn();
}

void AsyncWaitGroup::Wait(std::function<void()> callback) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (count_ != 0) {
      waiters_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

bool AsyncWaitGroup::IsEmpty() {
  std::lock_guard<std::mutex> guard(lock_);
  return count_ == 0;
}

}  // namespace hdcore
