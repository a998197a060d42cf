#include "hdauth/hdauthimpl/creds.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "hdauth/hdauthimpl/svc.h"
#include "testing/fake_cluster.h"

namespace hdauthimpl {
namespace {

using nlohmann::json;

const base::Error kNeverUpdated = base::New("never updated");
constexpr char kCertDER[] = "0\x82\x01\x0a fake certificate";
constexpr char kUnknownDER[] = "0\x82 another certificate";

std::string MD5Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

class CredsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fc_.Start()) << fc_.error();
    const json auth = {
        {"special", {{"user", "@cm"}, {"password", "sp1"}}},
        {"users",
         {{"alice",
           {{"password", "apw"},
            {"domain", "local"},
            {"uuid", "uuid-alice"},
            {"buckets", {"b1", "b2"}},
            {"permissions", {"cluster.admin.security.admin!impersonate", "cluster.bucket!read"}},
            {"token", "tok-alice"}}},
          {"bob", {{"password", "bpw"}, {"domain", "external"}, {"permissions", {"p"}}}},
          {"root", {{"password", "rpw"}, {"domain", "admin"}}},
          {"eve", {{"password", "epw"}, {"domain", "local"}, {"uuid", ""}}}}},
        {"certs",
         {{MD5Hex(std::string(kCertDER, sizeof(kCertDER) - 1)),
           {{"user", "certuser"}, {"domain", "local"}}}}}};
    ASSERT_EQ(fc_.Control("/_fake/auth", auth.dump()), 200);
    svc_ = Svc::New(std::chrono::nanoseconds(0), kNeverUpdated);
    Push("a1", "p1", "c1");
  }

  void Push(const std::string& auth_version, const std::string& perm_version,
            const std::string& cert_version, const std::string& special_password = "sp1") {
    const std::string base = fc_.rest_url() + "/_hdauth/";
    json db = {{"authCheckUrl", base + "checkAuth"},
               {"permissionCheckUrl", base + "checkPermission"},
               {"UuidCheckURL", base + "getUserUuid"},
               {"UserBucketsURL", base + "getUserBuckets"},
               {"extractUserFromCertURL", base + "extractUserFromCert"},
               {"specialUser", "@cm"},
               {"specialPasswords", {special_password}},
               {"AuthVersion", auth_version},
               {"PermissionsVersion", perm_version},
               {"UserVersion", "u1"},
               {"clientCertAuthState", "enable"},
               {"clientCertAuthVersion", cert_version}};
    ASSERT_TRUE(svc_->CallForTesting("AuthCacheSvc.UpdateDB", db.dump()).ok());
  }

  // How many requests went to an endpoint, and the last one.
  int Count(const std::string& endpoint, json* last = nullptr) {
    int n = 0;
    for (const json& r : json::parse(fc_.Requests())) {
      if (r["path"].get<std::string>().rfind("/_hdauth/" + endpoint, 0) == 0) {
        ++n;
        if (last) *last = r;
      }
    }
    return n;
  }

  hd_testing::FakeCluster fc_;
  std::shared_ptr<Svc> svc_;
};

TEST_F(CredsTest, SpecialPasswordOnlyForSpecialNames) {
  auto c = svc_->VerifyPassword("@anything", "sp1");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->User(), std::make_pair(std::string("@anything"), std::string("admin")));
  EXPECT_EQ((*c)->Domain(), "builtin");
  EXPECT_EQ(Count("checkAuth"), 0);
  EXPECT_EQ(svc_->VerifyPassword("anything", "sp1").error(), kErrNoAuth);
  EXPECT_EQ(Count("checkAuth"), 1);
}

TEST_F(CredsTest, VerifiedUsersAreCachedExceptExternalOnes) {
  for (int i = 0; i < 2; ++i) {
    auto alice = svc_->VerifyPassword("alice", "apw");
    ASSERT_TRUE(alice.ok()) << alice.error().Message();
    EXPECT_EQ((*alice)->Name(), "alice");
    EXPECT_EQ((*alice)->Domain(), "local");
    auto bob = svc_->VerifyPassword("bob", "bpw");
    ASSERT_TRUE(bob.ok());
    EXPECT_EQ((*bob)->Domain(), "external");
  }
  EXPECT_EQ(Count("checkAuth"), 3);  // alice once, bob twice
  json last;
  Count("checkAuth", &last);
  EXPECT_EQ(last["headers"]["User-Agent"].get<std::string>().find("-hdauth"),
            last["headers"]["User-Agent"].get<std::string>().size() - 7);
  // A wrong password is not cached as right, nor a failure at all.
  EXPECT_EQ(svc_->VerifyPassword("alice", "wrong").error(), kErrNoAuth);
  EXPECT_EQ(svc_->VerifyPassword("alice", "wrong").error(), kErrNoAuth);
  EXPECT_EQ(Count("checkAuth"), 5);
  // A new version makes the cached answer unreachable.
  Push("a2", "p1", "c1");
  ASSERT_TRUE(svc_->VerifyPassword("alice", "apw").ok());
  EXPECT_EQ(Count("checkAuth"), 6);

  auto root = svc_->VerifyPassword("root", "rpw");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ((*root)->Domain(), "builtin");
  EXPECT_EQ((*root)->User().second, "admin");

  auto stats = json::parse(*svc_->CallForTesting("AuthCacheSvc.GetStats", "{}"));
  EXPECT_EQ(stats["cacheStats"][3]["name"], "auth_cache");
  EXPECT_EQ(stats["cacheStats"][3]["maxSize"], 256);
  EXPECT_EQ(stats["cacheStats"][3]["hit"], 1);
}

