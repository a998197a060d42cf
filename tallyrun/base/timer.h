#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace base {

// A one-shot timer whose function runs on the process's timer thread. The
// function should be short: it typically cancels a context or posts to a
// channel.
class Timer {
 public:
  using Duration = std::chrono::nanoseconds;

  Timer() = default;
  // Arms a timer that calls `fn` once, `d` from now (at once for d <= 0).
  static Timer AfterFunc(Duration d, std::function<void()> fn);

  // Disarms the timer. True when this call kept the function from running;
  // false when it already ran, is running or was stopped. Does not wait for a
  // running function.
  bool Stop();
  // Re-arms the timer to fire `d` from now; true when it was still armed.
  bool Reset(Duration d);

  explicit operator bool() const { return entry_ != nullptr; }

  struct Entry;

 private:
  explicit Timer(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<Entry> entry_;
};

}  // namespace base
