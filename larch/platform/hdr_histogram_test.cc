#include "platform/hdr_histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace hd {
namespace {

using Mode = HdrHistogram::IterMode;

TEST(HdrHistogramTest, ConstructionErrors) {
  try {
    HdrHistogram h(0, 100, 1);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "HdrHistogram lowestDiscernibleValue:0 must be greater than 0");
  }
  try {
    HdrHistogram h(1, 100, 6);
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::error_code(EINVAL, std::generic_category()));
    EXPECT_EQ(std::string(e.what()).rfind("HdrHistogram init failed, params "
                                          "lowestDiscernibleValue:1 highestTrackableValue:100 "
                                          "significantFigures:6: ",
                                          0),
              0u);
  }
  EXPECT_THROW(HdrHistogram(10, 15, 1), std::system_error);
}

TEST(HdrHistogramTest, EmptyHistogram) {
  HdrHistogram h(1, 60'000'000, 1);
  EXPECT_TRUE(h.isEmpty());
  EXPECT_EQ(h.getMinValue(), 9'223'372'036'854'775'807u);
  EXPECT_EQ(h.getMaxValue(), 0u);
  EXPECT_EQ(h.getValueAtPercentile(50), 0u);
  EXPECT_TRUE(std::isnan(h.getMean()));
  nlohmann::json j = h.to_json();
  EXPECT_EQ(j["data"].dump(), "[[0,0,100.0]]");
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(h.makeLinearIterator(1000).dumpValues(), "Total:\t0\n");
  EXPECT_EQ(h.makeLogIterator(1, 2.0).dumpValues(), "Total:\t0\n");
}

TEST(HdrHistogramTest, OverflowIsCountedNotLost) {
  HdrHistogram h(1, 60'000'000, 1);
  EXPECT_TRUE(h.addValue(67'108'863));  // top of the last bucket
  h.reset();
  EXPECT_FALSE(h.addValue(100'000'000));
  EXPECT_EQ(h.getOverflowedCount(), 1u);
  EXPECT_EQ(h.getOverflowedSum(), 100'000'000u);
  EXPECT_TRUE(h.isEmpty());
  EXPECT_TRUE(std::isnan(h.getMean()));
  EXPECT_TRUE(h.addValue(10));
  EXPECT_DOUBLE_EQ(h.getMean(), 50'000'005.0);
  EXPECT_FALSE(h.addValueAndCount(1ull << 63, 3));  // negative as signed
  EXPECT_EQ(h.getOverflowedCount(), 4u);
  EXPECT_EQ(h.getOverflowedSum(), 100'000'000u + 3 * (1ull << 63));
  h.reset();
  EXPECT_EQ(h.getOverflowedCount(), 0u);
  EXPECT_EQ(h.getValueCount(), 0u);
}

// Percentiles agree with exact ones within the slot's equivalence range,
// i.e. within the configured precision.
TEST(HdrHistogramTest, PercentilesMatchExactWithinPrecision) {
  for (int figures : {1, 2, 3}) {
    HdrHistogram h(1, 60'000'000, figures);
    std::mt19937_64 rng(figures);
    std::lognormal_distribution<double> dist(6.0, 2.0);
    std::vector<uint64_t> samples;
    for (int i = 0; i < 20000; ++i) {
      auto v = std::min<uint64_t>(uint64_t(dist(rng)), 60'000'000);
      samples.push_back(v);
      ASSERT_TRUE(h.addValue(v));
    }
    std::sort(samples.begin(), samples.end());
    const double tolerance = 2.0 / std::pow(10.0, figures);  // 1 part in 10^figures, both ways
    for (double p : {1.0, 10.0, 50.0, 90.0, 99.0, 99.9, 100.0}) {
      size_t rank = std::max<size_t>(1, size_t(p / 100.0 * samples.size() + 0.5));
      uint64_t exact = samples[rank - 1];
      uint64_t got = h.getValueAtPercentile(p);
      EXPECT_GE(got, exact) << "p=" << p << " figures=" << figures;
      EXPECT_LE(double(got), double(exact) * (1 + tolerance) + 1) << "p=" << p;
    }
    EXPECT_EQ(h.getValueCount(), samples.size());
    EXPECT_LE(h.getMinValue(), samples.front());
    EXPECT_GE(h.getMaxValue(), samples.back());
  }
}

