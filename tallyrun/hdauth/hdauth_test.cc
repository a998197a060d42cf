#include "hdauth/hdauth.h"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "testing/fake_cluster.h"

namespace hdauth {
namespace {

using nlohmann::json;

TEST(SplitHostPort, Table) {
  struct Case {
    std::string in, host;
    uint16_t port;
    std::string err;
  } cases[] = {
      {"127.0.0.1:8091", "127.0.0.1", 8091, ""},
      {"[::1]:11210", "::1", 11210, ""},
      {"node.example:0", "node.example", 0, ""},
      {"h:65535", "h", 65535, ""},
      {"h:65536", "", 0,
       "port of `h:65536' is expected to be numeric but isn't: parsing \"65536\": value out of "
       "range"},
      {"h:80a", "", 0,
       "port of `h:80a' is expected to be numeric but isn't: parsing \"80a\": invalid syntax"},
      {"h:", "", 0,
       "port of `h:' is expected to be numeric but isn't: parsing \"\": invalid syntax"},
      {"h", "", 0, "address h: missing port in address"},
      {"::1:80", "", 0, "address ::1:80: too many colons in address"},
      {"[::1]", "", 0, "address [::1]: missing port in address"},
      {"[::1:80", "", 0, "address [::1:80: missing ']' in address"},
  };
  for (const Case& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(ExtractCreds, Headers) {
  struct Case {
    std::string authorization, user, password, err;
  } cases[] = {
      {"", "", "", ""},
      {"Basic " + base::Base64Encode("alice:p:w"), "alice", "p:w", ""},
      {"Basic " + base::Base64Encode(":"), "", "", ""},
      {"Basic " + base::Base64Encode("nocolon"), "", "", "Malformed header"},
      {"Basic !!!!", "", "", "illegal base64 data at input byte 0"},
      {"Bearer abc", "", "", "Non-basic auth is not supported"},
      {"basic " + base::Base64Encode("a:b"), "", "", "Non-basic auth is not supported"},
  };
  for (const Case& c : cases) {
    httpreq::HeaderMap h;
    if (!c.authorization.empty()) h.Set("Authorization", c.authorization);
    auto r = ExtractCredsGeneric(h);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.authorization;
      EXPECT_EQ(r->user, c.user);
      EXPECT_EQ(r->password, c.password);
    } else {
      EXPECT_EQ(r.error().Message(), c.err) << c.authorization;
    }
  }
  httpreq::HeaderMap h;
  EXPECT_TRUE(ExtractOnBehalfIdentityGeneric(h).ok());
  h.Set("hd-on-behalf-of", base::Base64Encode("carol:external"));
  EXPECT_EQ(ExtractOnBehalfIdentityGeneric(h)->password, "external");
}

TEST(ErrorTexts, StaleAndUnknownHostPort) {
  EXPECT_EQ(base::Make<DBStaleError>(base::Error()).Message(),
            "HDAuth database is stale. Was never updated yet.");
  const base::Error eof = base::ErrEOF();
  base::Error stale = base::Make<DBStaleError>(eof);
  EXPECT_EQ(stale.Message(), "HDAuth database is stale: last reason: EOF");
  EXPECT_TRUE(base::Is(stale, eof));
  EXPECT_EQ(base::Make<UnknownHostPortError>("h:1").Message(),
            "Unable to find given hostport in hdauth database: `h:1'");
  EXPECT_EQ(kErrNoAuth, hdauthimpl::kErrNoAuth);
  EXPECT_EQ(kErrExpired, hdauthimpl::kErrExpired);
}

// An authenticator over a service that has the fake cluster's endpoints.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fc_.Start()) << fc_.error();
    const json auth = {{"special", {{"user", "@cm"}, {"password", "sp1"}}},
                       {"users",
                        {{"alice",
                          {{"password", "apw"},
                           {"domain", "local"},
                           {"token", "tok"},
                           {"permissions", {"cluster.admin.security.admin!impersonate"}}}},
                         {"bob", {{"password", "bpw"}, {"domain", "local"}}}}}};
    ASSERT_EQ(fc_.Control("/_fake/auth", auth.dump()), 200);
    svc_ = hdauthimpl::Svc::New(std::chrono::nanoseconds(0), base::New("stale"));
    auth_ = std::make_unique<AuthImpl>(svc_);
    const std::string base = fc_.rest_url() + "/_hdauth/";
    json db = {{"Nodes",
                {{{"Host", "127.0.0.1"}, {"User", ""}, {"Password", "x"}, {"Ports", {8091}}},
                 {{"Host", "10.0.0.1"}, {"User", "kv"}, {"Password", "np"}, {"Ports", {8091}}}}},
               {"authCheckUrl", base + "checkAuth"},
               {"permissionCheckUrl", base + "checkPermission"},
               {"specialUser", "@cm"},
               {"specialPasswords", {"sp1"}}};
    ASSERT_TRUE(svc_->CallForTesting("AuthCacheSvc.UpdateDB", db.dump()).ok());
  }

