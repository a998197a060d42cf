#include "hdauth/revrpc/revrpc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/stream.h"
#include "testing/fake_cluster.h"

namespace revrpc {
namespace {

using nlohmann::json;

constexpr char kSentinel[] = "s3ntinel-Pa55";

std::string PeerURL(const hd_testing::FakeCluster& fc, const std::string& user,
                    const std::string& pwd) {
  return "http://" + user + ":" + pwd + "@127.0.0.1:" + std::to_string(fc.rest_port()) + "/rev";
}

class RevrpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fc_.Start()) << fc_.error();
    ASSERT_EQ(
        fc_.Control("/_fake/revrpc/config", json{{"user", "@cm"}, {"password", kSentinel}}.dump()),
        200);
  }

  // Runs the service on a task of its own; the setup callback registers
  // "T.Echo", which hands each argument to `calls_`.
  std::future<base::Error> RunAsync(Service& svc) {
    return std::async(std::launch::async, [this, &svc] {
      return svc.Run([this](RPCServer& server) {
        return server.Register("T", {{"Echo", [this](const json& arg, json* reply) {
                                        calls_.Send(arg.dump());
                                        *reply = arg;
                                        return base::Error();
                                      }}});
      });
    });
  }

  json Call(const std::string& method, const json& arg, hd_testing::FakeCluster* fc = nullptr) {
    std::string body;
    const int status =
        (fc ? fc : &fc_)
            ->Control("/_fake/revrpc/call",
                      json{{"method", method}, {"params", json::array({arg})}}.dump(), &body);
    EXPECT_EQ(status, 200) << body;
    return status == 200 ? json::parse(body) : json();
  }

  bool WaitConnections(int n, hd_testing::FakeCluster* fc = nullptr) {
    return (fc ? fc : &fc_)->Control("/_fake/revrpc/wait", json{{"connections", n}}.dump()) == 200;
  }

  hd_testing::FakeCluster fc_;
  base::Channel<std::string> calls_{16};
};

TEST_F(RevrpcTest, ServesCallsUntilDisconnectAndNeverConnectsAgain) {
  auto svc = NewService(PeerURL(fc_, "%40cm", kSentinel));
  ASSERT_TRUE(svc.ok());
  auto run = RunAsync(**svc);
  ASSERT_TRUE(WaitConnections(1));
  json r = Call("T.Echo", json{{"x", 1}});
  EXPECT_EQ(r["result"], json({{"x", 1}}));
  EXPECT_EQ(calls_.RecvFor(std::chrono::seconds(5)), R"({"x":1})");
  EXPECT_EQ(Call("T.Nope", json::object())["error"], "rpc: can't find method T.Nope");

  // One run at a time.
  EXPECT_EQ((*svc)->Run(nullptr), kErrAlreadyRunning);

  ASSERT_FALSE((*svc)->Disconnect());
  EXPECT_EQ(run.get(), base::ErrEOF());
  EXPECT_EQ((*svc)->Run(nullptr), base::ErrEOF());
  const json log = json::parse(fc_.Get("/_fake/revrpc/log"));
  ASSERT_EQ(log.size(), 1u) << log;
  EXPECT_EQ(log[0]["path"], "/rev");
  EXPECT_EQ(log[0]["user"], "@cm");
  EXPECT_NE(log[0]["agent"].get<std::string>().find("-service"), std::string::npos) << log;
}

TEST_F(RevrpcTest, PeerEndingTheConnectionEndsTheRun) {
  auto svc = NewService(PeerURL(fc_, "%40cm", kSentinel));
  ASSERT_TRUE(svc.ok());
  auto run = RunAsync(**svc);
  ASSERT_TRUE(WaitConnections(1));
  ASSERT_EQ(fc_.Control("/_fake/revrpc/disconnect", "{}"), 200);
  EXPECT_EQ(run.get(), base::ErrEOF());
  // Not stopped: the next run connects again.
  auto again = RunAsync(**svc);
  ASSERT_TRUE(WaitConnections(2));
  ASSERT_FALSE((*svc)->Disconnect());
  EXPECT_EQ(again.get(), base::ErrEOF());
}

TEST_F(RevrpcTest, CallsSentWithTheAnswerAreNotLost) {
  ASSERT_EQ(fc_.Control("/_fake/revrpc/first",
                        json{{"raw", R"({"method":"T.Echo","params":["early"],"id":1})"}}.dump()),
            200);
  auto svc = NewService(PeerURL(fc_, "%40cm", kSentinel));
  ASSERT_TRUE(svc.ok());
  auto run = RunAsync(**svc);
  EXPECT_EQ(calls_.RecvFor(std::chrono::seconds(8)), "\"early\"");
  ASSERT_FALSE((*svc)->Disconnect());
  EXPECT_EQ(run.get(), base::ErrEOF());
}

