#include "toolkit/bytes.h"

#include <fmt/format.h>

namespace toolkit {

std::string Bytes(uint64_t n) {
  if (n < 1024) return fmt::format("{}B", n);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int unit = 0;
  uint64_t scale = 1024;
  while (unit < 5 && n / scale >= 1024) {
    scale *= 1024;
    ++unit;
  }
  return fmt::format("{:.2f}{}", static_cast<double>(n) / static_cast<double>(scale), kUnits[unit]);
}

}  // namespace toolkit
