#include "backup/internal/halden/auth/provider.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "backup/internal/halden/auth/proto/fake_credential_service.h"
#include "backup/internal/version/version.h"
#include "base/crypto/base64.h"
#include "base/io.h"
#include "hdlog/hdlog.h"
#include "testing/tls_material.h"

namespace backup::auth {
namespace {

using proto::FakeCredentialService;
using toolkit::rest::Credentials;

// Made once: generating certificates takes a while.
const hd_testing::TLSMaterial& Material() { return hd_testing::TLSMaterial::Shared(); }

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<base::BufferWriter>();
    hdlog::SetOutput(log_);
  }
  void TearDown() override { hdlog::SetOutput(base::Stderr()); }

  std::shared_ptr<BaseProvider> Make(const std::string& user, const std::string& password,
                                     const std::string& hostname,
                                     BaseProvider::Sources sources = {}) {
    auto [provider, err] = NewBaseProvider(user, password, hostname, std::nullopt, sources);
    EXPECT_FALSE(err) << err.Message();
    return provider;
  }
  Credentials Get(BaseProvider& provider, const std::string& host) {
    auto creds = provider.GetCredentials(host);
    EXPECT_TRUE(creds.ok());
    return creds.ok() ? *creds : Credentials{};
  }
  size_t Count(const std::string& needle) const {
    const std::string text = log_->str();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

  std::shared_ptr<base::BufferWriter> log_;
};

TEST_F(ProviderTest, OrdinaryUserForEveryHost) {
  auto p = Make("Administrator", "pw", "");
  EXPECT_EQ(Get(*p, "http://h1:8091"), (Credentials{"Administrator", "pw"}));
  EXPECT_EQ(Get(*p, "https://h2:18091"), (Credentials{"Administrator", "pw"}));
  EXPECT_TRUE(p->SupportsTLS());
  EXPECT_TRUE(p->SupportsNonTLS());
  EXPECT_EQ(p->GetUserAgent(), version::ProgramName() + "-8.0.3-5933-18d820c7");
  EXPECT_FALSE(p->Certificate);
  EXPECT_EQ(log_->str(), "");
}

TEST_F(ProviderTest, KeepsTheFirstCertificateOfTheTLSConfiguration) {
  const hd_testing::TLSMaterial& m = Material();
  ASSERT_TRUE(m.ok()) << m.error();
  auto cfg = toolkit::tls::NewConfig(
      {.ClientCert = m.Read("client.pem"), .ClientKey = m.Read("client-pkcs1.key")});
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  auto [p, err] = NewBaseProvider("u", "p", "", *cfg);
  ASSERT_FALSE(err);
  ASSERT_TRUE(p->Certificate);
  EXPECT_EQ(p->Certificate->ChainPEM(), cfg->Certificates.front().ChainPEM());
}

TEST_F(ProviderTest, ClusterManagerUserAsksTheAuthenticationClient) {
  std::vector<std::string> asked;
  auto p =
      Make("@clustermgr", "cli-password", "10.1.2.3",
           {.http_service_auth = [&](const std::string& hostport) -> base::Result<std::string> {
             asked.push_back(hostport);
             if (hostport == "10.1.2.3:8091") return std::string("node-password");
             return base::New("unknown host");
           }});
  // "localhost" is the cluster address; the scheme is not part of the question.
  EXPECT_EQ(Get(*p, "http://localhost:8091"), (Credentials{"@clustermgr", "node-password"}));
  // Not exactly localhost: unchanged, unknown, the command line's password.
  EXPECT_EQ(Get(*p, "http://localhost2:8091"), (Credentials{"@clustermgr", "cli-password"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"10.1.2.3:8091", "localhost2:8091"}));
  EXPECT_EQ(Count("(Auth) (hdauth) Unknown host 'http://localhost2:8091', will fallback to local "
                  "credentials"),
            1u);
  // An answer later still wins over the stored password.
  EXPECT_EQ(Get(*p, "http://localhost:8091"), (Credentials{"@clustermgr", "node-password"}));
  EXPECT_EQ(log_->str().find("cli-password"), std::string::npos);
  EXPECT_EQ(log_->str().find("node-password"), std::string::npos);
}

TEST_F(ProviderTest, ClusterManagerUserWithoutAnAnswerFallsBack) {
  // The process's own authentication client, which has had no credentials
  // pushed to it.
  auto p = Make("@clustermgr", "cli-password", "");
  EXPECT_EQ(Get(*p, "http://h:8091"), (Credentials{"@clustermgr", "cli-password"}));
  EXPECT_EQ(Count("(Auth) (hdauth) Unknown host 'http://h:8091'"), 1u);
}

// The cluster address stands in for "localhost" in the hosts the warnings
// quote; a password given inside it is not shown there.
TEST_F(ProviderTest, WarningsQuotingTheClusterAddressMaskItsPassword) {
  auto p = Make("@clustermgr", "pw", "halden://Administrator:S3cret@10.1.2.3",
                {.http_service_auth = [](const std::string&) -> base::Result<std::string> {
                  return base::New("unknown host");
                }});
  EXPECT_EQ(Get(*p, "http://localhost:8091"), (Credentials{"@clustermgr", "pw"}));
  EXPECT_NE(log_->str().find("Unknown host"), std::string::npos) << log_->str();
  EXPECT_EQ(log_->str().find("S3cret"), std::string::npos) << log_->str();
}

TEST_F(ProviderTest, LocalhostThatDoesNotParseIsWarnedAboutAndKept) {
  std::vector<std::string> asked;
  auto p =
      Make("@clustermgr", "pw", "10.1.2.3",
           {.http_service_auth = [&](const std::string& hostport) -> base::Result<std::string> {
             asked.push_back(hostport);
             return std::string("x");
           }});
  Get(*p, "http://localhost:port");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "localhost:port");
  EXPECT_EQ(Count("could not replace localhost in \"http://localhost:port\": "), 1u) << log_->str();
}

