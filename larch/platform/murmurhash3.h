#pragma once

#include <cstdint>

namespace hd {

// MurmurHash3 as published. The 32-bit x86 variant writes 4 bytes to `out`;
// the two 128-bit variants write only the first 64 bits of their result.
void MurmurHash3_x86_32(const void* key, int len, uint32_t seed, void* out);
void MurmurHash3_x86_128(const void* key, int len, uint32_t seed, void* out);
void MurmurHash3_x64_128(const void* key, int len, uint32_t seed, void* out);

// The 64-bit finalizer of MurmurHash3: every input bit affects every output
// bit.
inline uint64_t Fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

}  // namespace hd
