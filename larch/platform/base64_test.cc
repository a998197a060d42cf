#include "platform/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace hd::base64 {
namespace {

std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, KnownEncodings) {
  struct Case {
    std::string bytes;
    const char* standard;
    const char* url_safe;
  } cases[] = {
      {"", "", ""},
      {"a", "YQ==", "YQ"},
      {"ab", "YWI=", "YWI"},
      {"abc", "YWJj", "YWJj"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {Bytes({0xFB, 0xFF}), "+/8=", "-_8"},
      {Bytes({0x00, 0x00, 0x00}), "AAAA", "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.bytes), c.standard);
    EXPECT_EQ(encodeUrlSafe(c.bytes), c.url_safe);
    EXPECT_EQ(decode(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(decodeUrlSafe(c.url_safe), c.bytes) << c.url_safe;
  }
}

TEST(Base64, RoundTripsRandomBytes) {
  std::mt19937 random(7);
  for (size_t n = 0; n < 300; ++n) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    ASSERT_EQ(encode(bytes).size(), (n + 2) / 3 * 4);
    ASSERT_EQ(decode(encode(bytes)), bytes);
    ASSERT_EQ(decodeUrlSafe(encodeUrlSafe(bytes)), bytes);
  }
}

TEST(Base64, SkipsWhiteSpace) {
  EXPECT_EQ(decode(" Zm9v\nYmFy\r\n"), "foobar");
  EXPECT_EQ(decodeUrlSafe("YW I"), "ab");
}

TEST(Base64, RefusesMalformedText) {
  const char* standard_bad[] = {
      "YQ=*",     "*AAA", "YQ",   "YWI",   "Y",    "YQ===", "YQ=",
      "YQ==YQ==", "-_8=", "YR==", "YWJ=x", "====", "AAAA=", "YWJ==",
  };
  for (const char* text : standard_bad) {
    try {
      decode(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "hd::base64::decode invalid input");
    }
  }
  for (const char* text : {"+/8", "Y", "YQ=x", "YQ===", "a*"}) {
    EXPECT_THROW(decodeUrlSafe(text), std::invalid_argument) << text;
  }
  // The URL-safe decoder takes padding when it is there.
  EXPECT_EQ(decodeUrlSafe("YQ=="), "a");
}

}  // namespace
}  // namespace hd::base64
