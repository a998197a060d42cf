// "@clustermgr" through the process's own authentication client, fed by the
// fake cluster's reverse-RPC peer. The client starts once per process, so
// this executable holds this one test.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backup/internal/halden/auth/provider.h"
#include "base/io.h"
#include "hdauth/hdauth.h"
#include "hdlog/hdlog.h"
#include "testing/fake_cluster.h"

namespace backup::auth {
namespace {

using nlohmann::json;
using toolkit::rest::Credentials;

constexpr char kRevrpcPassword[] = "Sentinel-revrpc-71d";
constexpr char kNodePassword[] = "Sentinel-node-a93";
constexpr char kCliPassword[] = "Sentinel-cli-5e0";

TEST(ClusterManagerUser, PasswordsFromTheAuthenticationClient) {
  hd_testing::FakeCluster fc;
  ASSERT_TRUE(fc.Start(
      {.config_json =
           json{{"uuid", "c0ffee"},
                {"users", {{"@clustermgr", {{"password", kNodePassword}}}}},
                {"nodes",
                 {{{"hostname", "127.0.0.1"}, {"thisNode", true}, {"services", {{"mgmt", 0}}}}}},
                {"buckets", json::array()}}
               .dump()}))
      << fc.error();
  ASSERT_EQ(fc.Control("/_fake/revrpc/config",
                       json{{"user", "@clustermgr"}, {"password", kRevrpcPassword}}.dump()),
            200);
  const std::string port = std::to_string(fc.rest_port());

  auto log = std::make_shared<base::BufferWriter>();
  hdlog::SetOutput(log);
  const std::string url =
      "http://%40clustermgr:" + std::string(kRevrpcPassword) + "@127.0.0.1:" + port + "/tallyrun";
  setenv("HDAUTH_REVRPC_URL", url.c_str(), 1);
  hdauth::Init();
  ASSERT_EQ(fc.Control("/_fake/revrpc/wait", R"({"connections":1})"), 200);
  const json push = {{"method", "AuthCacheSvc.UpdateDB"},
                     {"params",
                      {{{"Nodes",
                         {{{"Host", "127.0.0.1"},
                           {"User", "@kv"},
                           {"Password", kNodePassword},
                           {"Ports", {std::stoi(port), 11210}}}}},
                        {"specialUser", "@clustermgr"},
                        {"specialPasswords", {kRevrpcPassword}}}}}};
  std::string body;
  ASSERT_EQ(fc.Control("/_fake/revrpc/call", push.dump(), &body), 200) << body;

  auto [provider, err] = NewBaseProvider("@clustermgr", kCliPassword, "127.0.0.1", std::nullopt);
  ASSERT_FALSE(err) << err.Message();
  // The node's password, also for "localhost" standing for the cluster address.
  for (const std::string& host : {"http://127.0.0.1:" + port, "http://localhost:" + port}) {
    auto creds = provider->GetCredentials(host);
    ASSERT_TRUE(creds.ok());
    EXPECT_EQ(*creds, (Credentials{"@clustermgr", kNodePassword})) << host;
  }
  // A host the database does not know: the command line's password, one warning.
  auto other = provider->GetCredentials("http://10.1.1.1:" + port);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, (Credentials{"@clustermgr", kCliPassword}));
  const std::string lines = log->str();
  EXPECT_NE(lines.find("(Auth) (hdauth) Unknown host 'http://10.1.1.1:" + port +
                       "', will fallback to local credentials"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find(kNodePassword), std::string::npos);
  EXPECT_EQ(lines.find(kRevrpcPassword), std::string::npos);
  EXPECT_EQ(lines.find(kCliPassword), std::string::npos);
  hdlog::SetOutput(base::Stderr());
}

}  // namespace
}  // namespace backup::auth
