#include "lsm/memtable/key_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace larch {
namespace {

uint64_t Key(uint64_t i) { return MemtableKeyFilter::Hash("key-" + std::to_string(i)); }
uint64_t Hash(const std::string& key) { return MemtableKeyFilter::Hash(key); }

TEST(MemtableKeyFilterTest, EveryAddedKeyIsFoundAcrossSegments) {
  constexpr uint64_t kFirst = MemtableKeyFilter::kFirstSegmentKeys;
  // Segments of 1, 2, 4, 8 ... times the first: these counts end inside the
  // first, exactly at its end, one past it, and inside the fourth.
  for (const uint64_t n : {uint64_t{0}, uint64_t{1}, kFirst, kFirst + 1, 10 * kFirst}) {
    MemtableKeyFilter f;
    uint64_t grown = 0;
    for (uint64_t i = 0; i < n; ++i) grown += f.Add(Key(i));
    EXPECT_EQ(grown, f.MemoryUsed()) << n;
    EXPECT_EQ(f.MemoryUsed() != 0, n != 0) << n;
    uint64_t missed = 0;
    for (uint64_t i = 0; i < n; ++i) missed += f.MayContain(Key(i)) ? 0 : 1;
    EXPECT_EQ(missed, 0u) << n;
    // Keys never added are mostly refused: about one in a hundred errs per
    // full segment.
    uint64_t wrong = 0;
    for (uint64_t i = 0; i < 20000; ++i) wrong += f.MayContain(Hash("other-" + std::to_string(i)));
    EXPECT_LE(wrong, 20000 * 5 / 100) << n;
  }
}

TEST(MemtableKeyFilterTest, EmptyAndBinaryKeys) {
  MemtableKeyFilter f;
  EXPECT_FALSE(f.MayContain(MemtableKeyFilter::Hash(Slice())));
  f.Add(MemtableKeyFilter::Hash(Slice()));
  const std::string binary("\0\xff\0", 3);
  f.Add(MemtableKeyFilter::Hash(Slice(binary)));
  EXPECT_TRUE(f.MayContain(MemtableKeyFilter::Hash(Slice())));
  EXPECT_TRUE(f.MayContain(MemtableKeyFilter::Hash(Slice(binary))));
}

TEST(MemtableKeyFilterTest, PastItsLastSegmentEveryKeyMayBePresent) {
  MemtableKeyFilter f(2);
  const uint64_t n = 3 * MemtableKeyFilter::kFirstSegmentKeys;
  for (uint64_t i = 0; i < n; ++i) f.Add(Key(i));
  EXPECT_FALSE(f.MayContain(Hash("never-added-1")));
  // The key that does not fit is still reported, and so is every other.
  EXPECT_EQ(f.Add(Hash("one-too-many")), 0u);
  EXPECT_TRUE(f.MayContain(Hash("one-too-many")));
  EXPECT_TRUE(f.MayContain(Hash("never-added-1")));
  EXPECT_TRUE(f.MayContain(Key(n - 1)));
}

TEST(MemtableKeyFilterTest, ReadersBesideTheWriterFindEveryPublishedKey) {
  MemtableKeyFilter f;
  constexpr uint64_t kKeys = 7 * MemtableKeyFilter::kFirstSegmentKeys;
  std::atomic<uint64_t> published{0};
  std::atomic<uint64_t> missed{0};
  std::thread reader([&] {
    uint64_t i = 0;
    while (i < kKeys) {
      const uint64_t upTo = published.load(std::memory_order_acquire);
      for (; i < upTo; ++i) {
        if (!f.MayContain(Key(i))) missed.fetch_add(1);
      }
    }
  });
  for (uint64_t i = 0; i < kKeys; ++i) {
    f.Add(Key(i));
    published.store(i + 1, std::memory_order_release);
  }
  reader.join();
  EXPECT_EQ(missed.load(), 0u);
}

}  // namespace
}  // namespace larch