TEST_F(RevrpcTest, RefusedTurnArounds) {
  ASSERT_EQ(fc_.Control("/_fake/revrpc/script",
                        R"({"responses":[{"status":400,"body":"Version is not supported"},)"
                        R"({"status":503,"body":"busy"}]})"),
            200);
  auto svc = NewService(PeerURL(fc_, "%40cm", kSentinel));
  ASSERT_TRUE(svc.ok());
  base::Error err = (*svc)->Run(nullptr);
  const auto* http = base::As<HttpError>(err);
  ASSERT_NE(http, nullptr) << err.Message();
  EXPECT_EQ(http->StatusCode, 400);
  EXPECT_EQ(http->Msg, "Version is not supported");
  EXPECT_EQ(err.Message(), "Need 200 status!. Got 400 Version is not supported");
  EXPECT_EQ((*svc)->Run(nullptr).Message(), "Need 200 status!. Got 503 ");

  auto wrong = NewService(PeerURL(fc_, "%40cm", "wrong"));
  ASSERT_TRUE(wrong.ok());
  EXPECT_EQ((*wrong)->Run(nullptr), kErrInvalidCreds);
}

TEST_F(RevrpcTest, SetupFailureEndsTheRunWithItsError) {
  auto svc = NewService(PeerURL(fc_, "%40cm", kSentinel));
  ASSERT_TRUE(svc.ok());
  const base::Error boom = base::New("setup failed");
  EXPECT_EQ((*svc)->Run([&](RPCServer&) { return boom; }), boom);
}

class UpdateURLTest : public RevrpcTest {
 protected:
  void SetUp() override {
    RevrpcTest::SetUp();
    ASSERT_TRUE(other_.Start()) << other_.error();
    ASSERT_EQ(other_.Control("/_fake/revrpc/config",
                             json{{"user", "@cm"}, {"password", kSentinel}}.dump()),
              200);
    auto svc = NewService(PeerURL(fc_, "%40cm", kSentinel));
    ASSERT_TRUE(svc.ok());
    svc_ = *svc;
    run_ = RunAsync(*svc_);
    ASSERT_TRUE(WaitConnections(1));
  }

  void TearDown() override {
    if (svc_) svc_->Disconnect();
    if (run_.valid()) run_.get();
  }

  json Update(const std::string& url) {
    return Call("revrpc.UpdateURL", json{{"newURL", url}})["result"];
  }

  hd_testing::FakeCluster other_;
  std::shared_ptr<Service> svc_;
  std::future<base::Error> run_;
};

TEST_F(UpdateURLTest, MovesLaterRunsOnceTheNewEndpointAcceptsTheSameCredentials) {
  const std::string bare = "http://127.0.0.1:" + std::to_string(other_.rest_port()) + "/moved";
  json r = Update(bare);
  EXPECT_EQ(r, json({{"isSucc", true}, {"description", ""}}));
  const json test_log = json::parse(other_.Get("/_fake/revrpc/log"));
  ASSERT_EQ(test_log.size(), 1u) << test_log;
  EXPECT_EQ(test_log[0]["path"], "/moved/test");
  EXPECT_EQ(test_log[0]["status"], 200);
  EXPECT_EQ(svc_->endpoint().port, std::to_string(other_.rest_port()));
  EXPECT_EQ(svc_->endpoint().pwd, kSentinel);

  // The served connection stays; the next run goes to the new endpoint.
  ASSERT_EQ(fc_.Control("/_fake/revrpc/disconnect", "{}"), 200);
  EXPECT_EQ(run_.get(), base::ErrEOF());
  run_ = RunAsync(*svc_);
  ASSERT_TRUE(WaitConnections(1, &other_));
  EXPECT_EQ(Call("T.Echo", 5, &other_)["result"], 5);
}

TEST_F(UpdateURLTest, RefusedMovesLeaveTheEndpoint) {
  const Endpoint before = svc_->endpoint();
  const std::string port = std::to_string(other_.rest_port());
  // Other credentials than the connection's own.
  json r = Update("http://%40evil:chosen@127.0.0.1:" + port + "/x");
  EXPECT_EQ(r["isSucc"], false);
  EXPECT_EQ(r["description"], "new URL must carry the credentials of the current connection");
  // The new endpoint refuses the credentials.
  ASSERT_EQ(other_.Control("/_fake/revrpc/config", R"({"password":"another"})"), 200);
  r = Update("http://127.0.0.1:" + port + "/x");
  EXPECT_EQ(r, json({{"isSucc", false},
                     {"description", "test RPCCONNECT failed: need 200 status!. Got 401"}}));
  // Nothing listens there.
  r = Update("http://127.0.0.1:1/x");
  EXPECT_EQ(r["isSucc"], false);
  EXPECT_NE(r["description"].get<std::string>().find("connection refused"), std::string::npos) << r;
  r = Update("::not a url");
  EXPECT_EQ(r["isSucc"], false);
  for (const json& d : {r}) EXPECT_EQ(d.dump().find(kSentinel), std::string::npos);
  EXPECT_EQ(svc_->endpoint().port, before.port);
  EXPECT_EQ(svc_->endpoint().path, before.path);
}