  int Checks() {
    int n = 0;
    for (const json& r : json::parse(fc_.Requests())) {
      n += r["path"].get<std::string>().rfind("/_hdauth/checkAuth", 0) == 0;
    }
    return n;
  }

  hd_testing::FakeCluster fc_;
  std::shared_ptr<hdauthimpl::Svc> svc_;
  std::unique_ptr<AuthImpl> auth_;
};

TEST_F(AuthTest, ServiceAuthByHostAndPort) {
  auto http = auth_->GetHTTPServiceAuth("10.0.0.1:8091");
  ASSERT_TRUE(http.ok());
  EXPECT_EQ(http->user, "@cm");
  EXPECT_EQ(http->password, "np");
  EXPECT_EQ(auth_->GetMemcachedServiceAuth("10.0.0.1:8091")->user, "kv");
  // The loopback node has no user, and other hosts are not it.
  EXPECT_EQ(auth_->GetHTTPServiceAuth("127.0.0.1:8091").error().Message(),
            "Unable to find given hostport in hdauth database: `127.0.0.1:8091'");
  EXPECT_EQ(auth_->GetHTTPServiceAuth("10.0.0.2:8091").error().Message(),
            "Unable to find given hostport in hdauth database: `10.0.0.2:8091'");
  EXPECT_EQ(auth_->GetHTTPServiceAuth("10.0.0.1").error().Message(),
            "address 10.0.0.1: missing port in address");
}

TEST_F(AuthTest, WebCredentials) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string user, err;
  } cases[] = {
      {{}, "", "no web credentials found in request"},
      {{{"Authorization", "Basic " + base::Base64Encode("alice:apw")}}, "alice", ""},
      {{{"Authorization", "Basic " + base::Base64Encode("alice:bad")}},
       "",
       "Authentication failure"},
      {{{"Authorization", "Bearer tok"}}, "alice", ""},
      // Nothing after the blank is no token.
      {{{"Authorization", "Bearer "}}, "", "Non-basic auth is not supported"},
      {{{"Authorization", "Basic " + base::Base64Encode("alice:apw")},
        {"hd-on-behalf-of", base::Base64Encode("carol:external")}},
       "carol",
       ""},
      {{{"Authorization", "Basic " + base::Base64Encode("bob:bpw")},
        {"hd-on-behalf-of", base::Base64Encode("carol:external")}},
       "",
       "Authentication failure"},
      {{{"Authorization", "Basic " + base::Base64Encode("alice:apw")}, {"hd-on-behalf-of", "%%%%"}},
       "",
       "illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    httpreq::Request req;
    for (const auto& [k, v] : c.headers) req.Header.Add(k, v);
    auto r = auth_->AuthWebCreds(req);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ((*r)->Name(), c.user);
    } else {
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST_F(AuthTest, BadOnBehalfHeaderFailsBeforeAnyPasswordCheck) {
  httpreq::Request req;
  req.Header.Add("Authorization", "Basic " + base::Base64Encode("alice:apw"));
  req.Header.Add("hd-on-behalf-of", "not base64!");
  EXPECT_FALSE(auth_->AuthWebCreds(req).ok());
  EXPECT_EQ(Checks(), 0);
}

TEST(ErrorPolicy, MarksTheDatabaseStaleAndRecognisesTheEnds) {
  revrpc::DefaultErrorPolicy fast;
  fast.SleepBetweenRestarts = std::chrono::nanoseconds(0);
  std::function<void()> end_period;
  auto svc = hdauthimpl::Svc::NewForTest(
      std::chrono::seconds(60), base::Make<DBStaleError>(base::Error()),
      [&](std::chrono::nanoseconds, std::function<void()> closer) { end_period = closer; });
  // A caller waiting for the first database is released by a failed run.
  auto pending = std::async(std::launch::async, [&] { return svc->GetNodeUuid(); });
  auto plain = GetHdauthErrorPolicy(svc, false, fast);
  EXPECT_FALSE(plain(base::New("dial tcp: refused")));
  EXPECT_EQ(pending.get().error().Message(),
            "HDAuth database is stale: last reason: dial tcp: refused");

  auto restartable = GetHdauthErrorPolicy(svc, true, fast);
  EXPECT_EQ(restartable(base::ErrEOF()), kErrRevrpcClosed);
  EXPECT_EQ(svc->GetNodeUuid().error().Message(), "HDAuth database is stale: last reason: EOF");
  EXPECT_EQ(restartable(base::Make<revrpc::HttpError>(400, "Version is not supported")),
            kErrRevrpcCannotConnect);
  EXPECT_FALSE(restartable(base::Make<revrpc::HttpError>(400, "other")));
  EXPECT_EQ(restartable(revrpc::kErrInvalidCreds), revrpc::kErrInvalidCreds);
}

TEST(StartDefault, RestartableInstanceServesPushesAndEndsQuietly) {
  hd_testing::FakeCluster fc;
  ASSERT_TRUE(fc.Start()) << fc.error();
  ASSERT_EQ(fc.Control("/_fake/revrpc/config", R"({"user":"@cm","password":"pw"})"), 200);
  auto service = revrpc::NewService("http://%40cm:pw@127.0.0.1:" + std::to_string(fc.rest_port()) +
                                    "/rev-hdauth");
  ASSERT_TRUE(service.ok());
  auto svc =
      hdauthimpl::Svc::New(std::chrono::seconds(60), base::Make<DBStaleError>(base::Error()));
  std::thread task = StartDefault(*service, svc, GetHdauthErrorPolicy(svc, true), true);
  ASSERT_EQ(fc.Control("/_fake/revrpc/wait", R"({"connections":1})"), 200);
  std::string body;
  ASSERT_EQ(
      fc.Control(
          "/_fake/revrpc/call",
          json{{"method", "AuthCacheSvc.UpdateDB"},
               {"params",
                {{{"Nodes",
                   {{{"Host", "10.0.0.1"}, {"User", "kv"}, {"Password", "np"}, {"Ports", {8091}}}}},
                  {"specialUser", "@clustermgr"}}}}}
              .dump(),
          &body),
      200);
  EXPECT_EQ(json::parse(body)["result"], true) << body;
  auto external = CurrentExternalAuthenticator();
  ASSERT_NE(external, nullptr);
  auto* auth = dynamic_cast<AuthImpl*>(external.get());
  ASSERT_NE(auth, nullptr);
  auto creds = auth->GetHTTPServiceAuth("10.0.0.1:8091");
  ASSERT_TRUE(creds.ok()) << creds.error().Message();
  EXPECT_EQ(creds->user, "@clustermgr");
  EXPECT_EQ(creds->password, "np");
  // The cluster manager ends the connection: the restartable instance stops.
  ASSERT_EQ(fc.Control("/_fake/revrpc/disconnect", "{}"), 200);
  task.join();
  EXPECT_EQ(auth->GetHTTPServiceAuth("10.0.0.1:8091").error().Message(),
            "HDAuth database is stale: last reason: EOF");
}

}  // namespace
}  // namespace hdauth
