#include "toolkit/connstr.h"

#include <gtest/gtest.h>

namespace toolkit {
namespace {

// Records the SRV names asked for and answers from a fixed table.
struct FakeDns {
  std::vector<std::string> asked;
  std::map<std::string, std::vector<std::string>> records;
  SrvLookupFn fn() {
    return [this](const std::string& name) {
      asked.push_back(name);
      auto it = records.find(name);
      return it == records.end() ? std::vector<std::string>() : it->second;
    };
  }
};

ResolvedConnectionString MustResolve(const std::string& text, FakeDns& dns) {
  auto cs = Parse(text);
  EXPECT_TRUE(cs.ok()) << text << ": " << cs.error().Message();
  auto r = cs->Resolve(dns.fn());
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().Message();
  return *r;
}

TEST(ConnectionString, ParsesHostsAndPorts) {
  auto cs = Parse("h1,h2:9000");
  ASSERT_TRUE(cs.ok());
  EXPECT_EQ(cs->Scheme, "");
  EXPECT_EQ(cs->Addresses, (std::vector<Address>{{"h1", 0}, {"h2", 9000}}));
  EXPECT_FALSE(cs->Params);

  auto v6 = Parse("halden://[::1]:8091;other");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->Addresses, (std::vector<Address>{{"[::1]", 8091}, {"other", 0}}));
}

TEST(ConnectionString, DropsCredentialsAndPathKeepsParams) {
  auto cs = Parse("https://user:secret@node:18091/some/path?network=external");
  ASSERT_TRUE(cs.ok());
  EXPECT_EQ(cs->Scheme, "https");
  EXPECT_EQ(cs->Addresses, (std::vector<Address>{{"node", 18091}}));
  ASSERT_TRUE(cs->Params);
  EXPECT_EQ(cs->Params->at("network"), std::vector<std::string>{"external"});
}

TEST(ConnectionString, MaskPasswordHidesOnlyThePassword) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"Administrator:S3cret@127.0.0.1:8091", "Administrator:***@127.0.0.1:8091"},
      {"haldens://u:p@ss:w/rd?@h1,h2:18091", "haldens://u:***@h1,h2:18091"},
      {"halden://u:p\xc3\xa4ss w\"o'rd%41@[::1]:8091", "halden://u:***@[::1]:8091"},
      {"u:@h", "u:***@h"},
      {"127.0.0.1:8091", "127.0.0.1:8091"},
      {"halden://h1:8091,h2:8091", "halden://h1:8091,h2:8091"},
      {"user@h:8091", "user@h:8091"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskPassword(c.text), c.want) << c.text;
}

TEST(ConnectionString, ParseErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"ftp://h", "bad scheme"},
      {"h:99999", "bad port"},
      {"", "parsed connection string contains no addresses"},
      {"http://", "parsed connection string contains no addresses"},
      {"h?a=1;b=2", "invalid semicolon separator in query"},
      {"h?a=%zz", "invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    auto cs = Parse(c.text);
    ASSERT_FALSE(cs.ok()) << c.text;
    EXPECT_EQ(cs.error().Message(), c.want) << c.text;
  }
}

// Parse reads "::1:8091" as host "1" and port 8091, and "[::1]]:8091" as
// host "[::1]]"; the check refuses a host with more than one ":" outside
// brackets or a bracket out of place, and lets every other form by.
TEST(ConnectionString, UnbracketedIPv6IsRefused) {
  const std::string colons =
      "\" holds \":\" outside brackets: an IPv6 address goes in brackets, as in \"[::1]:8091\"";
  const std::string brackets =
      "\" holds a bracket out of place: an IPv6 address goes in one pair of brackets, as in "
      "\"[::1]:8091\"";
  struct Case {
    const char* text;
    const char* host;  // the host quoted in the error; null when accepted
    bool bracket = false;  // refused for a bracket, not for its colons
  } cases[] = {
      {"halden://::1:8091", "::1:8091"},
      {"::1", "::1"},
      {"haldens://h1,fe80::1", "fe80::1"},
      {"halden://h1;::127.0.0.1:8091", "::127.0.0.1:8091"},
      {"halden://[::1]]:1:2", "[::1]]:1:2"},
      {"halden://u:p:w@::1", "u:***@::1"},
      {"halden://[::1]]:8091", "[::1]]:8091", true},
      {"halden://[::1]]", "[::1]]", true},
      {"halden://[[::1]:8091", "[[::1]:8091", true},
      {"halden://[::1]x:8091", "[::1]x:8091", true},
      {"halden://[::1]:80a", "[::1]:80a", true},
      {"halden://h1,h2]:8091", "h2]:8091", true},
      {"halden://[]:8091", "[]:8091", true},
      {"halden://h[1", "h[1", true},
      {"halden://[::1", "[::1"},
      {"halden://[::1]:8091", nullptr},
      {"halden://[::1]:", nullptr},
      {"[::1]", nullptr},
      {"halden://[fe80::1%25eth0]:8091,h2:8091", nullptr},
      {"halden://user:pw@10.0.0.1:8091/path?network=external", nullptr},
      {"h1,h2:9000", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const base::Error err = CheckIPv6Brackets(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(err) << c.text << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(),
                "the host \"" + std::string(c.host) + (c.bracket ? brackets : colons))
          << c.text;
    }
  }
}

TEST(ConnectionString, ResolveFillsPortsAndTls) {
  FakeDns dns;
  struct Case {
    const char* text;
    bool tls;
    std::vector<Address> want;
  } cases[] = {
      {"h1,h2:9000", false, {{"h1", 8091}, {"h2", 9000}}},
      {"https://h:8091", true, {{"h", 18091}}},
      {"http://h:18091", false, {{"h", 18091}}},
      {"haldens://h", true, {{"h", 18091}}},
      {"haldens://node1:11207", true, {{"node1", 11207}}},
      {"halden://10.0.0.1", false, {{"10.0.0.1", 8091}}},
  };
  for (const Case& c : cases) {
    const auto r = MustResolve(c.text, dns);
    EXPECT_EQ(r.UseSSL, c.tls) << c.text;
    EXPECT_EQ(r.Addresses, c.want) << c.text;
  }
  // Only the bare host names under halden/haldens were looked up.
  EXPECT_EQ(dns.asked, std::vector<std::string>{"_haldens._tcp.h"});
}

TEST(ConnectionString, SrvRecordsReplaceTheHost) {
  FakeDns dns;
  const auto none = MustResolve("halden://node1", dns);
  EXPECT_EQ(dns.asked, std::vector<std::string>{"_halden._tcp.node1"});
  EXPECT_EQ(none.Addresses, (std::vector<Address>{{"node1", 8091}}));

  dns.records["_haldens._tcp.cluster"] = {"a.example.", "b.example"};
  const auto srv = MustResolve("haldens://cluster?network=external", dns);
  EXPECT_TRUE(srv.UseSSL);
  EXPECT_EQ(srv.Addresses, (std::vector<Address>{{"a.example", 18091}, {"b.example", 18091}}));
  EXPECT_FALSE(srv.Params);  // an SRV result carries no parameters
}

}  // namespace
}  // namespace toolkit
