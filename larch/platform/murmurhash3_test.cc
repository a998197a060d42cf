#include "platform/murmurhash3.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace hd {
namespace {

uint32_t Hash32(const std::string& s, uint32_t seed) {
  uint32_t out;
  MurmurHash3_x86_32(s.data(), static_cast<int>(s.size()), seed, &out);
  return out;
}

TEST(MurmurHash3, X86_32KnownAnswers) {
  struct Case {
    std::string key;
    uint32_t seed;
    uint32_t want;
  } cases[] = {
      {"", 0, 0},
      {"", 1, 0x514E28B7},
      {"", 0xffffffff, 0x81F16F39},
      {std::string(4, '\0'), 0, 0x2362F9DE},
      {"a", 0x9747b28c, 0x7FA09EA6},
      {"ab", 0x9747b28c, 0x74875592},
      {"abc", 0x9747b28c, 0xC84A62DD},
      {"abcd", 0x9747b28c, 0xF0478627},
      {"aaaa", 0x9747b28c, 0x5A97808A},
      {"Hello, world!", 0x9747b28c, 0x24884CBA},
      {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x2FA826CD},
  };
  for (const Case& c : cases) EXPECT_EQ(Hash32(c.key, c.seed), c.want) << c.key;
}

TEST(MurmurHash3, X64_128FirstWordKnownAnswer) {
  const std::string key = "The quick brown fox jumps over the lazy dog";
  uint64_t out[2] = {0, 0x1111111111111111ULL};
  MurmurHash3_x64_128(key.data(), static_cast<int>(key.size()), 0, out);
  EXPECT_EQ(out[0], 0xe34bbc7bbc071b6cULL);
  EXPECT_EQ(out[1], 0x1111111111111111ULL);  // only 64 bits are written
}

TEST(MurmurHash3, X86_128WritesOnlyTheFirstEightBytes) {
  uint8_t out[16];
  std::memset(out, 0xAB, sizeof(out));
  MurmurHash3_x86_128("", 0, 0, out);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 0) << i;  // empty key, seed 0 hashes to 0
  for (int i = 8; i < 16; ++i) EXPECT_EQ(out[i], 0xAB) << i;
  const std::string key(31, 'x');  // every tail branch of the block loop
  MurmurHash3_x86_128(key.data(), static_cast<int>(key.size()), 0x1234567, out);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(out[i], 0xAB) << i;
}

}  // namespace
}  // namespace hd
