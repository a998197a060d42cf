#pragma once

#include <atomic>
#include <cstdint>

namespace hd {

// Subtractions that would go below zero leave zero.
struct ClampAtZeroUnderflowPolicy {};

// An atomic counter that never goes negative under its policy.
template <typename T, typename Policy>
class AtomicNonNegativeCounter {
 public:
  explicit AtomicNonNegativeCounter(T initial = 0) : value_(initial) {}

  T load(std::memory_order order = std::memory_order_relaxed) const { return value_.load(order); }
  operator T() const { return load(); }

  void add(T delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  void sub(T delta) {
    T current = value_.load(std::memory_order_relaxed);
    T next;
    do {
      next = current > delta ? current - delta : 0;
    } while (!value_.compare_exchange_weak(current, next, std::memory_order_relaxed));
  }
  AtomicNonNegativeCounter& operator+=(T delta) {
    add(delta);
    return *this;
  }
  AtomicNonNegativeCounter& operator-=(T delta) {
    sub(delta);
    return *this;
  }

 private:
  std::atomic<T> value_;
};

}  // namespace hd