TEST_F(CredsTest, CacheSizesFromThePush) {
  auto auth_cache = [&] {
    return json::parse(*svc_->CallForTesting("AuthCacheSvc.GetStats", "{}"))["cacheStats"][3];
  };
  auto push_size = [&](int64_t n) {
    json db = {{"authCheckUrl", fc_.rest_url() + "/_hdauth/checkAuth"},
               {"AuthVersion", "a1"},
               {"cacheConfig", {{"authCacheSize", n}}}};
    ASSERT_TRUE(svc_->CallForTesting("AuthCacheSvc.UpdateDB", db.dump()).ok());
  };
  // A negative size when the cache is made gives the default.
  push_size(-5);
  ASSERT_TRUE(svc_->VerifyPassword("alice", "apw").ok());
  EXPECT_EQ(auth_cache()["maxSize"], 256);
  EXPECT_EQ(auth_cache()["size"], 1);
  push_size(3);
  EXPECT_EQ(auth_cache()["maxSize"], 3);
  push_size(0);  // 0 keeps the size
  EXPECT_EQ(auth_cache()["maxSize"], 3);
  EXPECT_EQ(auth_cache()["size"], 1);
}

TEST_F(CredsTest, ServerAnswersOtherThan200Or401) {
  ASSERT_EQ(
      fc_.Control("/_fake/script",
                  R"({"method":"POST","path":"/_hdauth/checkAuth","responses":[{"status":500}]})"),
      200);
  EXPECT_EQ(svc_->VerifyPassword("alice", "apw").error().Message(),
            "Expecting 200 or 401 from clustermgr auth endpoint. Got: 500 Internal Server Error");
}

TEST_F(CredsTest, RequestsHaveATimeLimit) {
  ASSERT_EQ(
      fc_.Control("/_fake/script",
                  R"({"method":"POST","path":"/_hdauth/checkAuth","responses":[{"delay":3}]})"),
      200);
  svc_->SetClientTimeout(std::chrono::milliseconds(200));
  base::Error err = svc_->VerifyPassword("alice", "apw").error();
  EXPECT_NE(base::As<toolkit::ClientTimeoutError>(err), nullptr) << err.Message();
}

TEST_F(CredsTest, TokensAndHeadersGoToTheServer) {
  httpreq::HeaderMap h;
  h.Set("Authorization", "Bearer tok-alice");
  h.Set("Cookie", "ui-auth=1");
  svc_->SetExpectedClusterUuid("c0ffee");
  auto c = svc_->VerifyOnServer(h);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->Name(), "alice");
  json last;
  ASSERT_EQ(Count("checkAuth", &last), 1);
  EXPECT_EQ(last["path"], "/_hdauth/checkAuth?uuid=c0ffee");
  EXPECT_EQ(last["headers"]["Cookie"], "ui-auth=1");
  EXPECT_EQ(last["method"], "POST");
}

TEST_F(CredsTest, PermissionsBucketsAndUuids) {
  struct Case {
    std::string user, domain, extras, permission;
    bool allowed;
  } cases[] = {
      {"alice", "local", "", "cluster.bucket!read", true},
      {"alice", "local", "x=1", "cluster.bucket!read", true},  // same key: cached
      {"alice", "local", "", "cluster.bucket!write", false},
      {"bob", "external", "", "p", true},
      {"bob", "external", "", "p", true},  // never cached
  };
  for (const Case& c : cases) {
    auto r = svc_->CheckPermission(c.user, c.domain, c.extras, c.permission, true);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.allowed) << c.user << " " << c.permission;
  }
  json last;
  EXPECT_EQ(Count("checkPermission", &last), 4);
  EXPECT_EQ(last["path"],
            "/_hdauth/checkPermission?audit=true&domain=external&permission=p&user=bob");
  EXPECT_EQ(last["user"], "@cm");

  auto buckets = svc_->GetUserBuckets("alice", "local", "");
  ASSERT_TRUE(buckets.ok());
  EXPECT_EQ(*buckets, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(*svc_->GetUserUuid("alice", "local"), "uuid-alice");
  EXPECT_EQ(*svc_->GetUserUuid("alice", "local"), "uuid-alice");
  EXPECT_EQ(Count("getUserUuid"), 1);
  EXPECT_EQ(svc_->GetUserUuid("eve", "local").error(), kErrNoUuid);
  EXPECT_EQ(svc_->GetUserUuid("nobody", "local").error().Message(), "Unexpected return code 404");
  EXPECT_EQ(svc_->GetUserUuid("alice", "external").error(), kErrNoUuid);

  // The special user's credentials are refused: no answer is taken as one.
  Push("a1", "p2", "c1", "not-the-password");
  EXPECT_EQ(
      svc_->CheckPermission("alice", "local", "", "cluster.bucket!read", true).error().Message(),
      "Unexpected return code 403");
}

