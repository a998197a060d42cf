#include "hdconnstr/hdconnstr.h"

#include <gtest/gtest.h>

namespace hdconnstr {
namespace {

SrvLookupFn NoDns() {
  return [](const std::string&, const std::string&, const std::string&) {
    return std::vector<hdcore::connstr::SrvTarget>{};
  };
}

base::Result<ResolvedSpec> ResolveText(const char* text) {
  auto spec = Parse(text);
  if (!spec.ok()) return spec.error();
  return Resolve(*spec, NoDns());
}

TEST(HdConnStrTest, Halden2Gateway) {
  EXPECT_EQ(*ResolveText("halden2://h")->GatewayHost, (Address{"h", 18098}));
  EXPECT_EQ(*ResolveText("halden2://h:443")->GatewayHost, (Address{"h", 443}));
  EXPECT_EQ(*ResolveText("halden2://")->GatewayHost, (Address{"127.0.0.1", 18098}));
  EXPECT_TRUE(ResolveText("halden2://h")->Secure);
  EXPECT_TRUE(ResolveText("halden2://h")->KVHosts.empty());
  EXPECT_EQ(ResolveText("halden2://h/b").error().Message(),
            "halden2 scheme cannot only be used with bucket option");
  EXPECT_EQ(ResolveText("halden2://a,b").error().Message(),
            "halden2 scheme can only be used with a single host");
}

TEST(HdConnStrTest, ClustermgrSchemes) {
  EXPECT_EQ(*ResolveText("clustermgrs://h")->ManagerHost, (Address{"h", 8091}));
  EXPECT_EQ(*ResolveText("clustermgr://h:18091")->ManagerHost, (Address{"h", 18091}));
  EXPECT_EQ(ResolveText("clustermgr://a,b").error().Message(),
            "clustermgr schemes can only be used with a single host");
  EXPECT_EQ(ResolveText("weird://h").error().Message(), "bad scheme");
  EXPECT_EQ(Parse("we ird+x://h")->Scheme, "we ird+x") << "any scheme text parses";
}

TEST(HdConnStrTest, SameRulesAsTheCore) {
  EXPECT_EQ(ResolveText("a:11210").error().Message(), "ambiguous port without scheme");
  auto r = ResolveText("haldens://a");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->KVHosts, (std::vector<Address>{{"a", 11207}}));
  EXPECT_EQ(r->HTTPHosts, (std::vector<Address>{{"a", 18091}}));
}

TEST(HdConnStrTest, StringAndOptions) {
  auto spec = Parse("halden://h1,h2:11210/b?y=2&x=1&x=0");
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(spec->String(), "halden://h1,h2:11210/b?x=1&x=0&y=2");
  EXPECT_EQ(spec->GetOptionString("x"), "1");
  EXPECT_EQ(spec->GetOption("x"), (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(spec->GetOptionString("missing"), "");
  EXPECT_TRUE(spec->GetOption("missing").empty());
  EXPECT_EQ(Parse("h?k=a b")->String(), "h?k=a+b");
  EXPECT_EQ(Parse("halden://h")->String(), "halden://h");
}

TEST(HdConnStrTest, SrvRecordName) {
  EXPECT_EQ(Parse("halden://h")->SrvRecordName(), "_halden._tcp.h");
  EXPECT_EQ(Parse("haldens://h")->SrvRecordName(), "_haldens._tcp.h");
  EXPECT_EQ(Parse("halden://h:11210")->SrvRecordName(), "");
  EXPECT_EQ(Parse("halden://10.1.2.3")->SrvRecordName(), "");
  EXPECT_EQ(Parse("http://h")->SrvRecordName(), "");
}

}  // namespace
}  // namespace hdconnstr
