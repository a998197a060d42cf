#include "hdauth/hdauthimpl/svc.h"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "base/channel.h"

namespace hdauthimpl {
namespace {

using nlohmann::json;

const base::Error kNeverUpdated = base::New("never updated");

// A service whose first-update period ends when the test says.
struct Manual {
  std::shared_ptr<Svc> svc;
  std::function<void()> end_period;
};

Manual NewManual() {
  Manual m;
  m.svc = Svc::NewForTest(std::chrono::seconds(60), kNeverUpdated,
                          [&](std::chrono::nanoseconds, std::function<void()> closer) {
                            m.end_period = std::move(closer);
                          });
  return m;
}

void Push(Svc& svc, const json& cache) {
  auto r = svc.CallForTesting("AuthCacheSvc.UpdateDB", cache.dump());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "true");
}

json Nodes() {
  return json::parse(R"([
    {"Host": "127.0.0.1", "User": "u1", "Password": "p1", "Ports": [8091]},
    {"Host": "10.1.2.3", "User": "", "Password": "x", "Ports": [8091]},
    {"Host": "10.1.2.3", "User": "u2", "Password": "p2", "Ports": [8091, 11210]},
    {"Host": "node.example", "User": "u3", "Password": "p3", "Ports": [8091]},
    {"Host": "10.9.9.9", "User": "u4", "Password": "p4", "Ports": [9000], "Local": true},
    {"Host": "::ffff:10.5.5.5", "User": "u5", "Password": "p5", "Ports": [8091]}
  ])");
}

TEST(Svc, LookupsWaitForThePushTheResetOrTheEndOfThePeriod) {
  {
    Manual m = NewManual();
    auto pending =
        std::async(std::launch::async, [&] { return m.svc->GetCreds("127.0.0.1", 8091); });
    Push(*m.svc, {{"Nodes", Nodes()}, {"specialUser", "@cm"}});
    auto r = pending.get();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->user, "u1");
  }
  {
    Manual m = NewManual();
    const base::Error gone = base::New("connection gone");
    auto pending = std::async(std::launch::async, [&] { return m.svc->GetNodeUuid(); });
    m.svc->Reset(gone);
    EXPECT_EQ(pending.get().error(), gone);
  }
  {
    Manual m = NewManual();
    auto pending = std::async(std::launch::async, [&] { return m.svc->GetTLSConfig(); });
    m.end_period();
    EXPECT_EQ(pending.get().error(), kNeverUpdated);
    // Stale: the next push makes it fresh again.
    Push(*m.svc, {{"Nodes", Nodes()}});
    EXPECT_TRUE(m.svc->GetNodeUuid().ok());
  }
}

TEST(Svc, GetCredsMatchesHostAndPortExactly) {
  auto svc = Svc::New(std::chrono::nanoseconds(0), kNeverUpdated);
  Push(*svc, {{"Nodes", Nodes()}, {"specialUser", "@cm"}});
  struct Case {
    std::string host;
    uint16_t port;
    std::string user, password;
  } cases[] = {
      {"127.0.0.1", 8091, "u1", "p1"},
      {"localhost", 8091, "u1", "p1"},
      {"::1", 8091, "u1", "p1"},
      {"127.0.0.2", 8091, "u1", "p1"},
      // A loopback node does not stand for other hosts.
      {"192.168.0.1", 8091, "", ""},
      {"node.other", 8091, "", ""},
      // The first node with a user.
      {"10.1.2.3", 8091, "u2", "p2"},
      {"10.1.2.3", 11210, "u2", "p2"},
      {"10.1.2.3", 9999, "", ""},
      {"node.example", 8091, "u3", "p3"},
      {"NODE.example", 8091, "", ""},
      // A local node answers for loopback hosts.
      {"::1", 9000, "u4", "p4"},
      {"127.0.0.1", 9000, "u4", "p4"},
      {"10.9.9.9", 9000, "u4", "p4"},
      {"10.5.5.5", 8091, "u5", "p5"},
  };
  for (const Case& c : cases) {
    auto r = svc->GetCreds(c.host, c.port);
    ASSERT_TRUE(r.ok()) << c.host;
    EXPECT_EQ(r->user, c.user) << c.host << ":" << c.port;
    EXPECT_EQ(r->password, c.password) << c.host << ":" << c.port;
    EXPECT_EQ(r->special_user, c.user.empty() ? "" : "@cm") << c.host;
  }
}

