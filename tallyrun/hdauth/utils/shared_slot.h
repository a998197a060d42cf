#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace hdauth::utils {

// A shared pointer that tasks load, store and compare-and-swap concurrently.
// Each operation holds a one-word spin guard for the length of a pointer copy
// and a reference-count change: no mutex, no system call without contention,
// no allocation. (std::atomic<std::shared_ptr> of our standard library does
// the same internally but is opaque to the thread sanitizer.)
template <typename T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> p) : p_(std::move(p)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    Guard g(busy_);
    return p_;
  }

  // The old value is released after the guard.
  void store(std::shared_ptr<T> p) {
    Guard g(busy_);
    p_.swap(p);
  }

  // Sets `desired` when the slot holds `expected`; otherwise loads the
  // current value into `expected`.
  bool compare_exchange(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    Guard g(busy_);
    if (p_ == expected) {
      p_.swap(desired);
      return true;
    }
    expected = p_;
    return false;
  }

 private:
  class Guard {
   public:
    explicit Guard(std::atomic_flag& f) : f_(f) {
      while (f_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~Guard() { f_.clear(std::memory_order_release); }

   private:
    std::atomic_flag& f_;
  };

  mutable std::atomic_flag busy_;  // guards p_
  std::shared_ptr<T> p_;
};

}  // namespace hdauth::utils
