#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "wal/wal_config.h"

namespace larch {

// Picks the write buffer's target size from the aligned bytes written per
// transaction: a high percentile (a low one under memory pressure), in steps
// of BufferSizeGranularity and at most MaxBufferSize.
class WALBufferSizer {
 public:
  explicit WALBufferSizer(const WALConfig* cfg);

  // Adds one transaction's bytes; returns the new target (or `current`).
  uint64_t Estimate(uint64_t current, uint64_t sample, bool lowMemory);
  // Clears the histogram when no sample arrived for BufferSizeIdleResetSeconds.
  void IdleReset();
  uint64_t TxnSizeEstimate() const { return txnSizeEstimate_.load(std::memory_order_relaxed); }
  // Bytes of bucket storage.
  uint64_t MemUsed() const { return buckets_.capacity() * sizeof(Bucket); }
  // Percentile estimate of the samples held, 0 without any.
  uint64_t Percentile(double pct) const;
  void Clear();

 private:
  struct Bucket {
    uint64_t sum = 0;
    uint64_t count = 0;
  };

  const WALConfig* cfg_;
  uint64_t samples_ = 0;
  uint64_t samplesAtIdleCheck_ = 0;
  std::atomic<uint64_t> txnSizeEstimate_{0};
  uint64_t bucketWidth_;
  // [0, width), [width, 2 width), ...; values at or above the maximum go to
  // the last bucket.
  std::vector<Bucket> buckets_;
  std::chrono::steady_clock::time_point idleCheck_;
};

}  // namespace larch
