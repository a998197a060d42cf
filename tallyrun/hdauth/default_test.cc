// The default instance starts once per process, so each case runs in a
// child process of its own (a death test that exits 0 on success).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "hdauth/hdauth.h"
#include "hdlog/hdlog.h"
#include "testing/fake_cluster.h"
#include "toolkit/rest_client.h"

namespace hdauth {
namespace {

using nlohmann::json;

constexpr char kRevrpcPassword[] = "Sentinel-revrpc-9f2";
constexpr char kNodePassword[] = "Sentinel-node-4c1";

#define CHILD_CHECK(cond, what)                                   \
  do {                                                            \
    if (!(cond)) {                                                \
      std::fprintf(stderr, "check failed: %s\n", (what).c_str()); \
      _exit(1);                                                   \
    }                                                             \
  } while (0)

// The REST client's credentials for the special cluster-manager user: the
// default instance's answer for the host and port.
class ClusterManagerProvider : public toolkit::rest::Provider {
 public:
  base::Result<toolkit::rest::Credentials> GetCredentials(const std::string& host) override {
    auto r = GetHTTPServiceAuth(host.substr(host.find("://") + 3));
    if (!r.ok()) return r.error();
    return toolkit::rest::Credentials{r->user, r->password};
  }
  std::string GetUserAgent() override { return "hdauth-test"; }
};

std::string Text(const base::Result<UserPassword>& r) {
  return r.ok() ? r->user + " / " + r->password : "error: " + r.error().Message();
}

// Starts the default instance against the peer at `port`, logging into the
// returned buffer.
std::shared_ptr<base::BufferWriter> StartWithPeer(const std::string& port) {
  auto log = std::make_shared<base::BufferWriter>();
  hdlog::SetOutput(log);
  const std::string url =
      "http://%40clustermgr:" + std::string(kRevrpcPassword) + "@127.0.0.1:" + port + "/tallyrun";
  setenv("HDAUTH_REVRPC_URL", url.c_str(), 1);
  Init();
  return log;
}

// Runs in the child: the default instance against the fake peer.
[[noreturn]] void PushChild(hd_testing::FakeCluster* fc_ptr, const std::string& port) {
  hd_testing::FakeCluster& fc = *fc_ptr;
  auto log = StartWithPeer(port);
  CHILD_CHECK(fc.Control("/_fake/revrpc/wait", R"({"connections":1})") == 200,
              std::string("no connection"));
  const std::string attempts = fc.Get("/_fake/revrpc/log");
  CHILD_CHECK(attempts.find("/tallyrun-hdauth") != std::string::npos, attempts);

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
  CHILD_CHECK(fc.Control("/_fake/revrpc/call", push.dump(), &body) == 200, body);
  auto r = GetHTTPServiceAuth("127.0.0.1:" + port);
  CHILD_CHECK(r.ok() && r->user == "@clustermgr" && r->password == kNodePassword, Text(r));
  // The REST client bootstraps with those credentials; nothing it logs
  // carries them.
  auto rest_log = std::make_shared<base::BufferWriter>();
  toolkit::rest::ClientOptions options;
  options.ConnectionString = "http://127.0.0.1:" + port;
  options.Provider = std::make_shared<ClusterManagerProvider>();
  options.DisableCCP = true;
  base::slog::HandlerOptions debug;
  debug.level = base::slog::kLevelDebug;
  options.Logger = base::slog::Logger(base::slog::NewJSONHandler(rest_log, debug));
  auto client = toolkit::rest::NewClient(std::move(options));
  CHILD_CHECK(client.ok(), client.ok() ? std::string() : client.error().Message());
  CHILD_CHECK(rest_log->str().find(kNodePassword) == std::string::npos, rest_log->str());
  const std::string seen = fc.Requests();
  CHILD_CHECK(seen.find("\"user\":\"@clustermgr\"") != std::string::npos, seen);

  r = GetHTTPServiceAuth("10.1.1.1:" + port);
  CHILD_CHECK(
      !r.ok() && r.error().Message() ==
                     "Unable to find given hostport in hdauth database: `10.1.1.1:" + port + "'",
      Text(r));

  // The cluster manager ends the connection: the database goes stale
  // with that reason until the babysitter's next connection is fed.
  CHILD_CHECK(fc.Control("/_fake/revrpc/disconnect", "{}") == 200, std::string("disconnect"));
  for (int i = 0; i < 500; ++i) {
    r = GetHTTPServiceAuth("127.0.0.1:" + port);
    if (!r.ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  CHILD_CHECK(!r.ok() && r.error().Message() == "HDAuth database is stale: last reason: EOF",
              Text(r));
  CHILD_CHECK(fc.Control("/_fake/revrpc/wait", R"({"connections":2})") == 200,
              std::string("no second connection"));
  CHILD_CHECK(fc.Control("/_fake/revrpc/call", push.dump(), &body) == 200, body);
  r = GetHTTPServiceAuth("[::1]:" + port);
  CHILD_CHECK(r.ok() && r->password == kNodePassword, Text(r));

  const std::string lines = log->str();
  CHILD_CHECK(lines.find("revrpc: Got error (EOF) and will retry in 1s") != std::string::npos,
              lines);
  CHILD_CHECK(lines.find(kRevrpcPassword) == std::string::npos, lines);
  CHILD_CHECK(lines.find(kNodePassword) == std::string::npos, lines);
  _exit(0);
}

[[noreturn]] void RefusedChild(const std::string& port) {
  auto log = StartWithPeer(port);
  std::string lines;
  for (int i = 0; i < 500 && lines.find("invalid revrpc credentials") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = log->str();
  }
  CHILD_CHECK(lines.find("the reverse-RPC service stopped: invalid revrpc credentials") !=
                  std::string::npos,
              lines);
  CHILD_CHECK(lines.find(kRevrpcPassword) == std::string::npos, lines);
  auto r = GetHTTPServiceAuth("127.0.0.1:" + port);
  CHILD_CHECK(!r.ok() && r.error().Message() ==
                             "HDAuth database is stale: last reason: invalid revrpc "
                             "credentials",
              Text(r));
  _exit(0);
}

TEST(DefaultInstanceDeathTest, WithoutTheVariableEveryCallFails) {
  EXPECT_EXIT(
      {
        unsetenv("HDAUTH_REVRPC_URL");
        Init();
        auto r = GetHTTPServiceAuth("127.0.0.1:8091");
        CHILD_CHECK(!r.ok() && r.error().Message() ==
                                   "Unable to initialize hdauth's revrpc: hdauth environment "
                                   "variable HDAUTH_REVRPC_URL is not set",
                    Text(r));
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DefaultInstanceDeathTest, MalformedVariable) {
  EXPECT_EXIT(
      {
        setenv("HDAUTH_REVRPC_URL", (std::string("http://u:") + kRevrpcPassword + "@[::1").c_str(),
               1);
        auto r = GetHTTPServiceAuth("127.0.0.1:8091");
        const std::string text = r.ok() ? "" : r.error().Message();
        CHILD_CHECK(text.rfind("Unable to initialize hdauth's revrpc: hdauth environment variable "
                               "HDAUTH_REVRPC_URL is malformed. Parsing it failed with: ",
                               0) == 0,
                    text);
        CHILD_CHECK(text.find(kRevrpcPassword) == std::string::npos, text);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DefaultInstanceDeathTest, PushReachesTheCredentialsAndNoSecretIsLogged) {
  hd_testing::FakeCluster fc;
  // The cluster manager accepts the node's password for its special user.
  hd_testing::FakeCluster::Options opts;
  opts.config_json = json{
      {"uuid", "c0ffee"},
      {"users", {{"@clustermgr", {{"password", kNodePassword}}}}},
      {"nodes", {{{"hostname", "127.0.0.1"}, {"thisNode", true}, {"services", {{"mgmt", 0}}}}}},
      {"buckets",
       json::array()}}.dump();
  ASSERT_TRUE(fc.Start(opts)) << fc.error();
  ASSERT_EQ(fc.Control("/_fake/revrpc/config",
                       json{{"user", "@clustermgr"}, {"password", kRevrpcPassword}}.dump()),
            200);
  const std::string port = std::to_string(fc.rest_port());
  EXPECT_EXIT(PushChild(&fc, port), ::testing::ExitedWithCode(0), "");
}

TEST(DefaultInstanceDeathTest, RefusedCredentialsStopTheBabysitterAndAreLoggedWithoutSecrets) {
  hd_testing::FakeCluster fc;
  ASSERT_TRUE(fc.Start()) << fc.error();
  const std::string port = std::to_string(fc.rest_port());
  EXPECT_EXIT(RefusedChild(port), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hdauth
