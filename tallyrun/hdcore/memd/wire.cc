#include "hdcore/memd/wire.h"

#include <cmath>

namespace hdcore::memd {

base::Result<ULEB128Value> DecodeULEB128_32(std::string_view data) {
  if (data.empty()) return base::New("no data provided");
  uint64_t value = 0;
  for (size_t i = 0;; ++i) {
    if (i >= data.size()) return base::New("encoded number is longer than provided data");
    if (i >= 5) return base::New("encoded data is longer than 32 bits");
    const auto b = static_cast<uint8_t>(data[i]);
    value |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      if (value > 0xffffffffu) return base::New("encoded data is longer than 32 bits");
      return ULEB128Value{static_cast<uint32_t>(value), i + 1};
    }
  }
}

size_t EncodeULEB128_32(uint32_t v, uint8_t* out) {
  size_t n = 0;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out[n++] = b;
  } while (v != 0);
  return n;
}

uint16_t EncodeSrvDura16(std::chrono::nanoseconds d) {
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (micros <= 0) return 0;
  const double encoded = std::pow(static_cast<double>(micros) * 2.0, 1.0 / 1.74);
  if (encoded > 65535.0) return 65535;
  return static_cast<uint16_t>(encoded);
}

std::chrono::nanoseconds DecodeSrvDura16(uint16_t encoded) {
  const double micros = std::round(std::pow(static_cast<double>(encoded), 1.74) * 0.5);
  return std::chrono::microseconds(static_cast<int64_t>(micros));
}

}  // namespace hdcore::memd
