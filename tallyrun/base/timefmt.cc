#include "base/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace base {

std::string FormatLocalISOTime(std::chrono::system_clock::time_point t, int fraction_digits,
                               bool utc_as_z) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const auto since_epoch = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto nanos = duration_cast<nanoseconds>(since_epoch - secs).count();
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= seconds(1);
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction_digits > 0) {
    if (fraction_digits > 9) fraction_digits = 9;
    std::string digits = fmt::format("{:09d}", nanos);
    out += '.';
    out.append(digits, 0, static_cast<size_t>(fraction_digits));
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0 && utc_as_z) {
    out += 'Z';
  } else {
    const long abs = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
  }
  return out;
}

}  // namespace base
