#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace hd::uuid {

// 16 bytes, byte 0 first.
struct uuid {
  std::array<uint8_t, 16> bytes{};

  friend bool operator==(const uuid&, const uuid&) = default;
};

// A random version-4 UUID.
uuid random();

// 36 characters: lower-case hex in groups 8-4-4-4-12 joined by "-".
std::string to_string(const uuid& id);

// Parses exactly the 36-character form, hex digits in either case. Throws
// std::invalid_argument "hd::uuid::from_string: Failed to convert string".
uuid from_string(std::string_view text);

}  // namespace hd::uuid
