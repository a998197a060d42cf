#include "kvstore/purger_stats.h"

#include <ctime>

#include <fmt/format.h>

#include "kvstore/format.h"
#include "lsm/sstable/block_format.h"

namespace larch {
namespace {

constexpr uint64_t kHour = 3600;

int64_t ToNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool PurgerStats::Decode(const Slice& blob, PurgerStats& out) {
  if (blob.size() != kEncodedSize) return false;
  const char* p = blob.data();
  out.CreationTime = GetFixed64(p);
  out.Count = GetFixed64(p + 8);
  for (size_t k = 0; k < kNumBuckets; ++k) out.ExpiryBuckets[k] = GetFixed64(p + 16 + 8 * k);
  return true;
}

std::string PurgerStats::Encode() const {
  std::string out(kEncodedSize, '\0');
  PutFixed64(out.data(), CreationTime);
  PutFixed64(out.data() + 8, Count);
  for (size_t k = 0; k < kNumBuckets; ++k) PutFixed64(out.data() + 16 + 8 * k, ExpiryBuckets[k]);
  return out;
}

uint64_t PurgerStats::GetExpiringCount(int64_t nowNanos) const {
  const int64_t s = nowNanos / 1000000000;
  if (s < static_cast<int64_t>(CreationTime)) return 0;
  const uint64_t h = (static_cast<uint64_t>(s) - CreationTime) / kHour;
  uint64_t n = 0;
  for (size_t k = 0; k < kNumBuckets - 1; ++k) {
    n += ExpiryBuckets[k];
    if ((uint64_t{1} << k) > h) return n;
  }
  // Bucket 8 was added, so h >= 256.
  return n + ExpiryBuckets[kNumBuckets - 1];
}

double PurgerStats::GetExpiringRatio(int64_t nowNanos) const {
  return static_cast<double>(GetExpiringCount(nowNanos)) / static_cast<double>(Count);
}

std::string PurgerStats::ToString(int64_t nowNanos) const {
  const std::time_t created = static_cast<std::time_t>(CreationTime);
  std::tm local{};
  localtime_r(&created, &local);
  char when[32];
  std::strftime(when, sizeof(when), "%D %T", &local);
  std::string out =
      fmt::format("CreationTime:{} ExpiringCount({},{}):", when, GetExpiringCount(nowNanos),
                  static_cast<int64_t>(GetExpiringRatio(nowNanos) * 100));
  for (size_t k = 0; k < kNumBuckets; ++k) {
    if (ExpiryBuckets[k] == 0) continue;
    out += fmt::format("{},{} ", k == 0 ? 0 : uint64_t{1} << (k - 1), ExpiryBuckets[k]);
  }
  return out;
}

PurgerStats::Builder::Builder(ExpiryFromMeta expiryFromMeta, int64_t creationTimeNanos)
    : expiryFromMeta_(std::move(expiryFromMeta)) {
  stats_.CreationTime = static_cast<uint64_t>(creationTimeNanos / 1000000000);
}

int PurgerStats::Builder::BucketOf(uint64_t distance) {
  // The largest distance of buckets 0 to 8.
  static constexpr uint64_t kUpper[] = {3599,   7199,   14399,  28799, 57599,
                                        115199, 230399, 460799, 921599};
  int bucket = 0;
  while (bucket < 9 && distance > kUpper[bucket]) ++bucket;
  return bucket;
}

void PurgerStats::Builder::Add(const Slice&, const Slice& value) {
  if (value.empty()) return;
  ValueFormat record;
  if (!record.DecodeFromString(value).ok() || !record.Has(ValueFormat::Meta)) return;
  const uint64_t expiry = expiryFromMeta_(record.meta());
  if (expiry == 0) {
    ++stats_.Count;
    return;
  }
  if (expiry <= stats_.CreationTime) return;
  ++stats_.ExpiryBuckets[BucketOf(expiry - stats_.CreationTime)];
  ++stats_.Count;
}

Slice PurgerStats::Builder::Finish() {
  for (uint64_t b : stats_.ExpiryBuckets) {
    if (b != 0) {
      blob_ = stats_.Encode();
      return Slice(blob_);
    }
  }
  return Slice();
}

bool ExpiryPurgePredicate::operator()(const Slice& blob) const {
  PurgerStats stats;
  if (blob.data() == nullptr || !PurgerStats::Decode(blob, stats)) return false;
  const int64_t now = ToNanos(clock_ ? clock_() : std::chrono::system_clock::now());
  return stats.GetExpiringRatio(now) > threshold_;
}

}  // namespace larch