TEST_F(CredsTest, IdentityChecksItsExpiryAndAsksOnItsBehalf) {
  auto alice = svc_->VerifyPassword("alice", "apw");
  ASSERT_TRUE(alice.ok());
  auto on_behalf = svc_->VerifyOnBehalf(**alice, "carol", "external",
                                        base::Base64Encode("a=1;expiry=63900000000"));
  ASSERT_TRUE(on_behalf.ok()) << on_behalf.error().Message();
  EXPECT_EQ((*on_behalf)->Name(), "carol");
  EXPECT_EQ((*on_behalf)->Extras(), "a=1;expiry=63900000000");
  EXPECT_EQ((*on_behalf)->Expiry(), 63900000000 - 62167219200);
  EXPECT_EQ(svc_->VerifyOnBehalf(**alice, "carol", "external", "%%").error().Message(),
            "Failed to decode extras: illegal base64 data: length is not a multiple of 4");
  auto bob = svc_->VerifyPassword("bob", "bpw");
  ASSERT_TRUE(bob.ok());
  EXPECT_EQ(svc_->VerifyOnBehalf(**bob, "carol", "local", "").error(), kErrNoAuth);

  CredsImpl expired("alice", "local", "", 1000, svc_);
  EXPECT_EQ(expired.IsAllowed("cluster.bucket!read").error(), kErrExpired);
  EXPECT_EQ(expired.GetBuckets().error(), kErrExpired);
  CredsImpl never("alice", "local", "", 0, svc_);
  EXPECT_TRUE(*never.IsAllowedInternal("cluster.bucket!read"));
}

TEST(ComputeExpiryFromExtras, Parts) {
  const std::pair<std::string, int64_t> cases[] = {
      {"", 0},
      {"a=1", 0},
      {"a=1;expiry=62167219300", 100},
      {"expiry=soon;expiry=62167219201", 1},
      {"expiry=62167219202;expiry=62167219300", 2},
      {"expiry=", 0},
  };
  for (const auto& [extras, want] : cases)
    EXPECT_EQ(ComputeExpiryFromExtras(extras), want) << extras;
}

TEST_F(CredsTest, ClientCertificates) {
  const std::string der(kCertDER, sizeof(kCertDER) - 1);
  EXPECT_EQ(*svc_->MaybeGetCredsFromCert(nullptr), nullptr);
  httpreq::TLSState none;
  EXPECT_EQ(*svc_->MaybeGetCredsFromCert(&none), nullptr);
  httpreq::TLSState tls{{der}};
  for (int i = 0; i < 2; ++i) {
    auto c = svc_->MaybeGetCredsFromCert(&tls);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ASSERT_NE(*c, nullptr);
    EXPECT_EQ((*c)->Name(), "certuser");
  }
  EXPECT_EQ(Count("extractUserFromCert"), 1);
  Push("a1", "p1", "c2");
  ASSERT_TRUE(svc_->MaybeGetCredsFromCert(&tls).ok());
  EXPECT_EQ(Count("extractUserFromCert"), 2);
  httpreq::TLSState unknown{{std::string(kUnknownDER, sizeof(kUnknownDER) - 1)}};
  EXPECT_EQ(svc_->MaybeGetCredsFromCert(&unknown).error(), kErrUserNotFound);
}

TEST(CredsNoDatabase, LookUpsReportTheStaleReason) {
  auto svc = Svc::New(std::chrono::nanoseconds(0), kNeverUpdated);
  EXPECT_EQ(svc->VerifyPassword("alice", "apw").error(), kNeverUpdated);
  EXPECT_EQ(svc->GetUserBuckets("alice", "local", "").error(), kNeverUpdated);
  EXPECT_EQ(svc->GetUserUuid("alice", "external").error(), kErrNoUuid);
  EXPECT_EQ(svc->GetUserUuid("alice", "local").error(), kNeverUpdated);
}

}  // namespace
}  // namespace hdauthimpl
