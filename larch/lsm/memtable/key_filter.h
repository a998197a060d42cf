#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "util/slice.h"

namespace larch {

// Which user keys a memtable may hold, so that a point read of a key it
// does not hold (most update-status lookups of new keys) skips its skip
// list. Blocked Bloom filters: a key sets kProbes bits of one 64-byte line,
// about ten bits per key. The memtable's size is not known in advance: the
// first segment is sized for kFirstSegmentKeys keys (5 KiB, small for an
// engine of many stores with small memtables) and each next one, started
// when the last is full, for twice as many, so that a lookup checks few
// segments and their false positives stay few. Past the last segment every
// key may be present.
//
// One writer (the memtable's Add); readers run beside it without locks.
// A key's bits are set before its record is inserted, and readers find
// records only through a published snapshot, so a reader never misses a
// key it could see.
class MemtableKeyFilter {
 public:
  static constexpr uint64_t kFirstSegmentKeys = 1 << 12;
  static constexpr uint32_t kMaxSegments = 24;
  static constexpr int kProbes = 6;

  explicit MemtableKeyFilter(uint32_t maxSegments = kMaxSegments);
  ~MemtableKeyFilter();
  MemtableKeyFilter(const MemtableKeyFilter&) = delete;
  MemtableKeyFilter& operator=(const MemtableKeyFilter&) = delete;

  // The hash Add and MayContain take: a read that asks several memtables
  // computes it once.
  static uint64_t Hash(const Slice& userKey);

  // Returns the bytes it allocated for the key (0 or one new segment).
  // REQUIRES: no other Add runs at the same time.
  uint64_t Add(uint64_t keyHash);
  bool MayContain(uint64_t keyHash) const;
  // Segment i holds 2^i times the first: n segments hold 2^n - 1 of them.
  uint64_t MemoryUsed() const {
    return ((uint64_t{1} << numSegments.load(std::memory_order_relaxed)) - 1) * segmentLines(0) *
           sizeof(Line);
  }

 private:
  struct alignas(64) Line {
    std::atomic<uint64_t> words[8];
  };
  // Ten bits per key, 512 bits per line.
  static uint64_t segmentLines(uint32_t i) { return (kFirstSegmentKeys * 10 / 512) << i; }

  const uint32_t maxSegments;
  std::array<std::atomic<Line*>, kMaxSegments> segments{};
  std::atomic<uint32_t> numSegments{0};
  std::atomic<bool> saturated{false};
  // Keys the last segment still takes; the writer's alone.
  uint64_t room = 0;
};

}  // namespace larch
