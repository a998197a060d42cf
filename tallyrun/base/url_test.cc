#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Url, ParseQuery) {
  auto q = ParseQuery("network=external&a=1&a=%32&b=x+y&empty=");
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_EQ((*q)["network"], std::vector<std::string>{"external"});
  EXPECT_EQ((*q)["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ((*q)["b"], std::vector<std::string>{"x y"});
  EXPECT_EQ((*q)["empty"], std::vector<std::string>{""});
  EXPECT_TRUE(ParseQuery("")->empty());
}

TEST(Url, ParseQueryErrors) {
  EXPECT_EQ(ParseQuery("a=1;b=2").error().Message(), "invalid semicolon separator in query");
  EXPECT_EQ(ParseQuery("a=%zz").error().Message(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(ParseQuery("a=%4").error().Message(), R"(invalid URL escape "%4")");
}

TEST(Url, Escaping) {
  EXPECT_EQ(QueryEscape("a b&c/d"), "a+b%26c%2Fd");
  EXPECT_EQ(PathEscape("a b/c@d"), "a%20b%2Fc@d");
  EXPECT_EQ(EncodeQuery({{"b", {"2"}}, {"a", {"x y", "z"}}}), "a=x+y&a=z&b=2");
}

}  // namespace
}  // namespace base
