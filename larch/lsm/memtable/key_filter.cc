#include "lsm/memtable/key_filter.h"

#include <algorithm>

#include "platform/murmurhash3.h"

namespace larch {

namespace {

// The line of a segment of `lines` lines that a key's hash picks.
uint64_t LineOf(uint64_t h, uint64_t lines) { return ((h >> 32) * lines) >> 32; }

}  // namespace

uint64_t MemtableKeyFilter::Hash(const Slice& userKey) {
  uint64_t h[2];
  hd::MurmurHash3_x64_128(userKey.data(), static_cast<int>(userKey.size()), 0x6d656d74, h);
  return h[0];
}

MemtableKeyFilter::MemtableKeyFilter(uint32_t maxSegments)
    : maxSegments(std::min(maxSegments, kMaxSegments)) {}

MemtableKeyFilter::~MemtableKeyFilter() {
  const uint32_t n = numSegments.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < n; ++i) delete[] segments[i].load(std::memory_order_relaxed);
}

uint64_t MemtableKeyFilter::Add(uint64_t h) {
  if (saturated.load(std::memory_order_relaxed)) return 0;
  uint32_t n = numSegments.load(std::memory_order_relaxed);
  uint64_t allocated = 0;
  if (room == 0) {
    if (n == maxSegments) {
      saturated.store(true, std::memory_order_release);
      return 0;
    }
    const uint64_t lines = segmentLines(n);
    segments[n].store(new Line[lines](), std::memory_order_release);
    numSegments.store(++n, std::memory_order_release);
    room = kFirstSegmentKeys << (n - 1);
    allocated = lines * sizeof(Line);
  }
  --room;
  Line& line = segments[n - 1].load(std::memory_order_relaxed)[LineOf(h, segmentLines(n - 1))];
  uint64_t bits = hd::Fmix64(h);
  // The only writer: a plain load and store set the bit without a locked
  // instruction, and a reader sees the word before or after.
  for (int i = 0; i < kProbes; ++i, bits >>= 9) {
    std::atomic<uint64_t>& w = line.words[(bits >> 6) & 7];
    w.store(w.load(std::memory_order_relaxed) | (uint64_t{1} << (bits & 63)),
            std::memory_order_relaxed);
  }
  return allocated;
}

bool MemtableKeyFilter::MayContain(uint64_t h) const {
  if (saturated.load(std::memory_order_acquire)) return true;
  const uint32_t n = numSegments.load(std::memory_order_acquire);
  if (n == 0) return false;
  const uint64_t probes = hd::Fmix64(h);
  // Newest first: the largest segment holds most keys.
  for (uint32_t s = n; s-- > 0;) {
    const Line& line = segments[s].load(std::memory_order_acquire)[LineOf(h, segmentLines(s))];
    uint64_t bits = probes;
    bool all = true;
    for (int i = 0; i < kProbes && all; ++i, bits >>= 9) {
      all = ((line.words[(bits >> 6) & 7].load(std::memory_order_relaxed) >> (bits & 63)) & 1) != 0;
    }
    if (all) return true;
  }
  return false;
}

}  // namespace larch
