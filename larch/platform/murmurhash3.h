#pragma once

#include <cstdint>

namespace hd {

// MurmurHash3 as published. The 32-bit x86 variant writes 4 bytes to `out`;
// the two 128-bit variants write only the first 64 bits of their result.
void MurmurHash3_x86_32(const void* key, int len, uint32_t seed, void* out);
void MurmurHash3_x86_128(const void* key, int len, uint32_t seed, void* out);
void MurmurHash3_x64_128(const void* key, int len, uint32_t seed, void* out);

}  // namespace hd
