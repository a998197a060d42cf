#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace base {

// A "current value" that tasks load, replace and compare-and-swap
// concurrently; readers get a shared_ptr they keep for as long as they need.
// Each operation holds a one-word spin guard for the length of a pointer copy
// and a reference-count change: no mutex, no system call without contention,
// no allocation. The old value is released after the guard, so a destructor
// never runs under it. (Preferred to std::atomic<std::shared_ptr>, whose
// internal lock the thread sanitizer cannot see.)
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

  void store(std::shared_ptr<T> p) { exchange(std::move(p)); }

  // Returns the value replaced.
  std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
    {
      Guard g(busy_);
      p_.swap(p);
    }
    return p;
  }

  // Sets `desired` when the slot holds `expected`; otherwise loads the
  // current value into `expected`.
  bool compare_exchange(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> previous;
    {
      Guard g(busy_);
      if (p_ != expected) {
        expected = p_;
        return false;
      }
      previous = std::exchange(p_, std::move(desired));
    }
    return true;
  }

 private:
  class Guard {
   public:
    explicit Guard(std::atomic_flag& f) : f_(f) {
      while (f_.test_and_set(std::memory_order_acquire)) {
        while (f_.test(std::memory_order_relaxed)) std::this_thread::yield();
      }
    }
    ~Guard() { f_.clear(std::memory_order_release); }

   private:
    std::atomic_flag& f_;
  };

  mutable std::atomic_flag busy_;  // guards p_
  std::shared_ptr<T> p_;
};

}  // namespace base
