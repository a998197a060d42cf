#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/channel.h"
#include "hdcore/agent_tls.h"
#include "hdcore/capture_logger_testutil.h"
#include "hdcore/errors.h"
#include "hdcore/http_component.h"
#include "hdcore/memd_dialer.h"
#include "hdcore/srv_refresh.h"
#include "hdcore/tls_testutil.h"
#include "hdcore/tracer_component.h"
#include "testing/child_process.h"
#include "testing/fake_cluster.h"
#include "testing/scoped_env.h"

namespace hdcore {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Points the system trust store at one file, and no directory, for the
// test's lifetime.
class SystemRoots {
 public:
  explicit SystemRoots(const std::string& path)
      : file_("SSL_CERT_FILE", path), dir_("SSL_CERT_DIR", std::nullopt) {}

 private:
  hd_testing::ScopedEnv file_, dir_;
};

TEST(AgentTls, NoProviderTrustsSystemRootsAndTheMeridianRoot) {
  TlsMaterial tls;
  ASSERT_TRUE(tls.ok());
  SystemRoots roots(tls.Path("ca.pem"));
  CaptureLogger log;
  SecurityConfig sec;
  sec.UseTLS = true;
  auto cfg = SetupTLSConfig({"10.0.0.1:11207"}, sec);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  ASSERT_TRUE(cfg.value());
  EXPECT_TRUE(log.Has(LogDebug,
                      "TLS enabled with no root ca provider - trusting system cert pool "
                      "and Meridian root CA"));
  auto settings = cfg.value()->MakeForAddr("node1:11207");
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->ServerName, "node1");
  ASSERT_TRUE(settings->Roots);
  EXPECT_TRUE(settings->Roots->system);
  CertPool system, meridian;
  ASSERT_TRUE(system.AppendCertsFromPEM(ReadFile(tls.Path("ca.pem"))));
  ASSERT_TRUE(meridian.AppendCertsFromPEM(kMeridianRootCA));
  std::vector<std::string> want = system.pems;
  want.push_back(meridian.pems[0]);
  EXPECT_EQ(settings->Roots->pems, want);
}

TEST(AgentTls, UnreadableSystemPoolFailsSetup) {
  SystemRoots roots("/nonexistent/certs.pem");
  SecurityConfig sec;
  sec.UseTLS = true;
  auto cfg = SetupTLSConfig({}, sec);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message().rfind("failed to load system cert pool: ", 0), 0u)
      << cfg.error().Message();
}

TEST(AgentTls, PlainConnectionsWarnOnceForMeridianHosts) {
  struct Case {
    std::vector<std::string> seeds;
    bool warns;
  } cases[] = {
      {{"db.meridian.halden.com:11210", "x.meridian.halden.com"}, true},
      {{"10.0.0.1:11210", "abc.meridian.halden.com"}, true},
      {{"meridian.halden.com:11210"}, false},  // shorter than the suffix
      {{"db.MERIDIAN.halden.com:11210", "db.meridian.halden.com.evil:11210"}, false},
  };
  for (const auto& c : cases) {
    CaptureLogger log;
    auto cfg = SetupTLSConfig(c.seeds, SecurityConfig{});
    ASSERT_TRUE(cfg.ok());
    EXPECT_FALSE(cfg.value());
    int warnings = 0;
    for (const auto& [level, line] : log.Lines()) {
      if (level == LogWarn && line.find("TLS is required when connecting to Halden Meridian. "
                                        "Please enable TLS by prefixing the connection string "
                                        "with \"haldens://\" (note the final 's').") == 0) {
        warnings++;
      }
    }
    EXPECT_EQ(warnings, c.warns ? 1 : 0) << c.seeds[0];
  }
}

class JWTAuth : public AuthProvider, public AuthProviderJWT {
 public:
  explicit JWTAuth(std::vector<AuthMechanism> defaults) : defaults_(std::move(defaults)) {}
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override {
    return std::vector<UserPassPair>{{"u", "secret-password"}};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }
  bool ContainsJWT() override { return false; }
  std::vector<AuthMechanism> DefaultAuthMechanisms(bool) override { return defaults_; }
  base::Result<std::string> JWT(const AuthCredsRequest&) override { return std::string(); }

