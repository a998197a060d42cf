#include "wal/wal_buffer_sizer.h"

#include <algorithm>

namespace larch {

WALBufferSizer::WALBufferSizer(const WALConfig* cfg)
    : cfg_(cfg),
      bucketWidth_(std::max<uint64_t>(1, cfg->MaxBufferSize / 4096)),
      buckets_(cfg->MaxBufferSize / bucketWidth_ + 1),
      idleCheck_(std::chrono::steady_clock::now()) {}

void WALBufferSizer::Clear() { std::fill(buckets_.begin(), buckets_.end(), Bucket{}); }

uint64_t WALBufferSizer::Percentile(double pct) const {
  uint64_t total = 0;
  for (const Bucket& b : buckets_) total += b.count;
  if (total == 0) return 0;
  // Within the bucket that holds the percentile, interpolate between the
  // bucket's lower bound and its average, or its average and its upper bound.
  const double wanted = pct * static_cast<double>(total);
  double below = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    const Bucket& b = buckets_[i];
    if (b.count == 0 || below + b.count < wanted) {
      below += b.count;
      continue;
    }
    const double lo = static_cast<double>(i * bucketWidth_);
    const double hi = i + 1 == buckets_.size() ? static_cast<double>(cfg_->MaxBufferSize)
                                               : static_cast<double>((i + 1) * bucketWidth_);
    const double avg = static_cast<double>(b.sum) / b.count;
    const double frac = (wanted - below) / b.count;
    double v = frac < 0.5 ? lo + (avg - lo) * (frac * 2) : avg + (hi - avg) * ((frac - 0.5) * 2);
    return static_cast<uint64_t>(std::max(0.0, v));
  }
  return cfg_->MaxBufferSize;
}

uint64_t WALBufferSizer::Estimate(uint64_t current, uint64_t sample, bool lowMemory) {
  const size_t i = std::min<uint64_t>(sample / bucketWidth_, buckets_.size() - 1);
  buckets_[i].sum += sample;
  buckets_[i].count += 1;
  ++samples_;
  if (samples_ % cfg_->BufferSizeSamplePeriod != 0) return current;
  const uint64_t p = Percentile(lowMemory ? cfg_->LowMemoryBufferSizePercentileEstimate
                                          : cfg_->BufferSizePercentileEstimate);
  const uint64_t g = cfg_->BufferSizeGranularity;
  const uint64_t size = std::min((p + g - 1) / g * g, cfg_->MaxBufferSize);
  if (samples_ % cfg_->BufferSizeResetPeriod == 0) {
    txnSizeEstimate_.store(sample, std::memory_order_relaxed);
    Clear();
  } else {
    txnSizeEstimate_.store(Percentile(cfg_->BufferSizePercentileEstimate),
                           std::memory_order_relaxed);
  }
  return size;
}

void WALBufferSizer::IdleReset() {
  const auto now = std::chrono::steady_clock::now();
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - idleCheck_).count();
  if (static_cast<uint64_t>(idle) <= cfg_->BufferSizeIdleResetSeconds) return;
  if (samples_ == samplesAtIdleCheck_) Clear();
  samplesAtIdleCheck_ = samples_;
  idleCheck_ = now;
}

}  // namespace larch
