#include "hdcore/sasl.h"

#include <gtest/gtest.h>

#include <deque>

#include "hdcore/error_records.h"
#include "hdcore/errors.h"

namespace hdcore {
namespace {

// Records what is sent; replies are delivered by the test.
class FakeAuthClient : public AuthClient {
 public:
  struct Sent {
    uint8_t cmd;
    std::string mech;
    std::string payload;
    SaslReplyCallback cb;
  };
  std::string Address() override { return "127.0.0.1:11210"; }
  base::Error SaslAuth(std::string_view mech, std::string_view payload, Deadline,
                       SaslReplyCallback cb) override {
    if (fail_send) return base::New("send failed");
    sent.push_back({0x21, std::string(mech), std::string(payload), std::move(cb)});
    return base::Error();
  }
  base::Error SaslListMechs(
      Deadline, std::function<void(std::vector<AuthMechanism>, const base::Error&)>) override {
    return base::Error();
  }
  base::Error SaslStep(std::string_view mech, std::string_view payload, Deadline,
                       SaslReplyCallback cb) override {
    sent.push_back({0x22, std::string(mech), std::string(payload), std::move(cb)});
    return base::Error();
  }
  bool SupportsFeature(memd::HelloFeature) override { return true; }

  std::deque<Sent> sent;
  bool fail_send = false;
};

base::Error AuthContinue() {
  KeyValueError kv;
  kv.InnerError = KvStatusError(memd::StatusAuthContinue);
  kv.StatusCode = memd::StatusAuthContinue;
  return base::Make<KeyValueError>(kv);
}

TEST(SaslTest, PlainPayload) {
  FakeAuthClient client;
  int done = 0;
  base::Error got;
  ASSERT_FALSE(SaslAuthPlain("user", "pw", client, {}, [&](const base::Error& e) {
    ++done;
    got = e;
  }));
  ASSERT_EQ(client.sent.size(), 1u);
  EXPECT_EQ(client.sent[0].mech, "PLAIN");
  EXPECT_EQ(client.sent[0].payload, std::string("\0user\0pw", 8));
  client.sent[0].cb("", base::Error());
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(got);
}

TEST(SaslTest, BearerToken) {
  EXPECT_EQ(BuildOAuthBearerToken("tok"),
            "n,,\x01"
            "auth=Bearer tok\x01\x01");
  EXPECT_EQ(BuildOAuthBearerToken(std::string(10, 'x')).size(), 28u);
}

TEST(SaslTest, UnknownMechanismSendsNothing) {
  FakeAuthClient client;
  const base::Error err = SaslMethod(
      "SCRAM-SHA-1", AuthCreds{}, client, {}, [] {}, [](const base::Error&) { FAIL(); });
  EXPECT_TRUE(base::Is(err, ErrNoSupportedMechanisms));
  EXPECT_EQ(err.Message(), "no supported authentication mechanisms");
  EXPECT_TRUE(client.sent.empty());
}

TEST(SaslTest, ScramExchangeOverTheClient) {
  FakeAuthClient client;
  int continued = 0, done = 0;
  base::Error result;
  ASSERT_FALSE(SaslMethod(
      "SCRAM-SHA256", AuthCreds{{"user", "pencil"}, ""}, client, {}, [&] { ++continued; },
      [&](const base::Error& e) {
        ++done;
        result = e;
      }));
  ASSERT_EQ(client.sent.size(), 1u);
  EXPECT_EQ(client.sent[0].mech, "SCRAM-SHA256");
  ASSERT_TRUE(client.sent[0].payload.starts_with("n,,n=user,r="));
  const std::string nonce = client.sent[0].payload.substr(12);
  client.sent[0].cb("r=" + nonce + "srv,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", AuthContinue());
  ASSERT_EQ(client.sent.size(), 2u);
  EXPECT_EQ(client.sent[1].cmd, 0x22);
  EXPECT_EQ(continued, 1);
  EXPECT_EQ(done, 0);
  client.sent[1].cb("v=AAAA", base::Error());
  EXPECT_EQ(done, 1);
  EXPECT_EQ(result.Message(), "cannot authenticate SCRAM-SHA-1 server signature: \"AAAA\"");
}

TEST(SaslTest, ScramFirstReplyErrorIsFinal) {
  FakeAuthClient client;
  base::Error result;
  int done = 0;
  ASSERT_FALSE(SaslMethod(
      "SCRAM-SHA1", AuthCreds{{"u", "p"}, ""}, client, {}, [] {},
      [&](const base::Error& e) {
        ++done;
        result = e;
      }));
  client.sent[0].cb("", Twin(ErrAuthenticationFailure));
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(base::Is(result, ErrAuthenticationFailure));
}

TEST(SaslTest, SendFailureIsReturned) {
  FakeAuthClient client;
  client.fail_send = true;
  EXPECT_EQ(SaslMethod(
                "PLAIN", AuthCreds{}, client, {}, [] {}, [](const base::Error&) { FAIL(); })
                .Message(),
            "send failed");
}

class Provider : public AuthProvider, public AuthProviderJWT {
 public:
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest& req) override {
    EXPECT_EQ(req.Service, ServiceTypeMemd);
    return pairs;
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }
  bool ContainsJWT() override { return jwt; }
  std::vector<AuthMechanism> DefaultAuthMechanisms(bool) override { return {}; }
  base::Result<std::string> JWT(const AuthCredsRequest&) override { return token; }

  std::vector<UserPassPair> pairs;
  bool jwt = false;
  std::string token;
};

TEST(SaslTest, KvAuthCreds) {
  Provider p;
  p.pairs = {{"a", "b"}};
  auto one = GetKvAuthCreds(p, "h:11210");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->UserPass.Username, "a");
  p.pairs.push_back({"c", "d"});
  auto two = GetKvAuthCreds(p, "h:11210");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().Message(), "an invalid set of credentials was provided");
  EXPECT_TRUE(base::Is(two.error(), ErrInvalidCredentials));
  p.jwt = true;
  EXPECT_FALSE(GetKvAuthCreds(p, "h").ok()) << "an empty token";
  p.token = "t";
  EXPECT_EQ(GetKvAuthCreds(p, "h")->JWT, "t");
}

}  // namespace
}  // namespace hdcore
