#include "platform/hex.h"

#include <stdexcept>

namespace hd {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

std::string FixedHex(uint64_t v, int width) {
  std::string out(2 + width, '0');
  out[1] = 'x';
  for (int i = width - 1; i >= 0; --i, v >>= 4) out[2 + i] = kDigits[v & 0xF];
  return out;
}

uint8_t from_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument("hd::from_hex_digit: character was not in hexadecimal range");
}

}  // namespace

std::string to_hex(uint8_t v) { return FixedHex(v, 2); }
std::string to_hex(uint16_t v) { return FixedHex(v, 4); }
std::string to_hex(uint32_t v) { return FixedHex(v, 8); }
std::string to_hex(uint64_t v) { return FixedHex(v, 16); }

std::string to_hex(const uint8_t* data, size_t len) {
  std::string out;
  if (len == 0) return out;
  out.reserve(len * 5 - 1);
  for (size_t i = 0; i < len; ++i) {
    if (i > 0) out.push_back(' ');
    out.push_back('0');
    out.push_back('x');
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

std::string hex_encode(const uint8_t* data, size_t len) {
  std::string out(len * 2, '0');
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

uint64_t from_hex(std::string_view text) {
  if (text.empty()) return 0;
  if (text.size() > 1 && text[0] == '0' && text[1] == 'x') text.remove_prefix(2);
  if (text.size() > 16) {
    throw std::overflow_error("hd::from_hex: input string too long: " +
                              std::to_string(text.size()));
  }
  uint64_t v = 0;
  for (char c : text) v = (v << 4) | from_hex_digit(c);
  return v;
}

}  // namespace hd
