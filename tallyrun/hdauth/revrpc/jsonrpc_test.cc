#include "hdauth/revrpc/jsonrpc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "hdauth/revrpc/conn.h"

namespace revrpc {
namespace {

using nlohmann::json;

// A server on one end of a socket pair; the test plays the caller.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server_side_ = std::make_unique<Conn>(fds[0]);
    client_ = std::make_unique<Conn>(fds[1]);
    ASSERT_FALSE(client_->SetReadTimeout(std::chrono::seconds(10)));
    ASSERT_FALSE(
        server_.Register("T", {{"Echo",
                                [](const json& arg, json* reply) {
                                  *reply = arg;
                                  return base::Error();
                                }},
                               {"Fail", [](const json&, json*) { return base::New("it failed"); }},
                               {"BadUTF8", [](const json&, json* reply) {
                                  *reply = std::string("\xff\xfe");
                                  return base::Error();
                                }}}));
  }

  void StartServing() {
    serving_ = std::thread([this] { served_ = server_.Serve(*server_side_, *server_side_); });
  }

  void TearDown() override {
    if (serving_.joinable()) {
      client_->Shutdown();
      serving_.join();
    }
  }

  void Send(const std::string& text) {
    auto w = client_->Write(text.data(), text.size());
    ASSERT_TRUE(w.ok());
  }

  // The next response line.
  json Receive() {
    while (buffered_.find('\n') == std::string::npos) {
      char buf[4096];
      auto r = client_->Read(buf, sizeof(buf));
      if (!r.ok() || *r == 0) return json();
      buffered_.append(buf, *r);
    }
    const size_t nl = buffered_.find('\n');
    json out = json::parse(buffered_.substr(0, nl));
    buffered_.erase(0, nl + 1);
    return out;
  }

  RPCServer server_;
  std::unique_ptr<Conn> server_side_, client_;
  std::thread serving_;
  base::Error served_;
  std::string buffered_;
};

TEST_F(ServeTest, CallsAndErrorResponses) {
  StartServing();
  // Two unframed requests in one write, then the others.
  Send(
      R"({"method":"T.Echo","params":[{"a":1}],"id":1}{"method":"T.Echo","params":["x"],"id":"two"})");
  Send(R"({"method":"T.Fail","params":[{}],"id":3} {"method":"U.Echo","params":[{}],"id":4})");
  Send(R"({"method":"T.Nope","params":[{}],"id":5}{"method":"Echo","params":[{}],"id":6})");
  Send(R"({"method":"T.Echo","params":[],"id":7})");
  std::map<std::string, json> got;
  for (int i = 0; i < 7; ++i) {
    json r = Receive();
    ASSERT_TRUE(r.is_object()) << i;
    got[r["id"].dump()] = r;
  }
  EXPECT_EQ(got["1"]["result"], json({{"a", 1}}));
  EXPECT_TRUE(got["1"]["error"].is_null());
  EXPECT_EQ(got["\"two\""]["result"], "x");
  EXPECT_EQ(got["3"]["error"], "it failed");
  EXPECT_TRUE(got["3"]["result"].is_null());
  EXPECT_EQ(got["4"]["error"], "rpc: can't find service U.Echo");
  EXPECT_EQ(got["5"]["error"], "rpc: can't find method T.Nope");
  EXPECT_EQ(got["6"]["error"], "rpc: service/method request ill-formed: Echo");
  EXPECT_FALSE(got["7"]["error"].is_null());
}

TEST_F(ServeTest, ReplyThatCannotBeEncodedIsAnErrorResponseAndServingGoesOn) {
  StartServing();
  Send(R"({"method":"T.BadUTF8","params":[{}],"id":1})");
  json r = Receive();
  ASSERT_TRUE(r.is_object());
  EXPECT_TRUE(r["result"].is_null());
  EXPECT_EQ(r["error"].get<std::string>().rfind("Failed to encode revrpc response: ", 0), 0u);
  Send(R"({"method":"T.Echo","params":[2],"id":2})");
  EXPECT_EQ(Receive()["result"], 2);
}

TEST_F(ServeTest, EndOfStreamAndUnreadableRequestEndServing) {
  StartServing();
  Send(R"({"method":"T.Echo","params":[1],"id":1})");
  EXPECT_EQ(Receive()["result"], 1);
  Send("not json");
  serving_.join();
  EXPECT_EQ(served_.Message(), "rpc: invalid JSON-RPC request");

  // A clean end between requests is the end of the stream.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Conn a(fds[0]), b(fds[1]);
  std::string req = R"({"method":"T.Echo","params":[3],"id":9})";
  ASSERT_TRUE(b.Write(req.data(), req.size()).ok());
  ASSERT_FALSE(b.Shutdown());
  EXPECT_EQ(server_.Serve(a, a), base::ErrEOF());
}

TEST(RPCServer, CallAndRegisterOnce) {
  RPCServer s;
  ASSERT_FALSE(s.Register("A", {{"Id", [](const json& arg, json* reply) {
                                   *reply = arg;
                                   return base::Error();
                                 }}}));
  EXPECT_EQ(s.Register("A", {}).Message(), "rpc: service already defined: A");
  auto r = s.Call("A.Id", R"({"k":[1,2]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({"k":[1,2]})");
  EXPECT_FALSE(s.Call("A.Id", "{").ok());
}

}  // namespace
}  // namespace revrpc
