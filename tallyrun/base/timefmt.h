#pragma once

#include <chrono>
#include <string>

namespace base {

// Local time as "2006-01-02T15:04:05" plus `fraction_digits` digits of the
// second (none when 0; at most 9) and the offset from UTC as "+07:00"; with
// `utc_as_z`, a zero offset is written "Z" instead of "+00:00".
std::string FormatLocalISOTime(std::chrono::system_clock::time_point t, int fraction_digits,
                               bool utc_as_z);

}  // namespace base
