#include "platform/hex.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace hd {
namespace {

TEST(Hex, FixedWidthForms) {
  EXPECT_EQ(to_hex(uint8_t{10}), "0x0a");
  EXPECT_EQ(to_hex(uint8_t{255}), "0xff");
  EXPECT_EQ(to_hex(uint16_t{10}), "0x000a");
  EXPECT_EQ(to_hex(uint16_t{4096}), "0x1000");
  EXPECT_EQ(to_hex(uint32_t{10}), "0x0000000a");
  EXPECT_EQ(to_hex(uint64_t{10}), "0x000000000000000a");
  EXPECT_EQ(to_hex(~uint64_t{0}), "0xffffffffffffffff");
}

TEST(Hex, ByteRanges) {
  const uint8_t bytes[] = {0x01, 0xab};
  EXPECT_EQ(to_hex(bytes, 2), "0x01 0xab");
  EXPECT_EQ(hex_encode(bytes, 2), "01ab");
  EXPECT_EQ(to_hex(bytes, 0), "");
  EXPECT_EQ(hex_encode(bytes, 0), "");
  const uint8_t zero = 0;
  EXPECT_EQ(to_hex(&zero, 1), "0x00");
}

TEST(Hex, FromHexParses) {
  struct Case {
    const char* text;
    uint64_t want;
  } cases[] = {
      {"", 0},
      {"0x", 0},
      {"0", 0},
      {"ff", 255},
      {"FF", 255},
      {"0xff", 255},
      {"0xffffffffffffffff", 18446744073709551615ULL},
      {"0000000000000001", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(from_hex(c.text), c.want) << c.text;
}

TEST(Hex, FromHexRejects) {
  try {
    from_hex("ffffffffffffffff0");
    FAIL() << "no throw";
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), "hd::from_hex: input string too long: 17");
  }
  EXPECT_THROW(from_hex("00000000000000000"), std::overflow_error);
  for (const char* bad : {"0X1", "1x", " 1", "-1", "g"}) {
    try {
      from_hex(bad);
      FAIL() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "hd::from_hex_digit: character was not in hexadecimal range");
    }
  }
}

}  // namespace
}  // namespace hd
