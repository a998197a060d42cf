#include "hdcore/connstr/connstr.h"

#include <gtest/gtest.h>

namespace hdcore::connstr {
namespace {

std::string Hosts(const std::vector<Address>& hosts) {
  std::string out;
  for (const auto& a : hosts) {
    if (!out.empty()) out += ',';
    out += a.Host + ":" + std::to_string(a.Port);
  }
  return out;
}

struct Lookups {
  std::vector<std::string> asked;
  std::vector<SrvTarget> answer;
  SrvLookupFn fn() {
    return [this](const std::string& s, const std::string& p, const std::string& n) {
      asked.push_back("_" + s + "._" + p + "." + n);
      return answer;
    };
  }
};

TEST(ConnStrTest, ResolveTable) {
  struct Case {
    const char* text;
    const char* kv;
    const char* http;
    bool secure;
  } cases[] = {
      {"halden://a,b", "a:11210,b:11210", "a:8091,b:8091", false},
      {"halden://a;b", "a:11210,b:11210", "a:8091,b:8091", false},
      {"halden://a:11210", "a:11210", "a:8091", false},
      {"halden://a:12000", "a:12000", "", false},
      {"haldens://a:11210", "a:11210", "", true},
      {"haldens://a", "a:11207", "a:18091", true},
      {"http://a:8091", "a:11210", "a:8091", false},
      {"http://a:9000", "", "a:9000", false},
      {"a", "a:11210", "a:8091", false},
      {"", "127.0.0.1:11210", "127.0.0.1:8091", false},
      {"halden://[::1]:11210", "[::1]:11210", "[::1]:8091", false},
      {"halden://fe80::1", "fe80:11210,1:11210", "fe80:8091,1:8091", false},
      {"halden://user:pw@h1,h2", "h1:11210,h2:11210", "h1:8091,h2:8091", false},
      {"halden://h:", "h:11210", "h:8091", false},
  };
  for (const auto& c : cases) {
    auto spec = Parse(c.text);
    ASSERT_TRUE(spec.ok()) << c.text << ": " << spec.error().Message();
    Lookups dns;
    auto r = Resolve(*spec, dns.fn());
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(Hosts(r->KVHosts), c.kv) << c.text;
    EXPECT_EQ(Hosts(r->HTTPHosts), c.http) << c.text;
    EXPECT_EQ(r->Secure, c.secure) << c.text;
    EXPECT_FALSE(r->Srv) << c.text;
  }
}

TEST(ConnStrTest, ParseDetails) {
  auto spec = Parse("halden://h:99999/my%20bucket?x=1&x=2&y");
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(spec->Addresses[0].Port, 99999);
  EXPECT_EQ(spec->Bucket, "my bucket");
  ASSERT_TRUE(spec->Options);
  EXPECT_EQ(spec->Options->at("x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(spec->Options->at("y"), (std::vector<std::string>{""}));
  EXPECT_EQ(Parse("halden://h/my+bucket")->Bucket, "my bucket");
  EXPECT_FALSE(Parse("halden://h")->Options);
  EXPECT_EQ(Parse("halden://h:")->Addresses[0].Port, -1);
}

TEST(ConnStrTest, ParseErrors) {
  EXPECT_EQ(Parse("halden2://h").error().Message(), "bad scheme");
  EXPECT_EQ(Parse("clustermgr://a,b").error().Message(),
            "clustermgr scheme can only be used with a single host");
  EXPECT_FALSE(Parse("halden://h:99999999999").ok());
  EXPECT_FALSE(Parse("halden://h/bad%zz").ok());
  EXPECT_FALSE(Parse("halden://h?a=1;b=2").ok());
  EXPECT_FALSE(Parse("halden://h?a=%").ok());
}

TEST(ConnStrTest, ResolveErrorsAndManager) {
  EXPECT_EQ(Resolve(*Parse("a:11210"), nullptr).error().Message(), "ambiguous port without scheme");
  EXPECT_EQ(Resolve(*Parse("halden://a:8091"), nullptr).error().Message(),
            "halden://host:8091 not supported for halden:// scheme. Use halden://host");
  EXPECT_EQ(Resolve(*Parse("haldens://a:8091"), nullptr).error().Message(),
            "halden://host:8091 not supported for halden:// scheme. Use halden://host");
  EXPECT_EQ(Resolve(*Parse("clustermgrs://h"), nullptr).error().Message(), "bad scheme");
  auto mgr = Resolve(*Parse("clustermgr://a"), nullptr);
  ASSERT_TRUE(mgr.ok());
  EXPECT_TRUE(mgr->Secure);
  EXPECT_EQ(*mgr->ManagerHost, (Address{"a", 8091}));
  EXPECT_TRUE(mgr->KVHosts.empty() && mgr->HTTPHosts.empty());
  EXPECT_EQ(*Resolve(*Parse("clustermgr://a:9000"), nullptr)->ManagerHost, (Address{"a", 9000}));
  EXPECT_EQ(*Resolve(*Parse("clustermgr://"), nullptr)->ManagerHost, (Address{"127.0.0.1", 8091}));
}

TEST(ConnStrTest, SrvRule) {
  Lookups none;
  auto r = Resolve(*Parse("halden://h"), none.fn());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(none.asked, (std::vector<std::string>{"_halden._tcp.h"}));
  EXPECT_EQ(Hosts(r->KVHosts), "h:11210");
  EXPECT_FALSE(r->Srv);

  for (const char* no_dns :
       {"halden://10.0.0.1", "halden://h:11210", "halden://a,b", "http://h", "halden://[::1]"}) {
    Lookups dns;
    ASSERT_TRUE(Resolve(*Parse(no_dns), dns.fn()).ok());
    EXPECT_TRUE(dns.asked.empty()) << no_dns;
  }

  Lookups answered;
  answered.answer = {{"n1.example.", 11210}, {"n2.example", 11999}};
  auto srv = Resolve(*Parse("haldens://cluster.example"), answered.fn());
  ASSERT_TRUE(srv.ok());
  EXPECT_EQ(answered.asked, (std::vector<std::string>{"_haldens._tcp.cluster.example"}));
  EXPECT_EQ(Hosts(srv->KVHosts), "n1.example:11210,n2.example:11999");
  EXPECT_TRUE(srv->HTTPHosts.empty());
  ASSERT_TRUE(srv->Srv);
  EXPECT_EQ(srv->Srv->Proto, "tcp");
  EXPECT_EQ(srv->Srv->Scheme, "haldens");
  EXPECT_EQ(srv->Srv->Host, "cluster.example");
}

TEST(ConnStrTest, HostIsIpAddress) {
  EXPECT_TRUE(internal::HostIsIpAddress("10.0.0.1"));
  EXPECT_TRUE(internal::HostIsIpAddress("::1"));
  EXPECT_TRUE(internal::HostIsIpAddress("[anything"));
  EXPECT_FALSE(internal::HostIsIpAddress("host"));
  EXPECT_FALSE(internal::HostIsIpAddress("10.0.0"));
}

}  // namespace
}  // namespace hdcore::connstr