TEST(HdrHistogramTest, JsonOfOneAndTwoValues) {
  HdrHistogram one(1, 60'000'000, 1);
  one.addValue(1000);
  uint64_t h = one.getMaxValue();  // highest equivalent of 1000
  EXPECT_EQ(h, 1023u);
  nlohmann::json j = one.to_json();
  EXPECT_EQ(j["data"], nlohmann::json::parse("[[1023,1,0.0],[1023,0,100.0]]"));
  EXPECT_EQ(j["total"], 1);
  EXPECT_EQ(j["bucketsLow"], 0);
  EXPECT_EQ(one.to_string(),
            R"({"bucketsLow":0,"data":[[1023,1,0.0],[1023,0,100.0]],"max_trackable":60000000,)"
            R"("overflowed":0,"overflowed_sum":0,"total":1})");

  HdrHistogram two(1, 60'000'000, 1);
  two.addValue(3);
  two.addValue(1000);
  auto data = two.to_json()["data"];
  ASSERT_EQ(data.size(), 8u);
  const double percentiles[] = {0, 10, 20, 30, 40, 50, 55, 100};
  const uint64_t counts[] = {1, 0, 0, 0, 0, 0, 1, 0};
  uint64_t sum = 0;
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(data[i][0], i < 6 ? 3u : 1023u) << i;
    EXPECT_EQ(data[i][1], counts[i]) << i;
    EXPECT_DOUBLE_EQ(data[i][2].get<double>(), percentiles[i]) << i;
    sum += data[i][1].get<uint64_t>();
  }
  EXPECT_EQ(sum, 2u);
}

TEST(HdrHistogramTest, RecordedDump) {
  HdrHistogram h(1, 60'000'000, 1, Mode::Recorded);
  h.addValue(1);
  h.addValue(1);
  h.addValue(5);
  EXPECT_EQ(h.begin().dumpValues(), "Value[0-1]\tCount:2\t\nValue[1-5]\tCount:1\t\nTotal:\t3\n");
}

TEST(HdrHistogramTest, LinearAndLogWalksRunToTheTop) {
  HdrHistogram h(1, 1000, 1, Mode::Linear);
  h.addValue(10);
  h.addValue(500);
  uint64_t counted = 0;
  size_t steps = 0;
  auto it = h.begin();
  for (; !it.isFinished() && steps < 10000; ++it, ++steps) {
    counted += it.count();
    EXPECT_LE(it.lowerBound(), it.upperBound());
  }
  EXPECT_TRUE(it.isFinished());
  EXPECT_EQ(counted, 2u);
  EXPECT_GT(steps, 10u);

  HdrHistogram small(1, 10, 1, Mode::Linear);  // width 10/20 -> 1
  small.addValue(3);
  auto s = small.begin();
  EXPECT_EQ(s.iteratedTo(), 1);
  ++s;
  EXPECT_EQ(s.iteratedTo(), 2);

  HdrHistogram log(1, 60'000'000, 1, Mode::Log);
  log.addValue(100);
  auto l = log.begin();
  size_t logSteps = 0;
  for (; !l.isFinished() && logSteps < 1000; ++l) ++logSteps;
  EXPECT_TRUE(l.isFinished());
  EXPECT_THROW(log.makeLinearIterator(0), std::invalid_argument);
  EXPECT_THROW(log.makeLogIterator(1, 1.5), std::invalid_argument);
}

