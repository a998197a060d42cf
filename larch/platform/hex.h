#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hd {

// Fixed-width lower-case "0x" forms, zero-padded to the type's width.
std::string to_hex(uint8_t v);
std::string to_hex(uint16_t v);
std::string to_hex(uint32_t v);
std::string to_hex(uint64_t v);

// Each byte as "0x" and two digits, separated by one blank ("0x01 0xab").
std::string to_hex(const uint8_t* data, size_t len);
// Each byte as two digits, no prefix or separator ("01ab").
std::string hex_encode(const uint8_t* data, size_t len);

// Parses up to 16 hex digits, after an optional "0x". Throws
// std::overflow_error for more digits, std::invalid_argument for a non-digit.
uint64_t from_hex(std::string_view text);

}  // namespace hd
