#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"

// Small encodings of the KV wire format.
namespace hdcore::memd {

struct ULEB128Value {
  uint32_t value = 0;
  size_t bytes = 0;  // how many input bytes the number took
};

// A 32-bit unsigned LEB128 number at the start of `data`.
base::Result<ULEB128Value> DecodeULEB128_32(std::string_view data);
// Writes `v` as LEB128 into `out` (room for 5 bytes); returns the length.
size_t EncodeULEB128_32(uint32_t v, uint8_t* out);

// The server's 16-bit duration encoding (microseconds, compressed by the
// power 1.74).
uint16_t EncodeSrvDura16(std::chrono::nanoseconds d);
std::chrono::nanoseconds DecodeSrvDura16(uint16_t encoded);

inline uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t LoadBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint64_t LoadBE64(const uint8_t* p) { return uint64_t{LoadBE32(p)} << 32 | LoadBE32(p + 4); }
inline void StoreBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreBE32(uint8_t* p, uint32_t v) {
  StoreBE16(p, static_cast<uint16_t>(v >> 16));
  StoreBE16(p + 2, static_cast<uint16_t>(v));
}
inline void StoreBE64(uint8_t* p, uint64_t v) {
  StoreBE32(p, static_cast<uint32_t>(v >> 32));
  StoreBE32(p + 4, static_cast<uint32_t>(v));
}

}  // namespace hdcore::memd
