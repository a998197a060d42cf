#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/export.h"
#include "platform/shared_spin_mutex.h"

#include <nlohmann/json_fwd.hpp>

namespace hd {

struct HdrCounts;

// A thread-safe high-dynamic-range histogram of 64-bit values. Recording
// threads are spread over stripes, each with its own counts and lock on its
// own cache line, so that threads recording at once do not share a line
// (threads alive at once get stripes of their own, up to the number of
// stripes); readers first fold the stripes into the main counts. Reset, merge and
// widening take every lock exclusively. Values the histogram cannot hold are
// counted (overflow count and sum) instead of being lost. Storage comes from
// the accounted hd_calloc/hd_free.
class HdrHistogram {
 public:
  enum class IterMode : uint32_t { Log = 0, Linear = 1, Recorded = 2, Percentiles = 3 };

  // One walk over the buckets. Holds the histogram's shared lock for its
  // whole life: the holding thread must not reset, merge into or assign to
  // the histogram meanwhile.
  class Iterator {
   public:
    LARCH_EXPORT Iterator(Iterator&&) noexcept;
    Iterator& operator=(Iterator&&) = delete;
    LARCH_EXPORT ~Iterator();

    LARCH_EXPORT Iterator& operator++();
    LARCH_EXPORT bool operator==(const Iterator& other) const;

    // The library's walk is exhausted.
    bool isExhausted() const { return state != State::Walking; }
    // The walk is complete (Log and Linear walks run on over empty buckets
    // up to the top of the range first).
    bool isFinished() const { return state == State::Finished; }

    uint64_t lowerBound() const { return lower; }
    uint64_t upperBound() const { return upper; }
    uint64_t count() const { return bucketCount; }
    std::optional<double> percentile() const { return percent; }
    LARCH_EXPORT int64_t iteratedFrom() const;
    LARCH_EXPORT int64_t iteratedTo() const;
    LARCH_EXPORT int64_t totalCount() const;

    // "Value[from-to]\tCount:n\t\n" per step from here on, then
    // "Total:\t<total>\n". Advances the iterator.
    LARCH_EXPORT std::string dumpValues();

   private:
    friend class HdrHistogram;
    struct Walk;
    enum class State { Walking, PastData, Finished };

    Iterator(const HdrHistogram& histogram, IterMode mode, std::unique_ptr<Walk> walk);
    void afterData();

    std::unique_ptr<Walk> walk;
    IterMode mode;
    uint64_t previousCumulative = 0;
    std::shared_lock<SharedSpinMutex> guard;
    uint64_t lower = 0;
    uint64_t upper = 0;
    uint64_t bucketCount = 0;
    std::optional<double> percent;
    State state = State::Walking;
  };

  // Throws std::invalid_argument for lowestDiscernibleValue 0 and
  // std::system_error (EINVAL, ENOMEM) when the parameters are refused.
  LARCH_EXPORT HdrHistogram(uint64_t lowestDiscernibleValue, int64_t highestTrackableValue,
                            int significantFigures, IterMode iterMode = IterMode::Percentiles);
  HdrHistogram(const HdrHistogram&) = delete;
  LARCH_EXPORT ~HdrHistogram();

  // False (and counted as overflow) when the value cannot be held.
  LARCH_EXPORT bool addValue(uint64_t value);
  LARCH_EXPORT bool addValueAndCount(uint64_t value, uint64_t count);

  LARCH_EXPORT uint64_t getValueCount() const;
  bool isEmpty() const { return getValueCount() == 0; }
  uint64_t getOverflowedCount() const { return overflowCount.load(std::memory_order_relaxed); }
  uint64_t getOverflowedSum() const { return overflowSum.load(std::memory_order_relaxed); }
  LARCH_EXPORT uint64_t getMinValue() const;
  LARCH_EXPORT uint64_t getMaxValue() const;
  LARCH_EXPORT uint64_t getValueAtPercentile(double percentile) const;
  // NaN when nothing is recorded in range.
  LARCH_EXPORT double getMean() const;
  LARCH_EXPORT size_t getMemFootprint() const;

  LARCH_EXPORT void reset();
  // Widens range and precision as needed. REQUIRES: &other != this.
  LARCH_EXPORT HdrHistogram& operator+=(const HdrHistogram& other);
  // Keeps this histogram's mode, and its range where it covers other's.
  LARCH_EXPORT HdrHistogram& operator=(const HdrHistogram& other);

  LARCH_EXPORT Iterator makeLinearIterator(int64_t valueUnitsPerBucket) const;
  LARCH_EXPORT Iterator makeLogIterator(int64_t valueUnitsFirstBucket, double logBase) const;
  LARCH_EXPORT Iterator makePercentileIterator(int32_t ticksPerHalfDistance) const;
  LARCH_EXPORT Iterator makeRecordedIterator() const;
  LARCH_EXPORT Iterator makeIterator(IterMode mode) const;
  Iterator begin() const { return makeIterator(iterMode); }

  LARCH_EXPORT void printPercentiles() const;
  LARCH_EXPORT void printLinearValues(int64_t valueUnitsPerBucket) const;
  LARCH_EXPORT void printLogValues(int64_t valueUnitsFirstBucket, double logBase) const;

  LARCH_EXPORT nlohmann::json to_json() const;
  LARCH_EXPORT std::string to_string() const;

  LARCH_EXPORT static void freeHistogram(HdrCounts* histogram);

 private:
  static constexpr size_t kStripes = 8;

  // The counts of the threads mapped to it (allocated on its first record),
  // behind a lock of its own: with no more threads than stripes, recording
  // is one uncontended exchange on a line no other thread writes.
  struct alignas(64) Stripe {
    void lock() const;
    void unlock() const { busy.store(false, std::memory_order_release); }

    mutable std::atomic<bool> busy{false};
    // Guarded by busy.
    int64_t* counts = nullptr;
  };

  // REQUIRES: lock held exclusively.
  void resize(uint64_t lowestDiscernibleValue, int64_t highestTrackableValue,
              int significantFigures);
  // Moves every stripe's counts into the main ones. REQUIRES: lock held.
  void fold() const;
  // REQUIRES: lock held and the stripe's lock held.
  void foldStripe(Stripe& stripe) const;
  void freeStripes();

  const IterMode iterMode;
  // Guards histogram (the pointer and the main counts). A recorder reads the
  // layout under its stripe's lock instead, which a change of the layout
  // also takes (all stripes, after this lock).
  mutable SharedSpinMutex lock;
  HdrCounts* histogram = nullptr;
  mutable std::array<Stripe, kStripes> stripes;
  std::atomic<uint64_t> overflowCount{0};
  std::atomic<uint64_t> overflowSum{0};
};

LARCH_EXPORT std::ostream& operator<<(std::ostream& os, HdrHistogram::IterMode mode);

}  // namespace hd
