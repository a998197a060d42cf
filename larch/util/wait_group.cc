#include "util/wait_group.h"

#include <stdexcept>

namespace larch {

WaitGroup::WaitGroup(const std::string& name) : name_(name.empty() ? name : name + ": ") {}

bool WaitGroup::Add(int64_t delta) {
  std::lock_guard<std::mutex> lock(mu_);
  if (delta >= 1 && !active_) return false;
  const int64_t now = counter_.fetch_add(delta, std::memory_order_acq_rel) + delta;
  if (now < 0) {
    throw std::logic_error(name_ + "Wait group counter became -ve. (" + std::to_string(now) +
                           " + " + std::to_string(delta) + ")");
  }
  if (now == 0 || (delta < 0 && waiters_ >= 1)) changed_.notify_all();
  return true;
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return counter_.load(std::memory_order_acquire) == 0; });
}

bool WaitGroup::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout,
                           [this] { return counter_.load(std::memory_order_acquire) == 0; });
}

void WaitGroup::WaitForChange() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!active_ || counter_.load(std::memory_order_acquire) <= 0) return;
  ++waiters_;
  changed_.wait(lock);
  --waiters_;
}

bool WaitGroup::Deactivate() {
  std::lock_guard<std::mutex> lock(mu_);
  const bool was_active = active_;
  active_ = false;
  return was_active;
}

void WaitGroup::Activate() {
  std::lock_guard<std::mutex> lock(mu_);
  active_ = true;
  changed_.notify_one();
}

bool WaitGroup::IsActive() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_;
}

}  // namespace larch
