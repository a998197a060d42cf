#include "platform/pressure.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>

namespace hd::cgroup {

std::string to_string(PressureType type) {
  switch (type) {
    case PressureType::Cpu:
      return "cpu";
    case PressureType::Io:
      return "io";
    case PressureType::Memory:
      return "memory";
  }
  throw std::invalid_argument("to_string() Invalid PressureType: " +
                              std::to_string(static_cast<int>(type)));
}

std::ostream& operator<<(std::ostream& os, PressureType type) { return os << to_string(type); }

void to_json(nlohmann::json& j, const PressureLine& line) {
  j = nlohmann::json{{"avg10", fmt::format("{:.{}f}", line.avg10, 2)},
                     {"avg60", fmt::format("{:.{}f}", line.avg60, 2)},
                     {"avg300", fmt::format("{:.{}f}", line.avg300, 2)},
                     {"total_stall_time_usec", std::to_string(line.total_stall_time)}};
}

void to_json(nlohmann::json& j, const PressureStats& stats) {
  j = nlohmann::json{{"some", stats.some}, {"full", stats.full}};
}

}  // namespace hd::cgroup
