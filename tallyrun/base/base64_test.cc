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

}  // namespace
}  // namespace base
