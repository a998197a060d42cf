#include "base/crypto/base64.h"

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

// White space around or inside the text is refused like any other byte,
// with the position of the first one.
TEST(Base64Test, WhiteSpaceIsIllegal) {
  struct Case {
    const char* in;
    const char* error;
  };
  for (const Case& c : {Case{" YQ=", "illegal base64 data at input byte 0"},
                        Case{"YQ= ", "illegal base64 data at input byte 2"},
                        Case{"YQ\n=", "illegal base64 data at input byte 2"},
                        Case{"dXNl\ncjpw", "illegal base64 data: length is not a multiple of 4"}}) {
    auto r = Base64Decode(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace base
