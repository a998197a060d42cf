#include "platform/crc32c.h"

#include <cpuid.h>
#include <nmmintrin.h>

#include <cstring>

// Both methods feed the data in three interleaved stripes, each into its own
// register, and recombine the registers with a "shift by L zero bytes" table:
// 8 KiB stripes for long buffers, 256-byte stripes for medium ones, and one
// plain stripe for buffers under 768 bytes. This hides the latency of the
// CRC32 instruction (and of the table look-ups) behind three independent
// dependency chains.

namespace hd {
namespace {

constexpr uint32_t kPoly = 0x82F63B78;  // reflected Castagnoli polynomial
constexpr uint64_t kLongStripe = 8192;
constexpr uint64_t kShortStripe = 256;
constexpr uint64_t kLongPass = 3 * kLongStripe;    // 24576
constexpr uint64_t kShortPass = 3 * kShortStripe;  // 768

struct Tables {
  uint32_t byte[8][256];
  uint32_t long_shift[4][256];
  uint32_t short_shift[4][256];

  Tables() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t r = n;
      for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1) ? kPoly : 0);
      byte[0][n] = r;
    }
    for (int k = 1; k < 8; ++k) {
      for (uint32_t n = 0; n < 256; ++n) {
        byte[k][n] = (byte[k - 1][n] >> 8) ^ byte[0][byte[k - 1][n] & 0xFF];
      }
    }
    BuildShift(kLongStripe, long_shift);
    BuildShift(kShortStripe, short_shift);
  }

  static uint32_t Apply(const uint32_t* mat, uint32_t v) {
    uint32_t sum = 0;
    for (int i = 0; v != 0; ++i, v >>= 1) {
      if (v & 1) sum ^= mat[i];
    }
    return sum;
  }

  static void Square(uint32_t* square, const uint32_t* mat) {
    for (int n = 0; n < 32; ++n) square[n] = Apply(mat, mat[n]);
  }

  // Table of the linear map "feed `len` zero bytes" (len a power of two).
  static void BuildShift(uint64_t len, uint32_t (*shift)[256]) {
    uint32_t odd[32];
    uint32_t even[32];
    odd[0] = kPoly;  // one zero bit
    for (int n = 1; n < 32; ++n) odd[n] = 1u << (n - 1);
    Square(even, odd);  // two zero bits
    Square(odd, even);  // four zero bits
    const uint32_t* last = odd;
    for (;;) {
      Square(even, odd);  // first pass: one zero byte
      last = even;
      len >>= 1;
      if (len == 0) break;
      Square(odd, even);
      last = odd;
      len >>= 1;
      if (len == 0) break;
    }
    for (int k = 0; k < 4; ++k) {
      for (uint32_t n = 0; n < 256; ++n) shift[k][n] = Apply(last, n << (8 * k));
    }
  }
};

const Tables kTables;

inline uint32_t Shift(const uint32_t (*s)[256], uint32_t r) {
  return s[0][r & 0xFF] ^ s[1][(r >> 8) & 0xFF] ^ s[2][(r >> 16) & 0xFF] ^ s[3][r >> 24];
}

inline uint64_t LoadWord(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof(w));  // little-endian host
  return w;
}

struct TableFeeder {
  static uint32_t Byte(uint32_t r, uint8_t b) { return (r >> 8) ^ kTables.byte[0][(r ^ b) & 0xFF]; }
  static uint32_t Word(uint32_t r, uint64_t w) {
    const uint64_t v = r ^ w;
    const auto& t = kTables.byte;
    return t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^
           t[4][(v >> 24) & 0xFF] ^ t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^
           t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
  }
};

struct Sse42Feeder {
  __attribute__((target("sse4.2"))) static uint32_t Byte(uint32_t r, uint8_t b) {
    return _mm_crc32_u8(r, b);
  }
  __attribute__((target("sse4.2"))) static uint32_t Word(uint32_t r, uint64_t w) {
    return static_cast<uint32_t>(_mm_crc32_u64(r, w));
  }
};

template <typename F>
__attribute__((always_inline)) inline void Pass(uint32_t& r, const uint8_t*& p, uint64_t& n,
                                                uint64_t stripe, const uint32_t (*shift)[256]) {
  uint32_t r0 = r, r1 = 0, r2 = 0;
  const uint8_t* p1 = p + stripe;
  const uint8_t* p2 = p + 2 * stripe;
  for (uint64_t i = 0; i < stripe; i += 8) {
    r0 = F::Word(r0, LoadWord(p + i));
    r1 = F::Word(r1, LoadWord(p1 + i));
    r2 = F::Word(r2, LoadWord(p2 + i));
  }
  r = Shift(shift, r0) ^ r1;
  r = Shift(shift, r) ^ r2;
  p += 3 * stripe;
  n -= 3 * stripe;
}

template <typename F>
__attribute__((always_inline)) inline void Align(uint32_t& r, const uint8_t*& p, uint64_t& n) {
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    r = F::Byte(r, *p++);
    --n;
  }
}

template <typename F>
__attribute__((always_inline)) inline uint32_t Compute(const void* buf, uint64_t len,
                                                       uint32_t crc) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  uint64_t n = len;
  uint32_t r = ~crc;
  if (n >= kLongPass) {
    Align<F>(r, p, n);
    while (n >= kLongPass) Pass<F>(r, p, n, kLongStripe, kTables.long_shift);
    while (n >= kShortPass) Pass<F>(r, p, n, kShortStripe, kTables.short_shift);
  } else if (n >= kShortPass) {
    Align<F>(r, p, n);
    while (n >= kShortPass) Pass<F>(r, p, n, kShortStripe, kTables.short_shift);
  } else {
    Align<F>(r, p, n);
  }
  for (; n >= 8; n -= 8, p += 8) r = F::Word(r, LoadWord(p));
  for (; n > 0; --n) r = F::Byte(r, *p++);
  return ~r;
}

bool CpuHasSse42() {
  unsigned eax, ebx, ecx, edx;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0 || eax == 0) return false;
  __cpuid(1, eax, ebx, ecx, edx);
  return (ecx & (1u << 20)) != 0;
}

using Method = uint32_t (*)(const void*, uint64_t, uint32_t);
const Method kChosen = CpuHasSse42() ? crc32c_sse42 : crc32c_table_driven;

}  // namespace

uint32_t crc32c_table_driven(const void* buf, uint64_t len, uint32_t crc) {
  return Compute<TableFeeder>(buf, len, crc);
}

__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(const void* buf, uint64_t len,
                                                        uint32_t crc) {
  return Compute<Sse42Feeder>(buf, len, crc);
}

uint32_t crc32c(const void* buf, uint64_t len, uint32_t crc) { return kChosen(buf, len, crc); }

bool crc32c_uses_sse42() { return kChosen == crc32c_sse42; }

}  // namespace hd
