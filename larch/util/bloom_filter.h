#pragma once

#include <cstdint>
#include <memory>

#include "util/slice.h"

namespace larch {

// Serialized filter, little-endian:
//   [0, 8)   numBytes: length of the bit array
//   [8, 16)  numProbes: probes per key
//   [16, 16 + numBytes) bit array; bit i is byte[i >> 3] & (1 << (i & 7))
//
// Probing of a 32-bit hash h: delta = rotl32(h, 15); probe j tests bit
// h mod (numBytes * 8), then h += delta (mod 2^32).

// MurmurHash3_x86_32 of the key with seed 0x1234567.
void BloomKeyHash(Slice key, uint32_t* hash);

struct BloomFilterSizing {
  // REQUIRES: n >= 1 and 0 < p < 1.
  BloomFilterSizing(uint64_t n, double p);

  uint64_t numProbes;
  uint64_t numBytes;
};

// Fills a filter sized for `n` keys at false-positive rate `p`.
class BloomFilterBuilder {
 public:
  BloomFilterBuilder(uint64_t n, double p);
  BloomFilterBuilder(const BloomFilterBuilder&) = delete;
  BloomFilterBuilder& operator=(const BloomFilterBuilder&) = delete;

  void AddHash(uint32_t hash);
  void AddKey(Slice key);
  // The serialized filter; valid while the builder lives.
  Slice Finish();

 private:
  uint64_t numProbes_;
  uint64_t numBytes_;
  std::unique_ptr<char[]> buffer_;
  char* bits_;
};

// Reads a serialized filter into its own copy of the bit array.
class BloomFilter {
 public:
  // REQUIRES: `filter` holds at least 16 + numBytes bytes, and numBytes > 0
  // whenever numProbes > 0.
  explicit BloomFilter(Slice filter);
  BloomFilter(const BloomFilter&) = delete;
  BloomFilter& operator=(const BloomFilter&) = delete;

  bool HashMayMatch(uint32_t hash) const;
  // Starts loading the bytes of the first probes of HashMayMatch(hash):
  // most tables that lack a key answer by then.
  void Prefetch(uint32_t hash) const;
  bool KeyMayMatch(Slice key) const;
  uint64_t Size() const { return numBytes_; }
  // Usable size of the bit array's allocation.
  uint64_t MemoryUsage() const { return memoryUsage_; }

 private:
  struct Free {
    void operator()(char* p) const;
  };

  uint64_t numProbes_;
  uint64_t numBytes_;
  std::unique_ptr<char, Free> bits_;
  uint64_t memoryUsage_;
};

}  // namespace larch