TEST(HdrHistogramTest, MergeWidensAndAddsOverflow) {
  HdrHistogram a(1, 60'000'000, 1);
  HdrHistogram b(1, 2'147'483'647, 2);
  a.addValue(5);
  b.addValue(1'000'000'000);
  b.addValue(7);
  a += b;
  EXPECT_EQ(a.to_json()["max_trackable"], 2'147'483'647);
  EXPECT_EQ(a.getValueCount(), 3u);
  EXPECT_GE(a.getMaxValue(), 1'000'000'000u);

  HdrHistogram onlyOverflow(1, 100, 1);
  onlyOverflow.addValue(1'000'000);
  HdrHistogram c(1, 60'000'000, 1);
  c += onlyOverflow;
  EXPECT_EQ(c.to_json()["max_trackable"], 60'000'000);
  EXPECT_EQ(c.getOverflowedCount(), 1u);
  EXPECT_EQ(c.getOverflowedSum(), 1'000'000u);
}

TEST(HdrHistogramTest, AssignmentKeepsModeAndWiderRange) {
  HdrHistogram dst(1, 60'000'000, 1, Mode::Recorded);
  dst.addValue(99);
  HdrHistogram src(1, 1000, 1, Mode::Linear);
  src.addValue(4);
  dst = src;
  EXPECT_EQ(dst.getValueCount(), 1u);
  EXPECT_EQ(dst.to_json()["max_trackable"], 60'000'000);
  EXPECT_EQ(dst.begin().dumpValues(), "Value[0-4]\tCount:1\t\nTotal:\t1\n");  // still Recorded
  auto& self = dst;
  dst = self;
  EXPECT_EQ(dst.getValueCount(), 1u);
}

TEST(HdrHistogramTest, ConcurrentRecordingAndMerging) {
  HdrHistogram a(1, 60'000'000, 2);
  HdrHistogram b(1, 60'000'000, 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) (t % 2 ? a : b).addValue(uint64_t(i * (t + 1)));
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      HdrHistogram scratch(1, 60'000'000, 2);
      scratch += a;
      scratch += b;
      (void)scratch.to_json();
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(a.getValueCount() + b.getValueCount(), 20000u);
  HdrHistogram sum(1, 60'000'000, 2);
  sum += a;
  sum += b;
  EXPECT_EQ(sum.getValueCount(), 20000u);
}

// More recording threads than stripes, while readers fold and a merge
// widens the layout under them: no count is lost or counted twice.
TEST(HdrHistogramTest, StripedRecordingSurvivesReadsAndWidening) {
  HdrHistogram h(1, 60'000'000, 1);
  HdrHistogram wide(1, 1'000'000'000, 2);
  wide.addValue(900'000'000);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 1; i <= 3000; ++i) h.addValue(uint64_t(i * (t + 1)));
    });
  }
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 50; ++i) {
      EXPECT_LE(h.getValueCount(), 12u * 3000 + 1);
      if (i == 25) h += wide;
    }
  });
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(h.getValueCount(), 12u * 3000 + 1);
  EXPECT_EQ(h.getOverflowedCount(), 0u);
  EXPECT_GE(h.getMaxValue(), 900'000'000u);
  EXPECT_EQ(h.getMinValue(), 1u);
  h.reset();
  EXPECT_TRUE(h.isEmpty());
}

// A thread that has exited gives its stripe back: threads started one after
// another all record into the same spare stripe, never into the stripe of a
// thread still alive.
TEST(HdrHistogramTest, ExitedThreadsGiveTheirStripeBack) {
  HdrHistogram h(1, 60'000'000, 1);
  const size_t stripeBytes = 368 * 8;  // the counts of one stripe
  h.addValue(1);
  const size_t withOne = h.getMemFootprint();
  for (int t = 0; t < 16; ++t) std::thread([&h] { h.addValue(2); }).join();
  EXPECT_EQ(h.getMemFootprint(), withOne + stripeBytes);
  EXPECT_EQ(h.getValueCount(), 17u);
}

// Records that start after a reset has returned are all kept; none is
// counted twice.
TEST(HdrHistogramTest, ResetWhileThreadsRecord) {
  HdrHistogram h(1, 60'000'000, 2);
  constexpr int kThreads = 4;
  std::atomic<bool> resetDone{false};
  std::atomic<int> running{0};
  std::vector<uint64_t> total(kThreads), afterReset(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      running.fetch_add(1);
      for (int i = 0; i < 20000; ++i) {
        const bool after = resetDone.load();
        h.addValue(uint64_t(i % 1000 + 1));
        ++total[t];
        if (after) ++afterReset[t];
      }
    });
  }
  while (running.load() < kThreads) std::this_thread::yield();
  h.reset();
  resetDone = true;
  for (auto& th : threads) th.join();
  uint64_t all = 0, after = 0;
  for (int t = 0; t < kThreads; ++t) {
    all += total[t];
    after += afterReset[t];
  }
  EXPECT_GE(h.getValueCount(), after);
  EXPECT_LE(h.getValueCount(), all);
  uint64_t walked = 0;
  for (auto it = h.makeRecordedIterator(); !it.isExhausted(); ++it) walked += it.count();
  EXPECT_EQ(walked, h.getValueCount());
  h.reset();
  EXPECT_TRUE(h.isEmpty());
  EXPECT_EQ(h.getMaxValue(), 0u);
}

TEST(HdrHistogramTest, FootprintAndModeNames) {
  HdrHistogram h(1, 60'000'000, 1);
  EXPECT_GT(h.getMemFootprint(), 368u * 8);  // 23 buckets of 16 stored slots
  std::ostringstream os;
  os << Mode::Log << Mode::Linear << Mode::Recorded << Mode::Percentiles << Mode(7);
  EXPECT_EQ(os.str(), "LogLinearRecordedPercentilesPercentiles");
}

}  // namespace
}  // namespace hd