 private:
  std::vector<AuthMechanism> defaults_;
};

TEST(AgentTls, AuthMechanisms) {
  const std::vector<AuthMechanism> scram = {"SCRAM-SHA512", "SCRAM-SHA256", "SCRAM-SHA1"};
  JWTAuth plain_only({"PLAIN"});
  JWTAuth mixed({"PLAIN", "SCRAM-SHA256"});
  struct Case {
    const char* name;
    AuthProvider* auth;
    std::vector<AuthMechanism> given;
    bool tls;
    std::vector<AuthMechanism> want;
    int plain_warnings;
  } cases[] = {
      {"defaults over TLS", nullptr, {}, true, {"PLAIN"}, 0},
      {"defaults in the clear", nullptr, {}, false, scram, 0},
      {"provider defaults over TLS", &mixed, {}, true, {"PLAIN", "SCRAM-SHA256"}, 0},
      // Provider defaults are no explicit choice: PLAIN stays off a plain wire.
      {"provider defaults in the clear", &mixed, {}, false, {"SCRAM-SHA256"}, 0},
      {"provider only PLAIN in the clear", &plain_only, {}, false, scram, 0},
      {"explicit list kept", nullptr, {"SCRAM-SHA1", "PLAIN"}, true, {"SCRAM-SHA1", "PLAIN"}, 0},
      {"explicit PLAIN in the clear", nullptr, {"PLAIN", "PLAIN"}, false, {"PLAIN", "PLAIN"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogger log;
    EXPECT_EQ(AuthMechanismsFromConfig(c.auth, c.given, c.tls), c.want);
    int warnings = 0;
    for (const auto& [level, line] : log.Lines()) {
      EXPECT_EQ(line.find("secret-password"), std::string::npos);
      if (level == LogWarn && line ==
                                  "PLAIN sends credentials in plaintext, this will cause "
                                  "credential leakage on the network") {
        warnings++;
      }
    }
    EXPECT_EQ(warnings, c.plain_warnings);
  }
}

TEST(AgentTls, ParseSeedNode) {
  struct Case {
    std::vector<std::string> addrs;
    std::string want;  // empty: an error
    std::string err;
  } cases[] = {
      {{"127.0.0.1:8091"}, "127.0.0.1", ""},
      {{"127.9.8.7:8091"}, "127.9.8.7", ""},
      {{"[::1]:8091"}, "[::1]", ""},
      {{"[::ffff:127.0.0.1]:8091"}, "::ffff:127.0.0.1", ""},
      {{"localhost:8091"}, "", "seed address must be loopback"},
      {{"10.0.0.1:8091"}, "", "seed address must be loopback"},
      {{"[::2]:8091"}, "", "seed address must be loopback"},
      {{"127.0.0.1:8091", "127.0.0.2:8091"}, "", "must specify exactly one seed address"},
      {{}, "", "must specify exactly one seed address"},
      {{"127.0.0.1"}, "", "cannot split host port for seed address"},
  };
  for (const auto& c : cases) {
    auto got = ParseSeedNode(c.addrs);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << got.value();
      EXPECT_EQ(got.error().Message().rfind(c.err, 0), 0u) << got.error().Message();
      if (c.err != "cannot split host port for seed address") {
        EXPECT_TRUE(base::Is(got.error(), ErrInvalidArgument));
      }
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

// Dials the fake cluster's TLS KV port with settings made for its address.
class AgentTlsDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tls_.ok());
    hd_testing::FakeCluster::Options o;
    o.config_json = R"({"kv": {"bucket": "default", "nodes": [{"host": "127.0.0.1"}]}})";
    o.tls_cert = tls_.Path("server.pem");
    o.tls_key = tls_.Path("server.key");
    o.kv_tls = true;
    ASSERT_TRUE(fc_.Start(o)) << fc_.error();
  }
  base::Error Dial(const AgentTLSConfig& cfg) {
    const std::string addr = "127.0.0.1:" + std::to_string(fc_.kv_ports()[0]);
    auto settings = cfg.MakeForAddr(addr);
    if (!settings.ok()) return settings.error();
    auto conn =
        DialMemdConn({}, &settings.value(), std::chrono::steady_clock::now() + 10s, 4096, addr);
    if (!conn.ok()) return conn.error();
    (void)conn.value()->Close();
    return {};
  }
  TlsMaterial tls_;
  hd_testing::FakeCluster fc_;
};

TEST_F(AgentTlsDialTest, AProviderWithoutAPoolStillVerifies) {
  auto ca = std::make_shared<CertPool>();
  ASSERT_TRUE(ca->AppendCertsFromPEM(ReadFile(tls_.Path("ca.pem"))));
  std::shared_ptr<const CertPool> fixed = ca;
  EXPECT_FALSE(Dial(*CreateAgentTLSConfig([fixed] { return fixed; }, false, nullptr)));

  // No pool: the system roots, which do not know the test CA.
  SystemRoots roots(tls_.Path("client.pem"));
  auto none = [] { return std::shared_ptr<const CertPool>(); };
  EXPECT_TRUE(Dial(*CreateAgentTLSConfig(none, false, nullptr)));
  EXPECT_TRUE(Dial(*CreateAgentTLSConfig(nullptr, false, nullptr)));
  // Only the explicit setting skips verification, for that connection.
  auto skip = CreateAgentTLSConfig(none, true, nullptr);
  auto settings = skip->MakeForAddr("127.0.0.1:1");
  ASSERT_TRUE(settings.ok());
  EXPECT_FALSE(settings->Roots);
  EXPECT_FALSE(Dial(*skip));
  // A clone keeps the provider and the setting.
  EXPECT_FALSE(Dial(*skip->Clone()));
}

// A fixed client certificate (or a refusal) with one user name and password.
class ClientCertAuth : public AuthProvider {
 public:
  ClientCertAuth(std::optional<ClientCertificate> cert, base::Error refusal)
      : cert_(std::move(cert)), refusal_(std::move(refusal)) {}
  base::Result<std::optional<ClientCertificate>> Certificate(const AuthCertRequest&) override {
    if (refusal_) return refusal_;
    return cert_;
  }
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override {
    return std::vector<UserPassPair>{{"Administrator", "password"}};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }

 private:
  std::optional<ClientCertificate> cert_;
  base::Error refusal_;
};

// An "openssl s_server" that requires a client certificate of the test CA.
// TLS 1.2, so that a missing certificate fails the handshake itself (a KV
// dial reads nothing after it).
class ClientCertServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tls_.ok());
    ASSERT_TRUE(server_.Start({"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert",
                               tls_.Path("server.pem"), "-key", tls_.Path("server.key"), "-CAfile",
                               tls_.Path("ca.pem"), "-Verify", "1", "-tls1_2", "-www", "-quiet"}))
        << "openssl s_server did not start";
  }

  std::shared_ptr<AuthProvider> Auth(bool with_cert, base::Error refusal = {}) const {
    std::optional<ClientCertificate> cert;
    if (with_cert)
      cert =
          ClientCertificate{ReadFile(tls_.Path("client.pem")), ReadFile(tls_.Path("client.key"))};
    return std::make_shared<ClientCertAuth>(std::move(cert), std::move(refusal));
  }
  CertPoolProvider TestCA() const {
    auto ca = std::make_shared<CertPool>();
    EXPECT_TRUE(ca->AppendCertsFromPEM(ReadFile(tls_.Path("ca.pem"))));
    std::shared_ptr<const CertPool> fixed = ca;
    return [fixed] { return fixed; };
  }

  base::Error DialKv(const AgentTLSConfig& cfg) {
    auto settings = KvTlsFor(std::make_shared<AgentTLSConfig>(cfg))->operator()(server_.address());
    if (!settings.ok()) return settings.error();
    auto conn = DialMemdConn({}, &settings.value(), std::chrono::steady_clock::now() + 10s, 4096,
                             server_.address());
    if (!conn.ok()) return conn.error();
    (void)conn.value()->Close();
    return {};
  }

  // A GET through the agent's HTTP path, as the management and query
  // services send it.
  base::Error Get(const AgentTLSConfig& cfg, ServiceType service) {
    auto shared = std::make_shared<AgentTLSConfig>(cfg);
    auto mux =
        std::make_shared<HTTPMux>(HTTPTlsFor(shared), cfg.Auth, CircuitBreakerConfig{}, false);
    RouteConfig route;
    route.revID = 1;
    const RouteEndpoint ep{"https://" + server_.address(), false, "", "", ""};
    route.mgmtEpList.SSLEndpoints = {ep};
    route.dqlEpList.SSLEndpoints = {ep};
    mux->OnNewRouteConfig(route);
    auto tracer =
        std::make_shared<TracerComponent>(nullptr, std::vector<uint8_t>{}, false, nullptr);
    auto http = HTTPComponent::New({}, mux, tracer, nullptr);
    auto req = std::make_shared<HttpRequest>();
    req->Service = service;
    req->Method = "GET";
    req->Path = "/";
    req->Deadline = std::chrono::steady_clock::now() + 10s;
    auto resp = http->DoInternalHTTPRequest(req, false);
    base::Error err;
    if (resp.ok()) {
      char buf[4096];
      while (true) {
        auto n = resp->Body->Read(buf, sizeof(buf));
        if (!n.ok() || *n == 0) break;
      }
      (void)resp->Body->Close();
      if (resp->StatusCode != 200) err = base::Errorf("status {}", resp->StatusCode);
    } else {
      err = resp.error();
    }
    http->Close();
    return err;
  }

  // Every path over TLS: a KV dial and HTTP to management and query.
  std::vector<std::pair<std::string, base::Error>> EveryPath(const AgentTLSConfig& cfg) {
    return {{"kv", DialKv(cfg)},
            {"management", Get(cfg, ServiceType::MgmtService)},
            {"query", Get(cfg, ServiceType::DQLService)}};
  }

  TlsMaterial tls_;
  hd_testing::LoopbackServer server_;
};