TEST(Svc, ChangeSetsReachTheCallbacks) {
  // Declared first: the service's callbacks use them until it is gone.
  base::Channel<uint64_t> cfg(16);
  base::Channel<int> tls(16);
  auto svc = Svc::New(std::chrono::nanoseconds(0), kNeverUpdated);
  ASSERT_FALSE(svc->RegisterConfigRefreshCallback([&](uint64_t c) {
    cfg.Send(c);
    return base::Error();
  }));
  EXPECT_EQ(svc->RegisterConfigRefreshCallback([](uint64_t) { return base::Error(); }).Message(),
            "Certificate refresh callback is already registered");
  // A new callback hears once, database or not.
  EXPECT_EQ(cfg.RecvFor(std::chrono::seconds(10)), 15u);
  ASSERT_FALSE(svc->RegisterTLSRefreshCallback([&] {
    tls.Send(1);
    return base::Error();
  }));
  EXPECT_EQ(tls.RecvFor(std::chrono::seconds(10)), 1);

  json db = {{"Nodes", Nodes()}, {"CertVersion", 1}, {"guardrailStatuses", json::array()}};
  Push(*svc, db);
  EXPECT_EQ(cfg.RecvFor(std::chrono::seconds(10)), 15u);
  EXPECT_EQ(tls.RecvFor(std::chrono::seconds(10)), 1);
  Push(*svc, db);  // the same settings: no word
  db["CertVersion"] = 2;
  Push(*svc, db);
  EXPECT_EQ(cfg.RecvFor(std::chrono::seconds(10)), 1u);
  EXPECT_EQ(tls.RecvFor(std::chrono::seconds(10)), 1);
  db["guardrailStatuses"] = {{{"resource", "disk"}, {"severity", "serious"}}};
  Push(*svc, db);
  EXPECT_EQ(cfg.RecvFor(std::chrono::seconds(10)), 8u);
  EXPECT_EQ(tls.RecvFor(std::chrono::seconds(10)), 1);
  db["clusterEncryptionConfig"] = {{"EncryptData", true}};
  db["tlsConfig"] = {{"ClientPrivateKeyPassphrase", "cGFzcw=="}};
  Push(*svc, db);
  EXPECT_EQ(cfg.RecvFor(std::chrono::seconds(10)), 2u | 4u);
  EXPECT_EQ(cfg.size(), 0u);
}

TEST(Svc, FailedCallbackGetsANewChangeAtOnce) {
  base::Channel<uint64_t> calls(16);
  int n = 0;
  auto svc = Svc::New(std::chrono::nanoseconds(0), kNeverUpdated);
  Push(*svc, {{"Nodes", Nodes()}});
  ASSERT_FALSE(svc->RegisterConfigRefreshCallback([&](uint64_t c) {
    calls.Send(c);
    return ++n == 1 ? base::New("not now") : base::Error();
  }));
  EXPECT_EQ(calls.RecvFor(std::chrono::seconds(10)), 15u);
  Push(*svc, {{"Nodes", Nodes()}, {"CertVersion", 7}});
  // The new change replaces the pending one instead of waiting for the retry.
  // When the first push was still being handled at registration, the
  // registration's own change is the one waiting; it covers the new one.
  const uint64_t next = calls.RecvFor(std::chrono::seconds(4)).value_or(0);
  EXPECT_TRUE(next == 1u || next == 15u) << next;
}

TEST(Svc, ExtendedPushAndClusterIdentity) {
  auto svc = Svc::New(std::chrono::nanoseconds(0), kNeverUpdated);
  svc->SetConnectInfo("127.0.0.1:8091", "@cm", "pw", 0, 0);
  svc->SetExpectedClusterUuid("c1");
  auto ext = [&](const std::string& cluster) {
    auto r = svc->CallForTesting(
        "AuthCacheSvc.UpdateDBExt",
        json{{"NodeUUID", "n1"}, {"ClusterUUID", cluster}, {"ClientCertAuthState", "mandatory"}}
            .dump());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "true");
  };
  ext("c2");
  EXPECT_EQ(svc->GetNodeUuid().error(), kNeverUpdated);
  ext("");
  EXPECT_EQ(*svc->GetNodeUuid(), "n1");
  EXPECT_EQ(*svc->GetClientCertAuthType(), 4);
  ext("c1");
  EXPECT_EQ(*svc->GetClusterUuid(), "c1");
}

