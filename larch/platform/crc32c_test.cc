#include "platform/crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace hd {
namespace {

using Method = uint32_t (*)(const void*, uint64_t, uint32_t);

std::vector<Method> Methods() {
  std::vector<Method> m = {crc32c, crc32c_table_driven};
  if (crc32c_uses_sse42()) m.push_back(crc32c_sse42);
  return m;
}

TEST(Crc32c, KnownAnswers) {
  std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF), ascending(32), descending(32);
  for (int i = 0; i < 32; ++i) {
    ascending[i] = static_cast<uint8_t>(i);
    descending[i] = static_cast<uint8_t>(31 - i);
  }
  struct Case {
    const void* data;
    size_t len;
    uint32_t want;
  } cases[] = {
      {"123456789", 9, 0xE3069283},        {zeros.data(), 32, 0x8A9136AA},
      {ones.data(), 32, 0x62A8AB43},       {ascending.data(), 32, 0x46DD794E},
      {descending.data(), 32, 0x113FDB5C},
  };
  for (Method m : Methods()) {
    for (const Case& c : cases) EXPECT_EQ(m(c.data, c.len, 0), c.want);
  }
}

TEST(Crc32c, EmptyInputReturnsCrcUnchanged) {
  const char buf[16] = {};
  for (Method m : Methods()) {
    for (int align = 0; align < 8; ++align) {
      EXPECT_EQ(m(buf + align, 0, 0), 0u);
      EXPECT_EQ(m(buf + align, 0, 0xDEADBEEF), 0xDEADBEEFu);
    }
  }
}

// Every method, every start alignment and every split of the message must
// agree with a plain bitwise reference, around each stripe threshold.
uint32_t Reference(const uint8_t* p, size_t n) {
  uint32_t r = ~0u;
  for (size_t i = 0; i < n; ++i) {
    r ^= p[i];
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1) ? 0x82F63B78 : 0);
  }
  return ~r;
}

TEST(Crc32c, AllMethodsAgreeAcrossThresholdsAlignmentsAndSplits) {
  std::mt19937 rng(42);
  std::vector<uint8_t> data(24576 * 3 + 4096);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const size_t lengths[] = {1,
                            7,
                            8,
                            9,
                            767,
                            768,
                            769,
                            24575,
                            24576,
                            24577,
                            24576 + 768,
                            24576 * 2 + 1000,
                            24576 * 3 + 17};
  for (size_t len : lengths) {
    for (int align = 0; align < 8; ++align) {
      const uint8_t* p = data.data() + align;
      const uint32_t want = Reference(p, len);
      for (Method m : Methods()) {
        ASSERT_EQ(m(p, len, 0), want) << "len " << len << " align " << align;
        for (size_t split : {size_t{1}, len / 3, len / 2, len - 1}) {
          if (split == 0 || split >= len) continue;
          EXPECT_EQ(m(p + split, len - split, m(p, split, 0)), want)
              << "len " << len << " split " << split;
        }
      }
    }
  }
}

}  // namespace
}  // namespace hd
