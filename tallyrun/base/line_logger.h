#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/io.h"

namespace base {

// Writes whole lines to a Writer, each prefixed as its flags say and ended
// with a line end when the text lacks one. Lines of concurrent callers never
// interleave: each goes out in one Write under the logger's lock.
class LineLogger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Prefix parts, in local time.
  static constexpr int kDate = 1;  // "2009/01/23 "
  static constexpr int kTime = 2;  // "01:23:23 "
  static constexpr int kStandard = kDate | kTime;

  // `clock` defaults to the system clock.
  LineLogger(std::shared_ptr<Writer> out, int flags, Clock clock = nullptr);

  int flags() const { return flags_; }
  // A logger like this one that writes to `out`.
  std::unique_ptr<LineLogger> WithOutput(std::shared_ptr<Writer> out) const;

  Error Output(std::string_view text);

  // The prefix of a line written at `t`.
  static std::string Prefix(int flags, std::chrono::system_clock::time_point t);

 private:
  const std::shared_ptr<Writer> out_;
  const int flags_;
  const Clock clock_;
  std::mutex mu_;  // serialises whole lines on out_
};

// The process's standard logger: standard error, date and time.
LineLogger& StdLogger();

}  // namespace base
