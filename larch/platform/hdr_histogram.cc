#include "platform/hdr_histogram.h"

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/hd_malloc.h"

namespace hd {

// The high-dynamic-range layout: values are grouped in buckets of doubling
// width; each bucket has subBucketCount slots (the lower half of which
// overlaps the previous bucket and is not stored), so every slot's
// equivalence range is within the requested number of significant figures.
struct HdrCounts {
  int64_t lowestDiscernibleValue;
  int64_t highestTrackableValue;
  int32_t unitMagnitude;
  int32_t significantFigures;
  int32_t subBucketHalfCountMagnitude;
  int32_t subBucketHalfCount;
  int64_t subBucketMask;
  int32_t subBucketCount;
  int32_t bucketCount;
  int64_t minValue;
  int64_t maxValue;
  int32_t countsLen;
  int64_t* counts;
};

namespace {

using Counts = HdrCounts;

int64_t Load(const int64_t& v) {
  return std::atomic_ref<const int64_t>(v).load(std::memory_order_relaxed);
}

int32_t BucketIndex(const Counts& h, int64_t value) {
  int32_t pow2ceiling = 64 - __builtin_clzll(uint64_t(value | h.subBucketMask));
  return pow2ceiling - h.unitMagnitude - (h.subBucketHalfCountMagnitude + 1);
}

int32_t SubBucketIndex(int64_t value, int32_t bucket, int32_t unitMagnitude) {
  return int32_t(value >> (bucket + unitMagnitude));
}

int32_t CountsIndex(const Counts& h, int32_t bucket, int32_t sub) {
  int32_t bucketBase = (bucket + 1) << h.subBucketHalfCountMagnitude;
  return bucketBase + (sub - h.subBucketHalfCount);
}

int32_t CountsIndexFor(const Counts& h, int64_t value) {
  int32_t bucket = BucketIndex(h, value);
  return CountsIndex(h, bucket, SubBucketIndex(value, bucket, h.unitMagnitude));
}

int64_t ValueFromIndex(int32_t bucket, int32_t sub, int32_t unitMagnitude) {
  return int64_t(sub) << (bucket + unitMagnitude);
}

int64_t ValueAtIndex(const Counts& h, int32_t index) {
  int32_t bucket = (index >> h.subBucketHalfCountMagnitude) - 1;
  int32_t sub = (index & (h.subBucketHalfCount - 1)) + h.subBucketHalfCount;
  if (bucket < 0) {
    sub -= h.subBucketHalfCount;
    bucket = 0;
  }
  return ValueFromIndex(bucket, sub, h.unitMagnitude);
}

int64_t RangeSize(const Counts& h, int64_t value) {
  int32_t bucket = BucketIndex(h, value);
  int32_t sub = SubBucketIndex(value, bucket, h.unitMagnitude);
  int32_t adjusted = sub >= h.subBucketCount ? bucket + 1 : bucket;
  return int64_t(1) << (h.unitMagnitude + adjusted);
}

int64_t LowestEquivalent(const Counts& h, int64_t value) {
  int32_t bucket = BucketIndex(h, value);
  return ValueFromIndex(bucket, SubBucketIndex(value, bucket, h.unitMagnitude), h.unitMagnitude);
}

int64_t HighestEquivalent(const Counts& h, int64_t value) {
  return LowestEquivalent(h, value) + RangeSize(h, value) - 1;
}

int64_t MedianEquivalent(const Counts& h, int64_t value) {
  return LowestEquivalent(h, value) + (RangeSize(h, value) >> 1);
}

int32_t BucketsNeeded(int64_t value, int32_t subBucketCount, int32_t unitMagnitude) {
  int64_t smallestUntrackable = int64_t(subBucketCount) << unitMagnitude;
  int32_t buckets = 1;
  while (smallestUntrackable <= value) {
    if (smallestUntrackable > std::numeric_limits<int64_t>::max() / 2) return buckets + 1;
    smallestUntrackable <<= 1;
    ++buckets;
  }
  return buckets;
}

// 0 or an errno value.
int CreateCounts(int64_t lowest, int64_t highest, int figures, Counts** result) {
  if (lowest < 1 || figures < 1 || figures > 5 || lowest * 2 > highest) return EINVAL;
  int64_t largestSingleUnit = 2 * int64_t(std::pow(10, figures));
  int32_t subBucketCountMagnitude = int32_t(std::ceil(std::log2(double(largestSingleUnit))));
  int32_t halfMagnitude = (subBucketCountMagnitude > 1 ? subBucketCountMagnitude : 1) - 1;
  int32_t unitMagnitude = int32_t(std::floor(std::log2(double(lowest))));
  if (unitMagnitude + halfMagnitude > 61) return EINVAL;
  int32_t subBucketCount = int32_t(std::pow(2, halfMagnitude + 1));
  int32_t bucketCount = BucketsNeeded(highest, subBucketCount, unitMagnitude);
  int32_t countsLen = (bucketCount + 1) * (subBucketCount / 2);

  auto* h = static_cast<Counts*>(hd_calloc(1, sizeof(Counts)));
  if (h == nullptr) return ENOMEM;
  h->counts = static_cast<int64_t*>(hd_calloc(size_t(countsLen), sizeof(int64_t)));
  if (h->counts == nullptr) {
    hd_free(h);
    return ENOMEM;
  }
  h->lowestDiscernibleValue = lowest;
  h->highestTrackableValue = highest;
  h->unitMagnitude = unitMagnitude;
  h->significantFigures = figures;
  h->subBucketHalfCountMagnitude = halfMagnitude;
  h->subBucketHalfCount = subBucketCount / 2;
  h->subBucketMask = int64_t(subBucketCount - 1) << unitMagnitude;
  h->subBucketCount = subBucketCount;
  h->bucketCount = bucketCount;
  h->minValue = std::numeric_limits<int64_t>::max();
  h->maxValue = 0;
  h->countsLen = countsLen;
  *result = h;
  return 0;
}

// Safe for concurrent callers: counts, total, min and max move atomically.
bool RecordValues(Counts& h, int64_t value, int64_t count) {
  if (value < 0) return false;
  int32_t index = CountsIndexFor(h, value);
  if (index < 0 || index >= h.countsLen) return false;
  std::atomic_ref<int64_t>(h.counts[index]).fetch_add(count, std::memory_order_relaxed);
  std::atomic_ref<int64_t> minRef(h.minValue);
  int64_t current = minRef.load(std::memory_order_relaxed);
  while (value != 0 && value < current &&
         !minRef.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
  std::atomic_ref<int64_t> maxRef(h.maxValue);
  current = maxRef.load(std::memory_order_relaxed);
  while (value > current &&
         !maxRef.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
  return true;
}

void AddAll(Counts& to, const Counts& from) {
  for (int32_t i = 0; i < from.countsLen; ++i) {
    int64_t c = Load(from.counts[i]);
    if (c != 0) RecordValues(to, ValueAtIndex(from, i), c);
  }
}

// Summed on demand, so that recording is one atomic add fewer.
int64_t TotalCount(const Counts& h) {
  int64_t total = 0;
  for (int32_t i = 0; i < h.countsLen; ++i) total += Load(h.counts[i]);
  return total;
}

size_t MemorySize(const Counts& h) {
  return sizeof(Counts) + size_t(h.countsLen) * sizeof(int64_t);
}

}  // namespace

// The library-level walk: one cursor over the count slots with the state of
// one of the four kinds of steps.
struct HdrHistogram::Iterator::Walk {
  const Counts* h;
  int32_t countsIndex = -1;
  int64_t totalCount;
  int64_t count = 0;
  int64_t cumulativeCount = 0;
  int64_t value = 0;
  int64_t valueIteratedFrom = 0;
  int64_t valueIteratedTo = 0;
  IterMode kind;
  // Linear and Log.
  int64_t width = 0;
  double logBase = 0;
  int64_t nextLevel = 0;
  int64_t nextLevelLowest = 0;
  int64_t countAdded = 0;
  // Percentiles.
  int32_t ticks = 0;
  double percentileToIterateTo = 0;
  double percentile = 0;
  bool seenLast = false;

  Walk(const Counts* h, IterMode kind) : h(h), totalCount(TotalCount(*h)), kind(kind) {}

  bool hasNext() const { return cumulativeCount < totalCount; }

  bool moveNext() {
    ++countsIndex;
    if (countsIndex >= h->countsLen) return false;
    count = Load(h->counts[countsIndex]);
    cumulativeCount += count;
    value = ValueAtIndex(*h, countsIndex);
    return true;
  }

  bool basicNext() { return hasNext() && moveNext(); }

  bool nextValueAbove(int64_t level) const {
    if (countsIndex >= h->countsLen) return false;
    return ValueAtIndex(*h, countsIndex + 1) > level;
  }

  void iterated(int64_t to) {
    valueIteratedFrom = valueIteratedTo;
    valueIteratedTo = to;
  }

  bool next() {
    switch (kind) {
      case IterMode::Linear:
      case IterMode::Log:
        return levelNext();
      case IterMode::Recorded:
        while (basicNext()) {
          if (count != 0) {
            iterated(value);
            countAdded = count;
            return true;
          }
        }
        return false;
      case IterMode::Percentiles:
        return percentileNext();
    }
    return false;
  }

  void advanceLevel() {
    if (kind == IterMode::Linear) {
      nextLevel += width;
    } else {
      nextLevel = int64_t(double(nextLevel) * logBase);
    }
    nextLevelLowest = LowestEquivalent(*h, nextLevel);
  }

  bool levelNext() {
    countAdded = 0;
    if (!hasNext() && !nextValueAbove(nextLevelLowest)) return false;
    while (true) {
      if (value >= nextLevelLowest) {
        iterated(nextLevel);
        if (kind == IterMode::Linear) {
          nextLevel += width;
        } else {
          // The reporting level grows by the base truncated to an integer.
          nextLevel *= int64_t(logBase);
        }
        nextLevelLowest = LowestEquivalent(*h, nextLevel);
        return true;
      }
      if (!moveNext()) return true;
      countAdded += count;
    }
  }

  bool percentileNext() {
    if (!hasNext()) {
      if (seenLast) return false;
      seenLast = true;
      percentile = 100.0;
      return true;
    }
    if (countsIndex == -1 && !basicNext()) return false;
    do {
      double current = 100.0 * double(cumulativeCount) / double(totalCount);
      if (count != 0 && percentileToIterateTo <= current) {
        iterated(HighestEquivalent(*h, value));
        percentile = percentileToIterateTo;
        double doublings = std::log2(100.0 / (100.0 - percentileToIterateTo));
        int64_t exponent = std::isfinite(doublings) && doublings < 60 ? int64_t(doublings) + 1 : 61;
        double halfDistance = std::pow(2.0, double(exponent));
        percentileToIterateTo += 100.0 / (double(ticks) * halfDistance);
        return true;
      }
    } while (basicNext());
    return true;
  }
};

HdrHistogram::Iterator::Iterator(const HdrHistogram& histogram, IterMode mode,
                                 std::unique_ptr<Walk> w)
    : walk(std::move(w)), mode(mode), guard(histogram.lock, std::adopt_lock) {
  ++*this;
}

HdrHistogram::Iterator::Iterator(Iterator&&) noexcept = default;
HdrHistogram::Iterator::~Iterator() = default;

int64_t HdrHistogram::Iterator::iteratedFrom() const { return walk->valueIteratedFrom; }
int64_t HdrHistogram::Iterator::iteratedTo() const { return walk->valueIteratedTo; }
int64_t HdrHistogram::Iterator::totalCount() const { return walk->totalCount; }

HdrHistogram::Iterator& HdrHistogram::Iterator::operator++() {
  if (state == State::Finished) return *this;
  if (state == State::Walking) {
    if (walk->next()) {
      lower = upper;
      switch (mode) {
        case IterMode::Log:
        case IterMode::Linear:
          upper = uint64_t(walk->value);
          bucketCount = uint64_t(walk->countAdded);
          break;
        case IterMode::Recorded:
          upper = uint64_t(walk->value);
          bucketCount = uint64_t(walk->count);
          break;
        case IterMode::Percentiles:
          upper = uint64_t(HighestEquivalent(*walk->h, walk->value));
          bucketCount = uint64_t(walk->cumulativeCount) - previousCumulative;
          previousCumulative = uint64_t(walk->cumulativeCount);
          percent = walk->percentile;
          break;
      }
      return *this;
    }
    state = State::PastData;
  }
  afterData();
  return *this;
}

// Log and Linear walks continue with empty buckets up to the top of the
// range; the others end with the data.
void HdrHistogram::Iterator::afterData() {
  if (mode == IterMode::Recorded || mode == IterMode::Percentiles) {
    state = State::Finished;
    return;
  }
  const Counts& h = *walk->h;
  if (upper >= uint64_t(LowestEquivalent(h, h.highestTrackableValue))) {
    state = State::Finished;
    return;
  }
  bucketCount = 0;
  lower = upper;
  if (walk->countsIndex < 0) walk->countsIndex = 0;
  while (walk->countsIndex < h.countsLen && upper < uint64_t(walk->nextLevelLowest)) {
    upper = uint64_t(ValueAtIndex(h, walk->countsIndex));
    ++walk->countsIndex;
  }
  walk->advanceLevel();
}

bool HdrHistogram::Iterator::operator==(const Iterator& other) const {
  return walk->h == other.walk->h && lower == other.lower && upper == other.upper &&
         bucketCount == other.bucketCount && percent == other.percent;
}

std::string HdrHistogram::Iterator::dumpValues() {
  std::string out;
  while (state == State::Walking) {
    out += fmt::format("Value[{}-{}]\tCount:{}\t\n", walk->valueIteratedFrom, walk->valueIteratedTo,
                       bucketCount);
    ++*this;
  }
  out += fmt::format("Total:\t{}\n", walk->totalCount);
  return out;
}

HdrHistogram::HdrHistogram(uint64_t lowestDiscernibleValue, int64_t highestTrackableValue,
                           int significantFigures, IterMode iterMode)
    : iterMode(iterMode) {
  std::unique_lock guard(lock);
  resize(lowestDiscernibleValue, highestTrackableValue, significantFigures);
}

HdrHistogram::~HdrHistogram() {
  freeStripes();
  freeHistogram(histogram);
}

namespace {

// Small numbers for the threads alive now: each thread holds the lowest
// free one from its first record to its exit, so that threads recording at
// once get stripes of their own while they are no more than the stripes.
// (Numbers handed out in turn and never given back made a new thread share
// the stripe of an old one after every eighth thread start.)
class ThreadNumbers {
 public:
  static constexpr size_t kNumbers = 64;

  // kNumbers when every number is held.
  size_t acquire() {
    uint64_t held = held_.load(std::memory_order_relaxed);
    while (~held != 0) {
      const size_t number = size_t(std::countr_one(held));
      if (held_.compare_exchange_weak(held, held | (uint64_t{1} << number),
                                      std::memory_order_relaxed)) {
        return number;
      }
    }
    return kNumbers;
  }
  void release(size_t number) {
    if (number < kNumbers) held_.fetch_and(~(uint64_t{1} << number), std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> held_{0};
};

constinit ThreadNumbers threadNumbers;

// Beyond kNumbers live threads, the rest share stripes in turn.
struct ThreadNumber {
  ThreadNumber() : number(threadNumbers.acquire()) {
    if (number == ThreadNumbers::kNumbers) {
      static std::atomic<size_t> next{0};
      spill = next.fetch_add(1, std::memory_order_relaxed);
    }
  }
  ~ThreadNumber() { threadNumbers.release(number); }

  size_t stripe(size_t stripes) const {
    return (number < ThreadNumbers::kNumbers ? number : spill) % stripes;
  }

  size_t number;
  size_t spill = 0;
};

size_t ThreadStripe(size_t stripes) {
  thread_local const ThreadNumber mine;
  return mine.stripe(stripes);
}

}  // namespace

void HdrHistogram::freeHistogram(HdrCounts* h) {
  if (h == nullptr) return;
  hd_free(h->counts);
  hd_free(h);
}

void HdrHistogram::Stripe::lock() const {
  while (busy.exchange(true, std::memory_order_acquire)) {
    while (busy.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
}

void HdrHistogram::freeStripes() {
  for (Stripe& s : stripes) {
    hd_free(s.counts);
    s.counts = nullptr;
  }
}

void HdrHistogram::foldStripe(Stripe& stripe) const {
  if (stripe.counts == nullptr) return;
  Counts& h = *histogram;
  for (int32_t i = 0; i < h.countsLen; ++i) {
    if (stripe.counts[i] == 0) continue;
    std::atomic_ref<int64_t>(h.counts[i]).fetch_add(stripe.counts[i], std::memory_order_relaxed);
    stripe.counts[i] = 0;
  }
}

void HdrHistogram::fold() const {
  for (Stripe& s : stripes) {
    std::lock_guard<Stripe> guard(s);
    foldStripe(s);
  }
}

void HdrHistogram::resize(uint64_t lowest, int64_t highest, int figures) {
  if (lowest == 0) {
    throw std::invalid_argument(
        fmt::format("HdrHistogram lowestDiscernibleValue:{} must be greater than 0", lowest));
  }
  Counts* fresh = nullptr;
  int rc = lowest > uint64_t(std::numeric_limits<int64_t>::max())
               ? EINVAL
               : CreateCounts(int64_t(lowest), highest, figures, &fresh);
  if (rc != 0) {
    throw std::system_error(
        rc, std::generic_category(),
        fmt::format("HdrHistogram init failed, params lowestDiscernibleValue:{} "
                    "highestTrackableValue:{} significantFigures:{}",
                    lowest, highest, figures));
  }
  if (histogram != nullptr) {
    // The stripes hold counts in the old layout: fold them and start them
    // afresh in the new one.
    for (Stripe& st : stripes) st.lock();
    for (Stripe& st : stripes) foldStripe(st);
    freeStripes();
    AddAll(*fresh, *histogram);
    freeHistogram(histogram);
    histogram = fresh;
    for (Stripe& st : stripes) st.unlock();
    return;
  }
  histogram = fresh;
}

bool HdrHistogram::addValue(uint64_t value) { return addValueAndCount(value, 1); }

bool HdrHistogram::addValueAndCount(uint64_t value, uint64_t count) {
  Stripe& stripe = stripes[ThreadStripe(kStripes)];
  std::lock_guard<Stripe> guard(stripe);
  Counts& h = *histogram;
  const int32_t index = value > uint64_t(std::numeric_limits<int64_t>::max())
                            ? -1
                            : CountsIndexFor(h, int64_t(value));
  if (index < 0 || index >= h.countsLen) {
    overflowCount.fetch_add(count, std::memory_order_relaxed);
    overflowSum.fetch_add(value * count, std::memory_order_relaxed);
    return false;
  }
  if (stripe.counts == nullptr) {
    stripe.counts = static_cast<int64_t*>(hd_calloc(size_t(h.countsLen), sizeof(int64_t)));
    if (stripe.counts == nullptr) throw std::bad_alloc();
  }
  stripe.counts[index] += int64_t(count);
  // Extremes move rarely: read first, write only a new one.
  const int64_t v = int64_t(value);
  std::atomic_ref<int64_t> minRef(h.minValue);
  int64_t current = minRef.load(std::memory_order_relaxed);
  while (v != 0 && v < current &&
         !minRef.compare_exchange_weak(current, v, std::memory_order_relaxed)) {
  }
  std::atomic_ref<int64_t> maxRef(h.maxValue);
  current = maxRef.load(std::memory_order_relaxed);
  while (v > current && !maxRef.compare_exchange_weak(current, v, std::memory_order_relaxed)) {
  }
  return true;
}

uint64_t HdrHistogram::getValueCount() const {
  std::shared_lock guard(lock);
  fold();
  return uint64_t(TotalCount(*histogram));
}

uint64_t HdrHistogram::getMinValue() const {
  std::shared_lock guard(lock);
  fold();
  const Counts& h = *histogram;
  if (Load(h.counts[0]) > 0) return 0;
  int64_t min = Load(h.minValue);
  if (min == std::numeric_limits<int64_t>::max()) return uint64_t(min);
  return uint64_t(LowestEquivalent(h, min));
}

uint64_t HdrHistogram::getMaxValue() const {
  std::shared_lock guard(lock);
  int64_t max = Load(histogram->maxValue);
  return max == 0 ? 0 : uint64_t(HighestEquivalent(*histogram, max));
}

uint64_t HdrHistogram::getValueAtPercentile(double percentile) const {
  std::shared_lock guard(lock);
  fold();
  const Counts& h = *histogram;
  double requested = percentile < 100.0 ? percentile : 100.0;
  int64_t target = int64_t(requested / 100.0 * double(TotalCount(h)) + 0.5);
  if (target < 1) target = 1;
  int64_t total = 0;
  for (int32_t i = 0; i < h.countsLen; ++i) {
    total += Load(h.counts[i]);
    if (total >= target) return uint64_t(HighestEquivalent(h, ValueAtIndex(h, i)));
  }
  return 0;
}

double HdrHistogram::getMean() const {
  std::shared_lock guard(lock);
  fold();
  const Counts& h = *histogram;
  double weighted = 0;
  int64_t total = 0;
  for (int32_t i = 0; i < h.countsLen; ++i) {
    int64_t c = Load(h.counts[i]);
    if (c == 0) continue;
    weighted += double(c) * double(MedianEquivalent(h, ValueAtIndex(h, i)));
    total += c;
  }
  double libraryMean = weighted / double(total);  // NaN when empty
  return (libraryMean * double(total) + double(getOverflowedSum())) /
         (double(total) + double(getOverflowedCount()));
}

size_t HdrHistogram::getMemFootprint() const {
  std::shared_lock guard(lock);
  size_t stripeBytes = 0;
  for (const Stripe& s : stripes) {
    std::lock_guard<const Stripe> stripeGuard(s);
    if (s.counts != nullptr) stripeBytes += size_t(histogram->countsLen) * sizeof(int64_t);
  }
  return MemorySize(*histogram) + stripeBytes + sizeof(*this);
}

void HdrHistogram::reset() {
  {
    std::unique_lock guard(lock);
    fold();
    Counts& h = *histogram;
    std::fill(h.counts, h.counts + h.countsLen, 0);
    // Recorders move the extremes without the lock.
    std::atomic_ref<int64_t>(h.minValue)
        .store(std::numeric_limits<int64_t>::max(), std::memory_order_relaxed);
    std::atomic_ref<int64_t>(h.maxValue).store(0, std::memory_order_relaxed);
  }
  overflowCount = 0;
  overflowSum = 0;
}

HdrHistogram& HdrHistogram::operator+=(const HdrHistogram& other) {
  // Address order, so that two merges in opposite directions cannot
  // deadlock.
  std::unique_lock<SharedSpinMutex> mine(lock, std::defer_lock);
  std::shared_lock<SharedSpinMutex> theirs(other.lock, std::defer_lock);
  if (this < &other) {
    mine.lock();
    theirs.lock();
  } else {
    theirs.lock();
    mine.lock();
  }
  other.fold();
  const Counts& from = *other.histogram;
  if (TotalCount(from) != 0) {
    const Counts& to = *histogram;
    if (from.lowestDiscernibleValue < to.lowestDiscernibleValue ||
        from.highestTrackableValue > to.highestTrackableValue ||
        from.significantFigures > to.significantFigures) {
      resize(uint64_t(std::min(from.lowestDiscernibleValue, to.lowestDiscernibleValue)),
             std::max(from.highestTrackableValue, to.highestTrackableValue),
             std::max(from.significantFigures, to.significantFigures));
    }
    AddAll(*histogram, from);
  }
  overflowCount.fetch_add(other.getOverflowedCount(), std::memory_order_relaxed);
  overflowSum.fetch_add(other.getOverflowedSum(), std::memory_order_relaxed);
  return *this;
}

HdrHistogram& HdrHistogram::operator=(const HdrHistogram& other) {
  if (this == &other) return *this;
  reset();
  return *this += other;
}

HdrHistogram::Iterator HdrHistogram::makeLinearIterator(int64_t valueUnitsPerBucket) const {
  // A walk that cannot advance would never end.
  if (valueUnitsPerBucket < 1) {
    throw std::invalid_argument(
        "HdrHistogram::makeLinearIterator: valueUnitsPerBucket must be >= 1");
  }
  lock.lock_shared();
  fold();
  auto walk = std::make_unique<Iterator::Walk>(histogram, IterMode::Linear);
  walk->width = valueUnitsPerBucket;
  walk->nextLevel = valueUnitsPerBucket;
  walk->nextLevelLowest = LowestEquivalent(*histogram, valueUnitsPerBucket);
  return Iterator(*this, IterMode::Linear, std::move(walk));
}

HdrHistogram::Iterator HdrHistogram::makeLogIterator(int64_t valueUnitsFirstBucket,
                                                     double logBase) const {
  if (valueUnitsFirstBucket < 1 || !(logBase >= 2.0)) {
    throw std::invalid_argument(
        "HdrHistogram::makeLogIterator: valueUnitsFirstBucket must be >= 1 and logBase >= 2");
  }
  lock.lock_shared();
  fold();
  auto walk = std::make_unique<Iterator::Walk>(histogram, IterMode::Log);
  walk->logBase = logBase;
  walk->nextLevel = valueUnitsFirstBucket;
  walk->nextLevelLowest = LowestEquivalent(*histogram, valueUnitsFirstBucket);
  return Iterator(*this, IterMode::Log, std::move(walk));
}

HdrHistogram::Iterator HdrHistogram::makePercentileIterator(int32_t ticksPerHalfDistance) const {
  lock.lock_shared();
  fold();
  auto walk = std::make_unique<Iterator::Walk>(histogram, IterMode::Percentiles);
  walk->ticks = ticksPerHalfDistance;
  return Iterator(*this, IterMode::Percentiles, std::move(walk));
}

HdrHistogram::Iterator HdrHistogram::makeRecordedIterator() const {
  lock.lock_shared();
  fold();
  auto walk = std::make_unique<Iterator::Walk>(histogram, IterMode::Recorded);
  return Iterator(*this, IterMode::Recorded, std::move(walk));
}

HdrHistogram::Iterator HdrHistogram::makeIterator(IterMode mode) const {
  switch (mode) {
    case IterMode::Log:
      return makeLogIterator(1, 2.0);
    case IterMode::Linear: {
      std::shared_lock guard(lock);
      int64_t width = histogram->highestTrackableValue / 20;
      guard.unlock();
      return makeLinearIterator(width < 1 ? 1 : width);
    }
    case IterMode::Recorded:
      return makeRecordedIterator();
    default:
      return makePercentileIterator(5);
  }
}

void HdrHistogram::printPercentiles() const {
  auto it = makePercentileIterator(5);
  std::printf("%12s %12s %12s %12s\n\n", "Value", "Percentile", "TotalCount", "1/(1-Percentile)");
  const int figures = it.walk->h->significantFigures;
  for (; !it.isExhausted(); ++it) {
    double p = *it.percentile() / 100.0;
    std::printf("%12.*f %12f %12lld %12.2f\n", figures, double(it.upperBound()), p,
                static_cast<long long>(it.walk->cumulativeCount), 1.0 / (1.0 - p));
  }
  std::printf("#[Total count    = %12lld]\n", static_cast<long long>(it.totalCount()));
}

void HdrHistogram::printLinearValues(int64_t valueUnitsPerBucket) const {
  std::fputs(makeLinearIterator(valueUnitsPerBucket).dumpValues().c_str(), stdout);
}

void HdrHistogram::printLogValues(int64_t valueUnitsFirstBucket, double logBase) const {
  std::fputs(makeLogIterator(valueUnitsFirstBucket, logBase).dumpValues().c_str(), stdout);
}

nlohmann::json HdrHistogram::to_json() const {
  auto it = makePercentileIterator(5);
  nlohmann::json data = nlohmann::json::array();
  int64_t bucketsLow = it.iteratedFrom();
  for (; !it.isExhausted(); ++it) {
    data.push_back(nlohmann::json::array({it.upperBound(), it.count(), *it.percentile()}));
  }
  return nlohmann::json{{"total", it.totalCount()},
                        {"bucketsLow", bucketsLow},
                        {"data", std::move(data)},
                        {"overflowed", getOverflowedCount()},
                        {"overflowed_sum", getOverflowedSum()},
                        {"max_trackable", it.walk->h->highestTrackableValue}};
}

std::string HdrHistogram::to_string() const { return to_json().dump(); }

std::ostream& operator<<(std::ostream& os, HdrHistogram::IterMode mode) {
  switch (mode) {
    case HdrHistogram::IterMode::Log:
      return os << "Log";
    case HdrHistogram::IterMode::Linear:
      return os << "Linear";
    case HdrHistogram::IterMode::Recorded:
      return os << "Recorded";
    default:
      return os << "Percentiles";
  }
}

}  // namespace hd
