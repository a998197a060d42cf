#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hd {

// CPUs the system is configured with (sysconf(_SC_NPROCESSORS_CONF)). Throws
// std::system_error "hd::get_cpu_count(): sysconf failed" when the query fails.
uint64_t get_cpu_count();

// The CPU count the environment variable HALDEN_CPU_COUNT asks for, read anew
// at every call; nothing when it is not set. The value is a decimal number
// with optional surrounding white space. Throws std::invalid_argument "stoi"
// when there is no number, std::out_of_range "stoi" when it exceeds the 32-bit
// range, and std::logic_error
// "hd::get_available_cpu_count: Invalid format. HALDEN_CPU_COUNT should be a number"
// when the number is not positive or is followed by other characters.
std::optional<uint64_t> get_cpu_count_override();

// The parse behind get_cpu_count_override, for one value.
uint64_t parse_cpu_count(const std::string& text);

}  // namespace hd

// strerror of the current errno, and of `error`.
std::string hd_strerror();
std::string hd_strerror(int error);
