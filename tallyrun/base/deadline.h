#pragma once

#include <chrono>

namespace base {

// `from + timeout`, saturated: a deadline past what the clock can hold (a
// timeout of nanoseconds::max(), say) is time_point::max(), which means no
// deadline. Plain addition would overflow and put the deadline in the past.
template <typename Clock = std::chrono::steady_clock>
typename Clock::time_point DeadlineAfter(typename Clock::time_point from,
                                         std::chrono::nanoseconds timeout) {
  using TimePoint = typename Clock::time_point;
  const auto d = std::chrono::duration_cast<typename TimePoint::duration>(timeout);
  if (d > d.zero() && d > TimePoint::max() - from) return TimePoint::max();
  return from + d;
}

// A deadline `timeout` from now on the steady clock, as above.
inline std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  return DeadlineAfter<std::chrono::steady_clock>(std::chrono::steady_clock::now(), timeout);
}

}  // namespace base