TEST_F(ProviderTest, BackupUserWithoutVariables) {
  auto [p, err] =
      NewBaseProvider("@backup", "pw", "", std::nullopt,
                      {.stdin_vars = [] { return std::make_pair(StdinVars{}, base::Error()); }});
  ASSERT_TRUE(p);
  EXPECT_EQ(err.Message(),
            "failed to create service auth provider: missing backup service gRPC endpoint and "
            "token");
  auto [p2, err2] =
      NewBaseProvider("@backup", "pw", "", std::nullopt, {.stdin_vars = [] {
                        return std::make_pair(StdinVars{}, base::New("invalid stdin var line"));
                      }});
  EXPECT_EQ(err2.Message(),
            "failed to create service auth provider: could not read backup service vars from "
            "stdin: invalid stdin var line");
}

TEST(BackupServiceDetails, EndpointAndToken) {
  struct Case {
    StdinVars vars;
    std::string endpoint, token, err;
  } cases[] = {
      {{}, "", "", "missing backup service gRPC endpoint and token"},
      {{{"HD_HDBS_GRPC_HOST", base::Base64Encode("h:1@t@u")}}, "h:1", "t@u", ""},
      {{{"HD_HDBS_GRPC_HOST", base::Base64Encode("@")}}, "", "", ""},
      {{{"HD_HDBS_GRPC_HOST", base::Base64Encode("h:1")}},
       "",
       "",
       "invalid backup service gRPC host"},
      {{{"HD_HDBS_GRPC_HOST", "not base64!"}},
       "",
       "",
       "could not decode backup service gRPC host: illegal base64 data: length is not a multiple "
       "of 4"},
  };
  for (const Case& c : cases) {
    auto got = getBackupServiceGRPCDetails(c.vars);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->first, c.endpoint);
    EXPECT_EQ(got->second, c.token);
  }
}

