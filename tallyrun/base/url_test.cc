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
  // A whole segment keeps only the sub-delimiters that cannot split it.
  EXPECT_EQ(PathSegmentEscape("travel data/2024"), "travel%20data%2F2024");
  EXPECT_EQ(PathSegmentEscape(std::string("$&+:=@-._~,;?%\0", 15)), "$&+:=@-._~%2C%3B%3F%25%00");
  EXPECT_EQ(EncodeQuery({{"b", {"2"}}, {"a", {"x y", "z"}}}), "a=x+y&a=z&b=2");
}

TEST(Url, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  };
  const Case cases[] = {
      {"10.0.0.1:11210", "10.0.0.1", "11210", nullptr},
      {"[::1]:8091", "::1", "8091", nullptr},
      {"h:", "h", "", nullptr},
      {"h", nullptr, nullptr, "address h: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]:1:2", nullptr, nullptr, "address [::1]:1:2: too many colons in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"a]:80", nullptr, nullptr, "address a]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = base::SplitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

}  // namespace
}  // namespace base
