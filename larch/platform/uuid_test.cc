#include "platform/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace hd::uuid {
namespace {

uuid Counting() {
  uuid id;
  for (uint8_t i = 0; i < 16; ++i) id.bytes[i] = i;
  return id;
}

TEST(Uuid, TextFormRoundTrips) {
  EXPECT_EQ(to_string(Counting()), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(from_string("00010203-0405-0607-0809-0a0b0c0d0e0f"), Counting());
  EXPECT_EQ(from_string("00010203-0405-0607-0809-0A0B0C0D0E0F"), Counting());
}

TEST(Uuid, RefusesOtherTexts) {
  const char* bad[] = {
      "000102030405060708090a0b0c0d0e0f",
      "{00010203-0405-0607-0809-0a0b0c0d0e0f}",
      "00010203-0405-0607-0809-0a0b0c0d0e0",
      "00010203-0405-0607-0809-0a0b0c0d0e0f ",
      " 00010203-0405-0607-0809-0a0b0c0d0e0f",
      "00010203+0405-0607-0809-0a0b0c0d0e0f",
      "0001020-30405-0607-0809-0a0b0c0d0e0f",
      "00010203-0405-0607-0809-0a0b0c0d0e0g",
      "",
  };
  for (const char* text : bad) {
    try {
      from_string(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "hd::uuid::from_string: Failed to convert string");
    }
  }
}

TEST(Uuid, RandomIsVersionFourAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string text = to_string(random());
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_TRUE(seen.insert(text).second);
    EXPECT_EQ(to_string(from_string(text)), text);
  }
}

}  // namespace
}  // namespace hd::uuid