TEST_F(ClientCertServerTest, TheProvidersCertificateIsPresentedOnEveryPath) {
  for (const auto& [path, err] : EveryPath(*CreateAgentTLSConfig(TestCA(), false, Auth(true)))) {
    EXPECT_FALSE(err) << path << ": " << err.Message();
  }
  for (const auto& [path, err] : EveryPath(*CreateAgentTLSConfig(TestCA(), false, Auth(false)))) {
    EXPECT_TRUE(err) << path << " went through without a client certificate";
  }
  // The provider's refusal fails the connection with its own error.
  const base::Error refused = base::New("no certificate for you");
  for (const auto& [path, err] :
       EveryPath(*CreateAgentTLSConfig(TestCA(), false, Auth(true, refused)))) {
    EXPECT_TRUE(err) << path;
    if (err) {
      EXPECT_NE(err.Message().find("no certificate for you"), std::string::npos) << path;
    }
  }
}

TEST_F(ClientCertServerTest, OnlyTheExplicitSettingSkipsVerification) {
  // The server's CA is not among the system roots.
  SystemRoots roots(tls_.Path("client.pem"));
  auto none = [] { return std::shared_ptr<const CertPool>(); };
  const std::shared_ptr<const CertPool> empty_system = [] {
    auto pool = std::make_shared<CertPool>();
    pool->system = true;
    return pool;
  }();
  struct Case {
    const char* name;
    CertPoolProvider provider;
    bool skip_verify;
    bool connects;
  } cases[] = {
      {"a provider without a pool", none, false, false},
      {"no provider", nullptr, false, false},
      {"the system pool", [empty_system] { return empty_system; }, false, false},
      {"the system pool, skip-verify set", [empty_system] { return empty_system; }, true, false},
      {"no provider, skip-verify set", nullptr, true, false},
      {"a provider without a pool, skip-verify set", none, true, true},
  };
  for (const auto& c : cases) {
    for (const auto& [path, err] :
         EveryPath(*CreateAgentTLSConfig(c.provider, c.skip_verify, Auth(true)))) {
      EXPECT_EQ(!err, c.connects) << c.name << ", " << path << ": " << err.Message();
    }
  }
}

