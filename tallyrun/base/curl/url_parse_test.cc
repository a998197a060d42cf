#include "base/curl/url_parse.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Url, ParseURLUserInformation) {
  auto u = ParseURL("http://%40clustermgr:p%3Aw@127.0.0.1:9000/rev?x=1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->user, "@clustermgr");
  EXPECT_EQ(u->password, "p:w");
  EXPECT_EQ(u->host, "127.0.0.1");
  EXPECT_EQ(u->port, "9000");
  EXPECT_EQ(u->path, "/rev");
  EXPECT_EQ(u->raw_query, "x=1");
  auto bare = ParseURL("http://[::1]:9000");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->user, "");
  EXPECT_EQ(bare->password, "");
  EXPECT_EQ(bare->host, "::1");
}

TEST(Url, ParseURLParts) {
  struct Case {
    const char *text, *scheme, *host, *port, *path, *query;
  } cases[] = {
      {"https://node1:18091/pools/default?x=1#f", "https", "node1", "18091", "/pools/default",
       "x=1"},
      {"http://h", "http", "h", "", "", ""},
      {"http://h?q", "http", "h", "", "", "q"},
      {"http://h/", "http", "h", "", "/", ""},
      {"haldens://[fe80::1]:11207", "haldens", "fe80::1", "11207", "", ""},
      {"http://h/a//b/../c", "http", "h", "", "/a//b/../c", ""},  // the path as written
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u.ok()) << c.text << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->raw_query, c.query) << c.text;
  }
}

TEST(Url, ParseURLErrorsNameTheText) {
  for (const char* bad : {"http://[bad", "", "http://h:99999"}) {
    auto u = ParseURL(bad);
    ASSERT_FALSE(u.ok()) << bad;
    EXPECT_EQ(u.error().Message().rfind(std::string("parse ") + bad + ": ", 0), 0u)
        << u.error().Message();
  }
}

}  // namespace
}  // namespace base
