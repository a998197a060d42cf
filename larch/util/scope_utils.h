#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <utility>

#include "platform/hdr_histogram.h"

namespace larch {

// Runs its action when it goes out of scope, unless reset.
class defer {
 public:
  explicit defer(std::function<void()> action) : action(std::move(action)) {}
  ~defer() { action(); }
  defer(const defer&) = delete;
  defer& operator=(const defer&) = delete;

  // Disarms the guard.
  void reset() {
    action = [] {};
  }

 private:
  std::function<void()> action;
};

// Records the time from construction to destruction, in whole
// microseconds, into `histogram` (nothing without one), and then writes
// "<label>\t<nanoseconds>\n" to `out` when both are given.
class ScopedTimer {
 public:
  explicit ScopedTimer(hd::HdrHistogram* histogram, const char* label = nullptr,
                       std::ostream* out = nullptr)
      : histogram(histogram), start(std::chrono::steady_clock::now()), label(label), out(out) {}
  ~ScopedTimer() {
    if (histogram == nullptr) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    histogram->addValueAndCount(static_cast<uint64_t>(ns / 1000), 1);
    if (out != nullptr && label != nullptr) *out << label << '\t' << ns << '\n';
  }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  hd::HdrHistogram* histogram;
  std::chrono::steady_clock::time_point start;
  const char* label;
  std::ostream* out;
};

}  // namespace larch
