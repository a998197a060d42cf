#include "backup/internal/halden/auth/provider.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "backup/internal/halden/auth/proto/client.h"
#include "backup/internal/version/version.h"
#include "base/crypto/base64.h"
#include "base/text.h"
#include "hdlog/hdlog.h"
#include "toolkit/connstr.h"
#include "toolkit/netutil.h"

namespace backup::auth {
namespace {

using namespace std::chrono_literals;

constexpr auto kCallTimeout = 60s;

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return base::Errorf("read {}: {}", path, std::strerror(errno));
  return out.str();
}

const std::string* lookup(const StdinVars& vars, const char* name) {
  auto it = vars.find(name);
  return it == vars.end() ? nullptr : &it->second;
}

std::map<std::string, std::string> bearer(const std::string& token) {
  return {{"authorization", "Bearer " + token}};
}

// Puts the bearer token on every call of the channel.
class BearerPlugin : public grpc::MetadataCredentialsPlugin {
 public:
  explicit BearerPlugin(std::string token) : token_(std::move(token)) {}
  bool IsBlocking() const override { return false; }
  grpc::Status GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                           std::multimap<grpc::string, grpc::string>* metadata) override {
    for (const auto& [k, v] : bearer(token_)) metadata->emplace(k, v);
    return grpc::Status::OK;
  }

 private:
  const std::string token_;
};

}  // namespace

ServiceProvider::ServiceProvider(std::unique_ptr<proto::HdmCredentialServiceClient> client,
                                 std::string token)
    : client_(std::move(client)), token_(std::move(token)) {}

ServiceProvider::~ServiceProvider() = default;

std::map<std::string, std::string> ServiceProvider::GetRequestMetadata() const {
  return bearer(token_);
}

base::Result<toolkit::rest::Credentials> ServiceProvider::GetBasicCreds(const std::string& host) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kCallTimeout);
  proto::CredentialRequest req;
  req.set_host(host);
  auto reply = client_->GetCredentials(ctx, req);
  cancel();
  if (!reply.ok()) return reply.error();
  return toolkit::rest::Credentials{reply->username(), reply->password()};
}

base::Result<std::pair<std::string, std::string>> ServiceProvider::GetClientCert() {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kCallTimeout);
  auto reply = client_->GetClientCert(ctx, proto::ClientCertRequest());
  cancel();
  if (!reply.ok()) return reply.error();
  return std::make_pair(reply->client_cert(), reply->client_cert_password());
}

base::Result<std::pair<std::string, std::string>> ServiceProvider::GetClientKey() {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kCallTimeout);
  auto reply = client_->GetClientKey(ctx, proto::ClientKeyRequest());
  cancel();
  if (!reply.ok()) return reply.error();
  return std::make_pair(reply->client_key(), reply->client_key_password());
}

base::Result<std::pair<std::string, std::string>> getBackupServiceGRPCDetails(
    const StdinVars& vars) {
  const std::string* host = lookup(vars, "HD_HDBS_GRPC_HOST");
  if (host == nullptr) return base::New("missing backup service gRPC endpoint and token");
  auto decoded = base::Base64Decode(*host);
  if (!decoded.ok())
    return base::Wrap(decoded.error(), "could not decode backup service gRPC host");
  const size_t at = decoded->find('@');
  if (at == std::string::npos) return base::New("invalid backup service gRPC host");
  return std::make_pair(decoded->substr(0, at), decoded->substr(at + 1));
}

base::Result<toolkit::tls::Config> getBackupServiceGRPCTLSConfig(const StdinVars& vars) {
  const std::string* ca_path = lookup(vars, "HD_HDBS_GRPC_CERT_PATH");
  if (ca_path == nullptr) return base::New("missing backup service grpc certificate");
  auto ca = readFile(*ca_path);
  if (!ca.ok()) return base::Wrap(ca.error(), "could not get certificate");

  toolkit::tls::ConfigOptions options;
  options.RootCAs = *ca;
  if (const std::string* cert_path = lookup(vars, "HD_HDBS_GRPC_CLIENT_CERT_PATH")) {
    auto cert = readFile(*cert_path);
    if (!cert.ok()) return base::Wrap(cert.error(), "could not get client certificate");
    const std::string* key_path = lookup(vars, "HD_HDBS_GRPC_CLIENT_KEY_PATH");
    if (key_path == nullptr) return base::New("missing backup service grpc client key");
    auto key = readFile(*key_path);
    if (!key.ok()) return base::Wrap(key.error(), "could not get client key");
    const std::string* password = lookup(vars, "HD_HDBS_GRPC_CLIENT_KEY_PASSWORD");
    if (password == nullptr) return base::New("missing client key password");
    auto decoded = base::Base64Decode(*password);
    if (!decoded.ok()) {
      return base::Wrap(decoded.error(), "could not base64 decode client key password");
    }
    options.ClientCert = std::move(cert).value();
    options.ClientKey = std::move(key).value();
    options.Password = std::move(decoded).value();
  }
  return toolkit::tls::NewConfig(options);
}

