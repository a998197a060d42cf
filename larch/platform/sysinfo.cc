#include "platform/sysinfo.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace hd {

uint64_t get_cpu_count() {
  const long n = sysconf(_SC_NPROCESSORS_CONF);
  if (n == -1) {
    throw std::system_error(errno, std::system_category(), "hd::get_cpu_count(): sysconf failed");
  }
  return static_cast<uint64_t>(n);
}

uint64_t parse_cpu_count(const std::string& text) {
  size_t used = 0;
  const int n = std::stoi(text, &used);  // throws invalid_argument / out_of_range "stoi"
  bool rest_blank = true;
  for (size_t i = used; i < text.size(); ++i) {
    if (!std::isspace(static_cast<unsigned char>(text[i]))) rest_blank = false;
  }
  if (n <= 0 || !rest_blank) {
    throw std::logic_error(
        "hd::get_available_cpu_count: Invalid format. HALDEN_CPU_COUNT should be a number");
  }
  return static_cast<uint64_t>(n);
}

std::optional<uint64_t> get_cpu_count_override() {
  const char* value = std::getenv("HALDEN_CPU_COUNT");
  if (value == nullptr) return std::nullopt;
  return parse_cpu_count(value);
}

}  // namespace hd

std::string hd_strerror() { return hd_strerror(errno); }

std::string hd_strerror(int error) {
  char buf[256];
  // GNU strerror_r: the result may or may not point into buf.
  return strerror_r(error, buf, sizeof(buf));
}
