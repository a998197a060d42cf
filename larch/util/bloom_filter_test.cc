#include "util/bloom_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/murmurhash3.h"
#include "util/utils.h"

namespace larch {
namespace {

uint64_t Fixed64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

TEST(BloomFilterTest, SizingMatchesStoredFilters) {
  struct Case {
    uint64_t n;
    double p;
    uint64_t bytes;
    uint64_t probes;
  } cases[] = {{1000, 0.01, 1199, 6},
               {1000, 0.001, 1798, 9},
               {100, 0.1, 60, 3},
               {1, 0.01, 2, 11},
               {1, 0.99, 0, 0}};
  for (const auto& c : cases) {
    BloomFilterSizing s(c.n, c.p);
    EXPECT_EQ(s.numBytes, c.bytes) << c.n << " " << c.p;
    EXPECT_EQ(s.numProbes, c.probes) << c.n << " " << c.p;
  }
}

TEST(BloomFilterTest, SerializedForm) {
  BloomFilterBuilder b(1000, 0.01);
  Slice f = b.Finish();
  ASSERT_EQ(f.size(), 1215u);
  EXPECT_EQ(Fixed64(f.data()), 1199u);
  EXPECT_EQ(Fixed64(f.data() + 8), 6u);
  BloomFilter r(f);
  EXPECT_EQ(r.Size(), 1199u);
  EXPECT_GE(r.MemoryUsage(), 1199u);
}

TEST(BloomFilterTest, AddedKeysMatchAndFalsePositiveRateFitsTheSizing) {
  constexpr int kKeys = 10000;
  for (double p : {0.01, 0.05}) {
    BloomFilterBuilder b(kKeys, p);
    for (int i = 0; i < kKeys; ++i) b.AddKey("key-" + std::to_string(i));
    BloomFilter r(b.Finish());
    for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(r.KeyMayMatch("key-" + std::to_string(i)));
    int falsePositives = 0;
    constexpr int kProbes = 100000;
    for (int i = 0; i < kProbes; ++i) {
      falsePositives += r.KeyMayMatch("absent-" + std::to_string(i));
    }
    double rate = double(falsePositives) / kProbes;
    // Within a factor of 1.5 of the configured rate (the probe count is
    // truncated, so the filter runs slightly above the ideal).
    EXPECT_LT(rate, p * 1.5) << "p=" << p;
    EXPECT_GT(rate, p / 3) << "p=" << p;
  }
}

TEST(BloomFilterTest, ZeroProbesMatchEverything) {
  BloomFilterBuilder b(1, 0.99);
  b.AddHash(12345);
  Slice f = b.Finish();
  EXPECT_EQ(f.size(), 16u);
  BloomFilter r(f);
  EXPECT_TRUE(r.KeyMayMatch("anything"));
  EXPECT_EQ(r.MemoryUsage(), 0u);
}

TEST(BloomFilterTest, ProbeSequenceOfSmallFilter) {
  // n=1, p=0.01: 2 bytes, 11 probes. Hash 1 has delta 32768, a multiple of
  // 16, so every probe sets bit 1.
  BloomFilterBuilder b(1, 0.01);
  b.AddHash(1);
  Slice f = b.Finish();
  EXPECT_EQ(static_cast<uint8_t>(f[16]), 0x02);
  EXPECT_EQ(static_cast<uint8_t>(f[17]), 0x00);
  BloomFilter r(f);
  EXPECT_TRUE(r.HashMayMatch(1));
  EXPECT_FALSE(r.HashMayMatch(0));
}

TEST(BloomFilterTest, KeyHashAgreesWithHashMatch) {
  BloomFilterBuilder b(100, 0.01);
  b.AddKey("present");
  BloomFilter r(b.Finish());
  uint32_t h, expect;
  BloomKeyHash("present", &h);
  hd::MurmurHash3_x86_32("present", 7, 0x1234567, &expect);
  EXPECT_EQ(h, expect);
  EXPECT_EQ(h, KeyHash32("present"));
  EXPECT_EQ(r.KeyMayMatch("present"), r.HashMayMatch(h));
  for (const char* k : {"a", "b", "zzz"}) {
    uint32_t kh;
    BloomKeyHash(k, &kh);
    EXPECT_EQ(r.KeyMayMatch(k), r.HashMayMatch(kh));
  }
}

}  // namespace
}  // namespace larch
