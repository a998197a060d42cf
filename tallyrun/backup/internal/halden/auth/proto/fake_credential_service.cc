#include "backup/internal/halden/auth/proto/fake_credential_service.h"

#include <grpcpp/grpcpp.h>

#include "backup/internal/halden/auth/proto/ferryman.grpc.pb.h"

namespace backup::auth::proto {

class FakeCredentialService::Impl final : public ::proto::HdmCredentialService::Service {
 public:
  explicit Impl(std::string token) : token_(std::move(token)) {}

  grpc::Status GetCredentials(grpc::ServerContext* ctx, const ::proto::CredentialRequest* req,
                              ::proto::CredentialResponse* reply) override {
    std::lock_guard<std::mutex> lock(mu);
    hosts.push_back(req->host());
    if (grpc::Status st = checkToken(ctx); !st.ok()) return st;
    auto it = creds.find(req->host());
    if (it == creds.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown host");
    reply->set_username(it->second.username);
    reply->set_password(it->second.password);
    return grpc::Status::OK;
  }
  grpc::Status GetClientCert(grpc::ServerContext* ctx, const ::proto::ClientCertRequest*,
                             ::proto::ClientCertResponse* reply) override {
    std::lock_guard<std::mutex> lock(mu);
    if (grpc::Status st = checkToken(ctx); !st.ok()) return st;
    reply->set_client_cert("cert-bytes");
    reply->set_client_cert_password("cert-pass");
    return grpc::Status::OK;
  }
  grpc::Status GetClientKey(grpc::ServerContext* ctx, const ::proto::ClientKeyRequest*,
                            ::proto::ClientKeyResponse* reply) override {
    std::lock_guard<std::mutex> lock(mu);
    if (grpc::Status st = checkToken(ctx); !st.ok()) return st;
    reply->set_client_key("key-bytes");
    reply->set_client_key_password("key-pass");
    return grpc::Status::OK;
  }

  std::mutex mu;  // guards creds, hosts and authorizations
  std::map<std::string, Creds> creds;
  std::vector<std::string> hosts;
  std::vector<std::string> authorizations;
  std::unique_ptr<grpc::Server> server;

 private:
  // REQUIRES: mu held.
  grpc::Status checkToken(grpc::ServerContext* ctx) {
    const auto& md = ctx->client_metadata();
    auto it = md.find("authorization");
    const std::string seen =
        it == md.end() ? "" : std::string(it->second.data(), it->second.size());
    authorizations.push_back(seen);
    if (!token_.empty() && seen != "Bearer " + token_) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad token");
    }
    return grpc::Status::OK;
  }

  const std::string token_;
};

FakeCredentialService::FakeCredentialService(Options options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(options_.token)) {}

FakeCredentialService::~FakeCredentialService() {
  if (impl_->server) impl_->server->Shutdown(std::chrono::system_clock::now());
}

bool FakeCredentialService::Start() {
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (!options_.cert_pem.empty()) {
    grpc::SslServerCredentialsOptions ssl(
        options_.client_ca_pem.empty()
            ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
            : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = options_.client_ca_pem;
    ssl.pem_key_cert_pairs.push_back({options_.key_pem, options_.cert_pem});
    creds = grpc::SslServerCredentials(ssl);
  }
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", creds, &port);
  builder.RegisterService(impl_.get());
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || port == 0) return false;
  port_ = static_cast<uint16_t>(port);
  return true;
}

void FakeCredentialService::SetCreds(const std::string& host, Creds creds) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->creds[host] = std::move(creds);
}

void FakeCredentialService::ClearCreds() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->creds.clear();
}

std::vector<std::string> FakeCredentialService::hosts() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->hosts;
}

std::vector<std::string> FakeCredentialService::authorizations() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->authorizations;
}

}  // namespace backup::auth::proto
