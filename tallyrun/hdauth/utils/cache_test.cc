#include "hdauth/utils/cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "hdauth/utils/program.h"

namespace hdauth::utils {
namespace {

using StringCache = Cache<std::string, int>;

// The ring's slots as text ("-" for an empty one) and the next slot.
std::string Ring(const StringCache& c) {
  int64_t next = 0;
  std::string out;
  for (const auto& k : c.SlotsForTesting(&next)) out += (k ? *k : "-") + ",";
  return out + " next=" + std::to_string(next);
}

TEST(Cache, EvictsOldestInsertion) {
  StringCache c(3);
  for (const char* k : {"a", "b", "c", "d"}) EXPECT_TRUE(c.Add(k, 1));
  EXPECT_EQ(c.Get("a"), nullptr);
  ASSERT_NE(c.Get("b"), nullptr);
  EXPECT_NE(c.Get("d"), nullptr);
  CacheStats s = c.GetStats();
  EXPECT_EQ(s.max_size, 3);
  EXPECT_EQ(s.size, 3);
  EXPECT_EQ(s.hits, 2u);
  EXPECT_EQ(s.misses, 1u);
}

TEST(Cache, HitDoesNotRefreshAndDuplicateAddKeepsPlace) {
  StringCache c(2);
  c.Add("a", 1);
  c.Add("b", 2);
  EXPECT_NE(c.Get("a"), nullptr);
  EXPECT_FALSE(c.Add("a", 99));
  EXPECT_EQ(*c.Get("a"), 1);
  c.Add("c", 3);  // still evicts a, the oldest insertion
  EXPECT_EQ(c.Get("a"), nullptr);
  EXPECT_EQ(*c.Get("b"), 2);
}

TEST(Cache, ShrinkFullAndGrowBack) {
  StringCache c(4);
  for (const char* k : {"a", "b", "c", "d"}) c.Add(k, 1);
  ASSERT_TRUE(c.UpdateSize(2));
  EXPECT_EQ(Ring(c), "c,d, next=0");
  EXPECT_EQ(c.Get("a"), nullptr);
  EXPECT_EQ(c.Get("b"), nullptr);
  ASSERT_TRUE(c.UpdateSize(4));
  EXPECT_EQ(Ring(c), "c,d,-,-, next=2");
  c.Add("e", 1);
  c.Add("f", 1);
  c.Add("g", 1);  // evicts c
  EXPECT_EQ(c.Get("c"), nullptr);
  EXPECT_EQ(Ring(c), "g,d,e,f, next=1");
}

TEST(Cache, ShrinkAfterWrap) {
  StringCache c(4);
  for (const char* k : {"a", "b", "c", "d", "e"}) c.Add(k, 1);
  EXPECT_EQ(Ring(c), "e,b,c,d, next=1");
  ASSERT_TRUE(c.UpdateSize(2));
  EXPECT_EQ(Ring(c), "d,e, next=0");
  EXPECT_EQ(c.Get("b"), nullptr);
  EXPECT_EQ(c.Get("c"), nullptr);
  EXPECT_EQ(c.GetStats().size, 2);
}

TEST(Cache, ShrinkThatWrapsRound) {
  StringCache c(4);
  for (const char* k : {"a", "b", "c", "d", "e", "f", "g"}) c.Add(k, 1);
  EXPECT_EQ(Ring(c), "e,f,g,d, next=3");  // d oldest
  ASSERT_TRUE(c.UpdateSize(1));
  EXPECT_EQ(Ring(c), "g, next=0");
  ASSERT_TRUE(c.UpdateSize(3));
  c.Add("h", 1);
  EXPECT_EQ(Ring(c), "g,h,-, next=2");
}

TEST(Cache, ShrinkNotFullAndGrowNotFull) {
  StringCache c(5);
  for (const char* k : {"a", "b", "c"}) c.Add(k, 1);
  ASSERT_TRUE(c.UpdateSize(2));
  EXPECT_EQ(Ring(c), "b,c, next=0");
  StringCache g(3);
  g.Add("x", 1);
  ASSERT_TRUE(g.UpdateSize(5));
  EXPECT_EQ(Ring(g), "x,-,-,-,-, next=1");
}

TEST(Cache, UpdateSizeRefusals) {
  StringCache c(3);
  c.Add("a", 1);
  for (int64_t n : {0, -1, 3}) EXPECT_FALSE(c.UpdateSize(n)) << n;
  EXPECT_EQ(Ring(c), "a,-,-, next=1");
}

TEST(Cache, ConcurrentGetsAndAdds) {
  Cache<int, int> c(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2) {
          c.Add(i % 200, i);
        } else {
          if (auto v = c.Get(i % 200)) {
            EXPECT_GE(*v, 0);
          }
        }
        if (i % 500 == 0) c.UpdateSize(32 + (i / 500) % 3 * 16);
      }
    });
  }
  for (auto& th : threads) th.join();
  CacheStats s = c.GetStats();
  EXPECT_LE(s.size, s.max_size);
  EXPECT_EQ(s.hits + s.misses, 4000u);
}

TEST(Program, BaseName) { EXPECT_EQ(ProgramBaseName(), "tallyrun_hdauth_utils_test"); }

}  // namespace
}  // namespace hdauth::utils
