#pragma once

// Expiry statistics of a key-index table and the test that selects a table
// for the expiry purger. Each key-index table carries a 96-byte record of
// twelve little-endian u64 words: the table's creation time (seconds since
// the epoch), the number of documents counted, and ten buckets of documents
// by how long after the creation time they expire.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "lsm/sstable/sstable_config.h"
#include "util/slice.h"

namespace larch {

struct PurgerStats {
  static constexpr size_t kNumBuckets = 10;
  static constexpr size_t kEncodedSize = 8 * (2 + kNumBuckets);

  uint64_t CreationTime = 0;
  // Documents that never expire or expire after CreationTime.
  uint64_t Count = 0;
  // Bucket 0: expiry less than an hour after CreationTime; bucket k (1..8):
  // 2^(k-1) to 2^k hours; bucket 9: 256 hours or more.
  std::array<uint64_t, kNumBuckets> ExpiryBuckets{};

  // False for a blob of another size.
  static bool Decode(const Slice& blob, PurgerStats& out);
  std::string Encode() const;

  // Documents estimated to have expired at `nowNanos`: the buckets whose
  // lower bound the elapsed whole hours have reached.
  uint64_t GetExpiringCount(int64_t nowNanos) const;
  // GetExpiringCount / Count.
  double GetExpiringRatio(int64_t nowNanos) const;
  // "CreationTime:<local %D %T> ExpiringCount(<n>,<percent>):<hours>,<count> ..."
  std::string ToString(int64_t nowNanos) const;

  class Builder;
};

// Builds the record of one table as its items are written.
class PurgerStats::Builder : public SSTableUserStatsBuilder {
 public:
  using ExpiryFromMeta = std::function<uint64_t(const Slice& meta)>;

  Builder(ExpiryFromMeta expiryFromMeta, int64_t creationTimeNanos);
  // Counts a value record with metadata; others are passed over.
  void Add(const Slice& key, const Slice& value) override;
  // The record, or an empty blob when every bucket is 0.
  Slice Finish() override;

  // The bucket of an expiry `distance` seconds after the creation time.
  static int BucketOf(uint64_t distance);
  const PurgerStats& Stats() const { return stats_; }

 private:
  ExpiryFromMeta expiryFromMeta_;
  PurgerStats stats_;
  std::string blob_;
};

// Selects key-index tables whose estimated share of expired documents is
// above the threshold. `clock` may be empty: the system clock is read.
class ExpiryPurgePredicate {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  ExpiryPurgePredicate(double threshold, Clock clock)
      : threshold_(threshold), clock_(std::move(clock)) {}
  // False for a table without statistics.
  bool operator()(const Slice& blob) const;

 private:
  double threshold_;
  Clock clock_;
};

}  // namespace larch
