#include "backup/internal/halden/auth/proto/client.h"

#include <grpcpp/grpcpp.h>

#include "backup/internal/halden/auth/proto/ferryman.grpc.pb.h"
#include "hdcorerpc/call.h"

namespace backup::auth::proto {
namespace {

class hdmCredentialServiceClient : public HdmCredentialServiceClient {
 public:
  explicit hdmCredentialServiceClient(std::shared_ptr<grpc::Channel> cc)
      : cc(std::move(cc)), stub_(::proto::HdmCredentialService::NewStub(this->cc)) {}

  base::Result<CredentialResponse> GetCredentials(const base::Context& ctx,
                                                  const CredentialRequest& request,
                                                  const std::vector<CallOption>& options) override {
    return hdcorerpc::InvokeUnary<CredentialResponse>(
        ctx, options, [&](grpc::ClientContext* c, auto* reply) {
          return stub_->GetCredentials(c, request, reply);
        });
  }
  base::Result<ClientCertResponse> GetClientCert(const base::Context& ctx,
                                                 const ClientCertRequest& request,
                                                 const std::vector<CallOption>& options) override {
    return hdcorerpc::InvokeUnary<ClientCertResponse>(
        ctx, options, [&](grpc::ClientContext* c, auto* reply) {
          return stub_->GetClientCert(c, request, reply);
        });
  }
  base::Result<ClientKeyResponse> GetClientKey(const base::Context& ctx,
                                               const ClientKeyRequest& request,
                                               const std::vector<CallOption>& options) override {
    return hdcorerpc::InvokeUnary<ClientKeyResponse>(
        ctx, options, [&](grpc::ClientContext* c, auto* reply) {
          return stub_->GetClientKey(c, request, reply);
        });
  }

 private:
  const std::shared_ptr<grpc::Channel> cc;
  const std::unique_ptr<::proto::HdmCredentialService::Stub> stub_;
};

}  // namespace

std::unique_ptr<HdmCredentialServiceClient> NewHdmCredentialServiceClient(
    std::shared_ptr<grpc::Channel> cc) {
  return std::make_unique<hdmCredentialServiceClient>(std::move(cc));
}

}  // namespace backup::auth::proto