base::Result<std::unique_ptr<ServiceProvider>> NewServiceProvider(const StdinVars& vars) {
  auto details = getBackupServiceGRPCDetails(vars);
  if (!details.ok()) return details.error();
  auto tls = getBackupServiceGRPCTLSConfig(vars);
  if (!tls.ok()) return tls.error();
  const auto& [endpoint, token] = *details;

  grpc::SslCredentialsOptions ssl;
  if (tls->RootCAs) ssl.pem_root_certs = tls->RootCAs->PEM();
  if (!tls->Certificates.empty()) {
    ssl.pem_cert_chain = tls->Certificates.front().ChainPEM();
    ssl.pem_private_key = tls->Certificates.front().KeyPEM();
  }
  auto creds = grpc::CompositeChannelCredentials(
      grpc::SslCredentials(ssl),
      grpc::MetadataCredentialsFromPlugin(std::make_unique<BearerPlugin>(token)));
  std::shared_ptr<grpc::Channel> channel = creds ? grpc::CreateChannel(endpoint, creds) : nullptr;
  if (!channel) {
    return base::Wrap(base::New("could not create the channel's credentials"),
                      "could not dial the backup service");
  }
  return std::make_unique<ServiceProvider>(proto::NewHdmCredentialServiceClient(channel), token);
}

BaseProvider::BaseProvider(std::string username, std::string password, std::string hostname,
                           std::string user_agent,
                           std::optional<toolkit::tls::Certificate> certificate,
                           HTTPServiceAuthFn http_service_auth)
    : Hostname(std::move(hostname)),
      UserAgent(std::move(user_agent)),
      Certificate(std::move(certificate)),
      http_service_auth_(std::move(http_service_auth)),
      username_(std::move(username)),
      password_(std::move(password)) {}

base::Error BaseProvider::tryPopulateServiceProvider(const Sources& sources) {
  const auto& [vars, err] = sources.stdin_vars ? sources.stdin_vars() : GetStdinVars();
  if (err) return base::Wrap(err, "could not read backup service vars from stdin");
  auto sp = NewServiceProvider(vars);
  if (!sp.ok()) return sp.error();
  service_provider_ = std::move(sp).value();
  return base::Error();
}

toolkit::rest::Credentials BaseProvider::stored(const std::string& hostport) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = received_.find(hostport); it != received_.end()) return it->second;
  return {username_, password_};
}

base::Result<toolkit::rest::Credentials> BaseProvider::GetCredentials(const std::string& host_url) {
  // The warnings below quote `host`, which may take the -c text with its
  // password in place of "localhost": they show it masked.
  std::string host = host_url;
  if (!Hostname.empty() && host.find("localhost") != std::string::npos) {
    auto replaced = toolkit::ReplaceLocalhost(host, Hostname);
    if (replaced.ok()) {
      host = std::move(replaced).value();
    } else {
      hdlog::Warnf("could not replace localhost in {}: {}", base::Quote(host),
                   replaced.error().Message());
    }
  }
  const std::string hostport = toolkit::TrimSchema(host);

  bool cluster_manager;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cluster_manager = username_ == kClusterManagerUser;
  }
  if (cluster_manager) {
    auto password = http_service_auth_(hostport);
    if (password.ok()) return toolkit::rest::Credentials{kClusterManagerUser, *password};
    hdlog::Warnf("(Auth) (hdauth) Unknown host '{}', will fallback to local credentials",
                 toolkit::MaskPassword(host));
  } else if (service_provider_) {
    auto creds = service_provider_->GetBasicCreds(hostport);
    if (creds.ok()) {
      std::lock_guard<std::mutex> lock(mu_);
      received_[hostport] = *creds;
      return std::move(creds).value();
    }
    hdlog::Warnf("(Auth) (Service) Could not get credentials for host '{}': {}",
                 toolkit::MaskPassword(host), creds.error().Message());
  }
  return stored(hostport);
}

std::pair<std::shared_ptr<BaseProvider>, base::Error> NewBaseProvider(
    std::string username, std::string password, std::string hostname,
    const std::optional<toolkit::tls::Config>& tls_config, BaseProvider::Sources sources) {
  std::string user_agent =
      version::ProgramName() + "-" + std::string(version::ID) + "-" + std::string(version::Hash);
  std::optional<toolkit::tls::Certificate> certificate;
  if (tls_config && !tls_config->Certificates.empty()) {
    certificate = tls_config->Certificates.front();
  }
  HTTPServiceAuthFn http_service_auth = sources.http_service_auth;
  if (!http_service_auth) http_service_auth = DefaultHTTPServiceAuth();
  const bool backup = username == kBackupUser;
  if (backup) username.clear(), password.clear();
  std::shared_ptr<BaseProvider> provider(new BaseProvider(
      std::move(username), std::move(password), std::move(hostname), std::move(user_agent),
      std::move(certificate), std::move(http_service_auth)));
  if (backup) {
    if (base::Error err = provider->tryPopulateServiceProvider(sources)) {
      return {provider, base::Wrap(err, "failed to create service auth provider")};
    }
  }
  return {provider, base::Error()};
}

}  // namespace backup::auth