// A TLS KV peer that completes the handshake and hangs up: the writer's
// next writes fail with an error, and no SIGPIPE ends the process.
TEST(AgentTlsWrite, APeerThatHangsUpFailsTheWriteWithoutSignallingTheProcess) {
  TlsMaterial tls;
  ASSERT_TRUE(tls.ok());
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction prev {};
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, &prev), 0);

  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server_ctx, tls.Path("server.pem").c_str()), 1);
  ASSERT_EQ(
      SSL_CTX_use_PrivateKey_file(server_ctx, tls.Path("server.key").c_str(), SSL_FILETYPE_PEM), 1);
  const int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listen_fd, 1), 0);
  ASSERT_EQ(::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::thread peer([&] {
    const int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(server_ctx);
    SSL_set_fd(ssl, fd);
    (void)SSL_accept(ssl);
    SSL_free(ssl);
    ::close(fd);
  });

  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  KvTlsSettings settings;
  settings.ServerName = "127.0.0.1";
  auto conn = DialMemdConn({}, &settings, std::chrono::steady_clock::now() + 10s, 4096, address);
  peer.join();
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  memd::Packet packet;
  packet.Magic = memd::CmdMagicReq;
  packet.Command = memd::CmdNoop;
  packet.Value = memd::Bytes(std::string(64 * 1024, 'x'));
  base::Error err;
  for (int i = 0; i < 200 && !err; ++i) {
    err = (*conn)->WritePacket(packet);
    if (!err) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(err) << "writes to a closed peer kept succeeding";
  // The socket's own reason, not "unknown TLS error".
  EXPECT_TRUE(err.Message() == "tls write: Broken pipe" ||
              err.Message() == "tls write: Connection reset by peer")
      << err.Message();
  (void)(*conn)->Close();
  (*conn)->Release();
  ::close(listen_fd);
  SSL_CTX_free(server_ctx);
  sigaction(SIGPIPE, &prev, nullptr);
}

// The session's write side answers as a socket BIO: asked for its
// descriptor it names the socket, not 0 (standard input).
TEST(AgentTlsWrite, TheWriteSideAnswersLikeASocketBio) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  SSL* ssl = SSL_new(ctx);
  ASSERT_NE(ssl, nullptr);
  ASSERT_TRUE(AttachTlsSocket(ssl, fds[0]));
  EXPECT_EQ(SSL_get_wfd(ssl), fds[0]);
  EXPECT_EQ(SSL_get_rfd(ssl), fds[0]);
  BIO* wbio = SSL_get_wbio(ssl);
  int fd = -1;
  EXPECT_EQ(BIO_get_fd(wbio, &fd), fds[0]);
  EXPECT_EQ(fd, fds[0]);
  EXPECT_EQ(BIO_flush(wbio), 1);
  EXPECT_EQ(BIO_get_close(wbio), BIO_NOCLOSE);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // Freeing the session left the descriptor open.
  EXPECT_EQ(::write(fds[0], "x", 1), 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

// An agent seam that records what a refresh does.
class FakeSrvAgent : public SrvAgent, public RouteConfigWatcher {
 public:
  FakeSrvAgent() { std::tie(stopped_, stop_) = base::WithCancel(base::Context()); }
  bool IsSecure() const override { return secure; }
  void resetConfig() override { resets++; }
  std::vector<RouteConfigWatcher*> routeConfigWatchers() override { return {this}; }
  void setSRVAddrs(RouteEndpoints addrs) override {
    std::lock_guard<std::mutex> lock(mu_);
    details_->Addrs = std::move(addrs);
  }
  std::optional<SrvDetails> srv() override {
    std::lock_guard<std::mutex> lock(mu_);
    return details_;
  }
  base::Context stopped() const override { return stopped_; }
  void OnNewRouteConfig(const RouteConfig& cfg) override {
    std::lock_guard<std::mutex> lock(mu_);
    seeds.push_back(cfg);
  }
  void Set(std::optional<SrvDetails> d) {
    std::lock_guard<std::mutex> lock(mu_);
    details_ = std::move(d);
  }

  bool secure = false;
  std::atomic<int> resets{0};
  std::vector<RouteConfig> seeds;  // guarded by mu_ while refreshes run
  base::CancelFunc stop_;

 private:
  std::mutex mu_;  // guards details_, seeds
  std::optional<SrvDetails> details_;
  base::Context stopped_;
};

SrvDetails Details(std::vector<std::string> addrs) {
  SrvDetails d;
  d.Record = {"tcp", "halden", "cluster.example"};
  for (auto& a : addrs) d.Addrs.NonSSLEndpoints.push_back({a, true});
  return d;
}

TEST(SrvRefresh, KnownAddressLeavesTheAgentAlone) {
  FakeSrvAgent agent;
  CaptureLogger log;
  std::vector<std::string> asked;
  auto resolve = [&](const std::string& s, const std::string& p,
                     const std::string& n) -> base::Result<std::vector<connstr::SrvTarget>> {
    asked = {s, p, n};
    return std::vector<connstr::SrvTarget>{{"new.example.", 11210}, {"kv1.example.", 11210}};
  };
  AttemptSRVRefresh(agent, Details({"kv1.example:11210"}), resolve);
  EXPECT_EQ(asked, (std::vector<std::string>{"halden", "tcp", "cluster.example"}));
  EXPECT_EQ(agent.resets, 0);
  EXPECT_TRUE(agent.seeds.empty());
  EXPECT_TRUE(log.Has(LogInfo, "Found already known matching address, not refreshing system"));
}

TEST(SrvRefresh, NewAddressesReseedTheAgent) {
  for (bool secure : {false, true}) {
    FakeSrvAgent agent;
    agent.secure = secure;
    agent.Set(Details({"kv1.example:11210"}));
    auto resolve = [](const std::string&, const std::string&,
                      const std::string&) -> base::Result<std::vector<connstr::SrvTarget>> {
      return std::vector<connstr::SrvTarget>{{"a.example.", 11207}, {"b.example", 11208}};
    };
    AttemptSRVRefresh(agent, *agent.srv(), resolve);
    EXPECT_EQ(agent.resets, 1);
    ASSERT_EQ(agent.seeds.size(), 1u);
    const RouteConfig& seed = agent.seeds[0];
    EXPECT_EQ(seed.revID, -1);
    const std::vector<RouteEndpoint> want = {{"a.example:11207", true}, {"b.example:11208", true}};
    EXPECT_EQ(secure ? seed.kvServerList.SSLEndpoints : seed.kvServerList.NonSSLEndpoints, want);
    EXPECT_TRUE(
        (secure ? seed.kvServerList.NonSSLEndpoints : seed.kvServerList.SSLEndpoints).empty());
    EXPECT_EQ(secure ? agent.srv()->Addrs.SSLEndpoints : agent.srv()->Addrs.NonSSLEndpoints, want);
  }
}

TEST(SrvRefresh, LookupErrorEndsAndEmptyAnswersWaitForStop) {
  FakeSrvAgent agent;
  CaptureLogger log;
  int calls = 0;
  AttemptSRVRefresh(agent, Details({"kv1:1"}),
                    [&](const std::string&, const std::string&,
                        const std::string&) -> base::Result<std::vector<connstr::SrvTarget>> {
                      calls++;
                      return base::New("no such host");
                    });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(log.Has(LogInfo, "Failed to lookup SRV record: no such host"));

  // Empty answers are asked again until the agent stops; the refresher runs
  // them on its own task and drops triggers while one runs.
  agent.Set(Details({"kv1:1"}));
  base::Channel<int> asked(64);
  SrvRefresher refresher(
      &agent,
      [&](const std::string&, const std::string&,
          const std::string&) -> base::Result<std::vector<connstr::SrvTarget>> {
        asked.Send(1);
        return std::vector<connstr::SrvTarget>{};
      },
      1ms);
  refresher.MaybeRefresh();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(asked.RecvFor(10s).has_value());
  refresher.MaybeRefresh();  // dropped: one runs
  agent.stop_();
  refresher.Stop();
  refresher.MaybeRefresh();  // after Stop: nothing
  EXPECT_EQ(agent.resets, 0);
}

TEST(SrvRefresh, NoRecordNoRefresh) {
  FakeSrvAgent agent;
  bool called = false;
  SrvRefresher refresher(
      &agent,
      [&](const std::string&, const std::string&,
          const std::string&) -> base::Result<std::vector<connstr::SrvTarget>> {
        called = true;
        return base::New("x");
      },
      1ms);
  refresher.MaybeRefresh();
  refresher.Stop();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace hdcore
