#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64Test, RoundTripAndErrors) {
  for (std::string s : {"", "a", "ab", "abc", "abcd"}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back.ok()) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_FALSE(Base64Decode("abc").ok());
  EXPECT_FALSE(Base64Decode("a=bc").ok());
  EXPECT_FALSE(Base64Decode("ab c").ok());
}

TEST(Base64Test, KnownTexts) {
  EXPECT_EQ(Base64Encode("user:pass"), "dXNlcjpwYXNz");
  auto d = Base64Decode("dXNlcjpwYXNz");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, "user:pass");
  EXPECT_EQ(Base64Decode("dXN!cjpw").error().Message(), "illegal base64 data at input byte 3");
}

TEST(Base64Test, EveryByteValueAndMisplacedPadding) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n : {size_t{254}, size_t{255}, size_t{256}}) {
    auto back = Base64Decode(Base64Encode(all.substr(0, n)));
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, all.substr(0, n));
  }
  EXPECT_EQ(Base64Encode(std::string("\xff\xfe", 2)), "//4=");
  for (const char* bad : {"====", "a===", "ab=c", "YQ==YQ=="}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace base