TEST(BackupServiceTLS, Variables) {
  const hd_testing::TLSMaterial& m = Material();
  ASSERT_TRUE(m.ok()) << m.error();
  const std::string missing = m.Path("no-such-file.pem");
  const std::string pass = base::Base64Encode(hd_testing::TLSMaterial::kPassword);
  struct Case {
    const char* name;
    StdinVars vars;
    std::string err_prefix;  // empty: success
    size_t certificates;
  } cases[] = {
      {"no authorities", {}, "missing backup service grpc certificate", 0},
      {"unreadable authorities",
       {{"HD_HDBS_GRPC_CERT_PATH", missing}},
       "could not get certificate: open " + missing,
       0},
      {"authorities only", {{"HD_HDBS_GRPC_CERT_PATH", m.Path("ca.pem")}}, "", 0},
      {"unreadable client certificate",
       {{"HD_HDBS_GRPC_CERT_PATH", m.Path("ca.pem")}, {"HD_HDBS_GRPC_CLIENT_CERT_PATH", missing}},
       "could not get client certificate: open",
       0},
      {"no client key",
       {{"HD_HDBS_GRPC_CERT_PATH", m.Path("ca.pem")},
        {"HD_HDBS_GRPC_CLIENT_CERT_PATH", m.Path("client.pem")}},
       "missing backup service grpc client key",
       0},
      {"unreadable client key",
       {{"HD_HDBS_GRPC_CERT_PATH", m.Path("ca.pem")},
        {"HD_HDBS_GRPC_CLIENT_CERT_PATH", m.Path("client.pem")},
        {"HD_HDBS_GRPC_CLIENT_KEY_PATH", missing}},
       "could not get client key: open",
       0},
      {"no password, even for a key without one",
       {{"HD_HDBS_GRPC_CERT_PATH", m.Path("ca.pem")},
        {"HD_HDBS_GRPC_CLIENT_CERT_PATH", m.Path("client.pem")},
        {"HD_HDBS_GRPC_CLIENT_KEY_PATH", m.Path("client-pkcs1.key")}},
       "missing client key password",
       0},
      {"password not base64",
       {{"HD_HDBS_GRPC_CERT_PATH", m.Path("ca.pem")},
        {"HD_HDBS_GRPC_CLIENT_CERT_PATH", m.Path("client.pem")},
        {"HD_HDBS_GRPC_CLIENT_KEY_PATH", m.Path("client-pkcs8-enc.pem")},
        {"HD_HDBS_GRPC_CLIENT_KEY_PASSWORD", "%%%%"}},
       "could not base64 decode client key password: illegal base64 data at input byte 0",
       0},
      {"encrypted client key",
       {{"HD_HDBS_GRPC_CERT_PATH", m.Path("ca.pem")},
        {"HD_HDBS_GRPC_CLIENT_CERT_PATH", m.Path("client.pem")},
        {"HD_HDBS_GRPC_CLIENT_KEY_PATH", m.Path("client-pkcs8-enc.pem")},
        {"HD_HDBS_GRPC_CLIENT_KEY_PASSWORD", pass}},
       "",
       1},
      {"wrong password",
       {{"HD_HDBS_GRPC_CERT_PATH", m.Path("ca.pem")},
        {"HD_HDBS_GRPC_CLIENT_CERT_PATH", m.Path("client.pem")},
        {"HD_HDBS_GRPC_CLIENT_KEY_PATH", m.Path("client-pkcs8-enc.pem")},
        {"HD_HDBS_GRPC_CLIENT_KEY_PASSWORD", base::Base64Encode("wrong")}},
       "failed to populate client certificate",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = getBackupServiceGRPCTLSConfig(c.vars);
    if (!c.err_prefix.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message().substr(0, c.err_prefix.size()), c.err_prefix)
          << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_TRUE(got->RootCAs);
    EXPECT_EQ(got->Certificates.size(), c.certificates);
  }
}

// The credential service over TLS, and the provider's variables for it.
class BackupProviderTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    ASSERT_TRUE(m_.ok()) << m_.error();
  }
  void StartService(bool client_certs) {
    svc_ = std::make_unique<FakeCredentialService>(
        FakeCredentialService::Options{.token = "tok@1",
                                       .cert_pem = m_.Read("server.pem"),
                                       .key_pem = m_.Read("server.key"),
                                       .client_ca_pem = client_certs ? m_.Read("ca.pem") : ""});
    ASSERT_TRUE(svc_->Start());
  }
  StdinVars Vars(const std::string& token = "tok@1", const std::string& ca = "ca.pem") const {
    return {{"HD_HDBS_GRPC_HOST", base::Base64Encode(svc_->endpoint() + "@" + token)},
            {"HD_HDBS_GRPC_CERT_PATH", m_.Path(ca)}};
  }
  StdinVars WithClientCert(StdinVars vars) const {
    vars["HD_HDBS_GRPC_CLIENT_CERT_PATH"] = m_.Path("client.pem");
    vars["HD_HDBS_GRPC_CLIENT_KEY_PATH"] = m_.Path("client-pkcs8-enc.pem");
    vars["HD_HDBS_GRPC_CLIENT_KEY_PASSWORD"] =
        base::Base64Encode(hd_testing::TLSMaterial::kPassword);
    return vars;
  }
  std::shared_ptr<BaseProvider> Backup(StdinVars vars) {
    return Make("@backup", "cli-password", "",
                {.stdin_vars = [vars] { return std::make_pair(vars, base::Error()); }});
  }

  const hd_testing::TLSMaterial& m_ = Material();
  std::unique_ptr<FakeCredentialService> svc_;
};