TEST(Svc, HeartbeatKeepsTheDatabaseFresh) {
  auto svc = Svc::New(std::chrono::nanoseconds(0), kNeverUpdated);
  svc->SetConnectInfo("127.0.0.1:8091", "@cm", "pw", 1, 60);
  Push(*svc, {{"Nodes", Nodes()}});
  // Never heard of by heartbeat yet.
  EXPECT_EQ(svc->GetCreds("127.0.0.1", 8091).error().Message(),
            "Didn't hear from server for a while");
  ASSERT_EQ(*svc->CallForTesting("AuthCacheSvc.Heartbeat", "{}"), "{}");
  EXPECT_EQ(svc->GetCreds("127.0.0.1", 8091)->user, "u1");
  ASSERT_TRUE(svc->CallForTesting("AuthCacheSvc.UpdateDBExt", "{}").ok());
  EXPECT_TRUE(svc->GetNodeUuid().ok());
}

TEST(Svc, TLSSettingsAndStats) {
  auto svc = Svc::New(std::chrono::nanoseconds(0), kNeverUpdated);
  Push(*svc, {{"Nodes", Nodes()}});
  EXPECT_EQ(svc->GetTLSConfig().error().Message(), "TLSConfig is not present for this service");
  const std::pair<const char*, uint16_t> versions[] = {{"TLSv1.3", 0x0304}, {"tlsv1", 0x0301},
                                                       {"tlsv1.1", 0x0302}, {"tls1.3", 0x0303},
                                                       {"", 0x0303},        {"TLSV1.2", 0x0303}};
  for (const auto& [text, want] : versions) {
    Push(*svc, {{"clientCertAuthState", "hybrid"},
                {"tlsconfig",
                 {{"MinTLSVersion", text},
                  {"Present", true},
                  {"Ciphers", {49199, 4865}},
                  {"PrivateKeyPassphrase", "c2VjcmV0"}}}});
    auto tls = svc->GetTLSConfig();
    ASSERT_TRUE(tls.ok());
    EXPECT_EQ(tls->MinVersion, want) << text;
    EXPECT_EQ(tls->CipherSuites, (std::vector<uint16_t>{49199, 4865}));
    EXPECT_EQ(tls->PrivateKeyPassphrase, "secret");
    EXPECT_EQ(tls->ClientAuthType, 3);
    EXPECT_TRUE(tls->ShouldClientsUseClientCert);
  }
  auto stats = svc->CallForTesting("AuthCacheSvc.GetStats", "{}");
  ASSERT_TRUE(stats.ok());
  json s = json::parse(*stats)["cacheStats"];
  ASSERT_EQ(s.size(), 5u);
  const char* names[] = {"uuid_cache", "user_bkts_cache", "up_cache", "auth_cache",
                         "client_cert_cache"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(s[i],
              json({{"name", names[i]}, {"maxSize", 0}, {"size", 0}, {"hit", 0}, {"miss", 0}}));
  }
}

TEST(Svc, ArgumentThatDoesNotDecodeChangesNothing) {
  auto svc = Svc::New(std::chrono::nanoseconds(0), kNeverUpdated);
  Push(*svc, {{"Nodes", Nodes()}});
  for (const char* bad :
       {R"({"Nodes": 5})", R"({"Nodes": [{"Ports": ["x"]}]})", R"({"CertVersion": "1"})", R"([1])",
        R"({"tlsConfig": {"PrivateKeyPassphrase": "%%"}})"}) {
    EXPECT_FALSE(svc->CallForTesting("AuthCacheSvc.UpdateDB", bad).ok()) << bad;
  }
  EXPECT_EQ(svc->GetCreds("127.0.0.1", 8091)->user, "u1");
}

}  // namespace
}  // namespace hdauthimpl
