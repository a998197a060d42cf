#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace hd::cgroup {

enum class PressureType : int { Cpu = 0, Io = 1, Memory = 2 };

// "cpu", "io", "memory"; std::invalid_argument for any other value.
std::string to_string(PressureType type);
std::ostream& operator<<(std::ostream& os, PressureType type);

// One line of a pressure file ("some" or "full").
struct PressureLine {
  float avg10 = 0;
  float avg60 = 0;
  float avg300 = 0;
  // Microseconds.
  int64_t total_stall_time = 0;
};

struct PressureStats {
  PressureLine some;
  PressureLine full;
};

// Averages as text with two decimals, the total as a decimal string.
void to_json(nlohmann::json& j, const PressureLine& line);
void to_json(nlohmann::json& j, const PressureStats& stats);

}  // namespace hd::cgroup