TEST_F(BackupProviderTest, CredentialsPerHostWithTheBearerToken) {
  StartService(false);
  svc_->SetCreds("127.0.0.1:8091", {"alice", "pw-a"});
  svc_->SetCreds("127.0.0.2:8091", {"bob", "pw-b"});
  auto p = Backup(Vars());
  ASSERT_TRUE(p);
  EXPECT_EQ(Get(*p, "http://127.0.0.1:8091"), (Credentials{"alice", "pw-a"}));
  EXPECT_EQ(Get(*p, "https://127.0.0.2:8091"), (Credentials{"bob", "pw-b"}));
  EXPECT_EQ(svc_->hosts(), (std::vector<std::string>{"127.0.0.1:8091", "127.0.0.2:8091"}));
  EXPECT_EQ(svc_->authorizations(), (std::vector<std::string>{"Bearer tok@1", "Bearer tok@1"}));
  EXPECT_EQ(log_->str(), "");
}

TEST_F(BackupProviderTest, NeverFallsBackToAnotherHostsCredentials) {
  StartService(false);
  svc_->SetCreds("127.0.0.1:8091", {"alice", "pw-a"});
  auto p = Backup(Vars());
  ASSERT_TRUE(p);
  EXPECT_EQ(Get(*p, "http://127.0.0.1:8091"), (Credentials{"alice", "pw-a"}));
  // Unknown to the service: not alice's credentials, not the command line's.
  EXPECT_EQ(Get(*p, "http://127.0.0.9:8091"), (Credentials{"", ""}));
  EXPECT_EQ(Count("(Auth) (Service) Could not get credentials for host 'http://127.0.0.9:8091': "
                  "rpc error: code = NotFound desc = unknown host"),
            1u)
      << log_->str();
  // The same host's own last answer stands in when the service fails.
  svc_->ClearCreds();
  EXPECT_EQ(Get(*p, "http://127.0.0.1:8091"), (Credentials{"alice", "pw-a"}));
  EXPECT_EQ(Get(*p, "http://127.0.0.9:8091"), (Credentials{"", ""}));
  EXPECT_EQ(log_->str().find("pw-a"), std::string::npos);
}