TEST_F(UpdateURLTest, TestRequestHasATimeLimit) {
  ASSERT_EQ(other_.Control("/_fake/revrpc/config", R"({"test_delay": 3})"), 200);
  svc_->SetTestTimeout(std::chrono::milliseconds(200));
  json r = Update("http://127.0.0.1:" + std::to_string(other_.rest_port()) + "/x");
  EXPECT_EQ(r["isSucc"], false);
  EXPECT_NE(r["description"].get<std::string>().find("Client.Timeout exceeded"), std::string::npos)
      << r;
  EXPECT_EQ(svc_->endpoint().port, std::to_string(fc_.rest_port()));
}

TEST(DefaultErrorPolicy, RestartLimitAndInvalidCredentials) {
  std::vector<std::string> lines;
  DefaultErrorPolicy policy;
  policy.RestartsToExit = 3;
  policy.SleepBetweenRestarts = std::chrono::nanoseconds(0);
  policy.LogPrint = [&](std::string_view l) { lines.emplace_back(l); };
  // No port: every run fails at connecting.
  auto svc = NewService(std::string("http://u:") + kSentinel + "@127.0.0.1/rev");
  ASSERT_TRUE(svc.ok());
  base::Error err = BabysitService(nullptr, **svc, &policy);
  EXPECT_EQ(err.Message(), "dial tcp 127.0.0.1: missing port in address");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "revrpc: Got error (dial tcp 127.0.0.1: missing port in address) and will retry in 0s");
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(lines[2], "Will not retry on error: dial tcp 127.0.0.1: missing port in address");
  for (const auto& l : lines) EXPECT_EQ(l.find(kSentinel), std::string::npos);

  auto fn = policy.New();
  lines.clear();
  EXPECT_EQ(fn(kErrInvalidCreds), kErrInvalidCreds);
  EXPECT_TRUE(lines.empty());
  policy.RestartsToExit = 1;
  EXPECT_EQ(policy.New()(base::Error()).Message(), "Retries exceeded");

  policy.RestartsToExit = -1;
  auto unlimited = policy.New();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(unlimited(base::New("again")));
  EXPECT_EQ(DefaultBabysitErrorPolicy().RestartsToExit, -1);
  EXPECT_EQ(DefaultBabysitErrorPolicy().SleepBetweenRestarts, std::chrono::seconds(1));
}

TEST(GetDefaultServiceFromEnv, VariableAndNamesHandedOutOnce) {
  unsetenv("HDAUTH_REVRPC_URL");
  EXPECT_EQ(GetDefaultServiceFromEnv("a").error().Message(),
            "hdauth environment variable HDAUTH_REVRPC_URL is not set");
  setenv("HDAUTH_REVRPC_URL", (std::string("http://u:") + kSentinel + "@[::1").c_str(), 1);
  base::Error malformed = GetDefaultServiceFromEnv("a").error();
  EXPECT_EQ(malformed.Message().rfind("hdauth environment variable HDAUTH_REVRPC_URL is malformed. "
                                      "Parsing it failed with: ",
                                      0),
            0u)
      << malformed.Message();
  EXPECT_EQ(malformed.Message().find(kSentinel), std::string::npos);
  setenv("HDAUTH_REVRPC_URL", "http://%40cm:pw@127.0.0.1:9000/tool", 1);
  auto svc = GetDefaultServiceFromEnv("a");
  ASSERT_TRUE(svc.ok()) << svc.error().Message();
  EXPECT_EQ((*svc)->endpoint().path, "/tool-a");
  EXPECT_EQ((*svc)->endpoint().user, "@cm");
  EXPECT_EQ(GetDefaultServiceFromEnv("a").error().Message(),
            "Service `a' was already obtained (and presumably started)");
  setenv("HDAUTH_REVRPC_URL", "http://127.0.0.1:9000", 1);
  auto bare = GetDefaultServiceFromEnv("b");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ((*bare)->endpoint().path, "/-b");
  unsetenv("HDAUTH_REVRPC_URL");
}

}  // namespace
}  // namespace revrpc