TEST_F(BackupProviderTest, ClientCertificatesForMutualTLS) {
  StartService(true);
  svc_->SetCreds("127.0.0.1:8091", {"alice", "pw-a"});
  auto with = Backup(WithClientCert(Vars()));
  ASSERT_TRUE(with);
  EXPECT_EQ(Get(*with, "http://127.0.0.1:8091"), (Credentials{"alice", "pw-a"}));

  auto without = Backup(Vars());
  ASSERT_TRUE(without);
  EXPECT_EQ(Get(*without, "http://127.0.0.1:8091"), (Credentials{"", ""}));
  EXPECT_EQ(Count("(Auth) (Service) Could not get credentials for host 'http://127.0.0.1:8091': "
                  "rpc error: code = Unavailable"),
            1u)
      << log_->str();
}

TEST_F(BackupProviderTest, RefusedPeersAndTokensFallBack) {
  StartService(false);
  svc_->SetCreds("127.0.0.1:8091", {"alice", "pw-a"});
  // A service certificate that the given authorities did not sign.
  auto stranger = Backup(Vars("tok@1", "other-ca.pem"));
  ASSERT_TRUE(stranger);
  EXPECT_EQ(Get(*stranger, "http://127.0.0.1:8091"), (Credentials{"", ""}));
  EXPECT_EQ(svc_->hosts().size(), 0u);

  auto bad_token = Backup(Vars("wrong"));
  ASSERT_TRUE(bad_token);
  EXPECT_EQ(Get(*bad_token, "http://127.0.0.1:8091"), (Credentials{"", ""}));
  EXPECT_EQ(Count("rpc error: code = Unauthenticated desc = bad token"), 1u) << log_->str();
  EXPECT_EQ(Count("(Auth) (Service) Could not get credentials"), 2u);
}

TEST_F(BackupProviderTest, ClientMaterialFromTheService) {
  StartService(false);
  auto sp = NewServiceProvider(Vars());
  ASSERT_TRUE(sp.ok()) << sp.error().Message();
  auto cert = (*sp)->GetClientCert();
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  EXPECT_EQ(*cert, std::make_pair(std::string("cert-bytes"), std::string("cert-pass")));
  auto key = (*sp)->GetClientKey();
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(*key, std::make_pair(std::string("key-bytes"), std::string("key-pass")));
  EXPECT_EQ((*sp)->GetRequestMetadata(),
            (std::map<std::string, std::string>{{"authorization", "Bearer tok@1"}}));
  EXPECT_TRUE((*sp)->RequireTransportSecurity());
}

TEST_F(BackupProviderTest, ConcurrentLookUps) {
  StartService(false);
  for (int i = 0; i < 4; ++i) {
    svc_->SetCreds("10.0.0." + std::to_string(i) + ":8091", {"u" + std::to_string(i), "p"});
  }
  auto p = Backup(Vars());
  ASSERT_TRUE(p);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        const int h = (t + i) % 5;  // host 4 is unknown
        auto creds = p->GetCredentials("http://10.0.0." + std::to_string(h) + ":8091");
        const std::string want = h == 4 ? "" : "u" + std::to_string(h);
        if (!creds.ok() || creds->Username != want) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The one test that reads the process's standard input.
TEST_F(BackupProviderTest, VariablesOnStandardInput) {
  StartService(false);
  svc_->SetCreds("127.0.0.1:8091", {"alice", "pw-a"});
  std::string text;
  for (const auto& [k, v] : Vars()) text += k + "=" + v + "\r\n\n";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  const int saved = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);
  auto [p, err] = NewBaseProvider("@backup", "cli-password", "", std::nullopt);
  // Read once: a second provider gets the same variables.
  auto [p2, err2] = NewBaseProvider("@backup", "cli-password", "", std::nullopt);
  dup2(saved, STDIN_FILENO);
  close(saved);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(Get(*p, "http://127.0.0.1:8091"), (Credentials{"alice", "pw-a"}));
  EXPECT_EQ(Get(*p2, "http://127.0.0.1:8091"), (Credentials{"alice", "pw-a"}));
}

}  // namespace
}  // namespace backup::auth
