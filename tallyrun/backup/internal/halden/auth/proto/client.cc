#include "backup/internal/halden/auth/proto/client.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include "backup/internal/halden/auth/proto/ferryman.grpc.pb.h"

namespace backup::auth::proto {
namespace {

class hdmCredentialServiceClient : public HdmCredentialServiceClient {
 public:
  explicit hdmCredentialServiceClient(std::shared_ptr<grpc::Channel> cc)
      : cc(std::move(cc)), stub_(::proto::HdmCredentialService::NewStub(this->cc)) {}

  base::Result<CredentialResponse> GetCredentials(const base::Context& ctx,
                                                  const CredentialRequest& request,
                                                  const std::vector<CallOption>& options) override {
    return invoke<CredentialResponse>(ctx, options, [&](grpc::ClientContext* c, auto* reply) {
      return stub_->GetCredentials(c, request, reply);
    });
  }
  base::Result<ClientCertResponse> GetClientCert(const base::Context& ctx,
                                                 const ClientCertRequest& request,
                                                 const std::vector<CallOption>& options) override {
    return invoke<ClientCertResponse>(ctx, options, [&](grpc::ClientContext* c, auto* reply) {
      return stub_->GetClientCert(c, request, reply);
    });
  }
  base::Result<ClientKeyResponse> GetClientKey(const base::Context& ctx,
                                               const ClientKeyRequest& request,
                                               const std::vector<CallOption>& options) override {
    return invoke<ClientKeyResponse>(ctx, options, [&](grpc::ClientContext* c, auto* reply) {
      return stub_->GetClientKey(c, request, reply);
    });
  }

 private:
  template <typename Reply, typename Call>
  static base::Result<Reply> invoke(const base::Context& ctx,
                                    const std::vector<CallOption>& options, Call call) {
    // A context that already ended sends nothing, as a call that ends
    // with it would report.
    base::Error ended = ctx.Err();
    const auto remaining = ctx.Remaining();
    if (!ended && remaining && *remaining <= std::chrono::steady_clock::duration::zero()) {
      ended = base::kDeadlineExceeded;
    }
    if (ended) {
      const grpc::StatusCode code = ended == base::kDeadlineExceeded
                                        ? grpc::StatusCode::DEADLINE_EXCEEDED
                                        : grpc::StatusCode::CANCELLED;
      return base::Make<StatusError>(static_cast<int>(code), ended.Message());
    }
    grpc::ClientContext call_ctx;
    if (remaining) {
      call_ctx.set_deadline(
          std::chrono::system_clock::now() +
          std::chrono::duration_cast<std::chrono::system_clock::duration>(*remaining));
    }
    for (const CallOption& option : options) option(call_ctx);
    // The context may end on another thread at any moment; the canceller
    // forgets call_ctx under its lock before call_ctx goes away.
    struct Canceller {
      std::mutex mu;
      grpc::ClientContext* call = nullptr;  // guarded by mu
    };
    auto canceller = std::make_shared<Canceller>();
    canceller->call = &call_ctx;
    // A passed deadline is gRPC's own to report; only a cancellation cancels.
    const uint64_t handle = ctx.OnDone([canceller, ctx] {
      if (ctx.Err() == base::kDeadlineExceeded) return;
      std::lock_guard<std::mutex> lock(canceller->mu);
      if (canceller->call != nullptr) canceller->call->TryCancel();
    });
    Reply reply;
    const grpc::Status status = call(&call_ctx, &reply);
    ctx.RemoveOnDone(handle);
    {
      std::lock_guard<std::mutex> lock(canceller->mu);
      canceller->call = nullptr;
    }
    if (!status.ok()) {
      return base::Make<StatusError>(static_cast<int>(status.error_code()), status.error_message());
    }
    return reply;
  }

  const std::shared_ptr<grpc::Channel> cc;
  const std::unique_ptr<::proto::HdmCredentialService::Stub> stub_;
};

}  // namespace

std::string CodeName(int code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return fmt::format("Code({})", code);
}

std::string StatusError::Message() const {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(Code), Msg);
}

std::unique_ptr<HdmCredentialServiceClient> NewHdmCredentialServiceClient(
    std::shared_ptr<grpc::Channel> cc) {
  return std::make_unique<hdmCredentialServiceClient>(std::move(cc));
}

}  // namespace backup::auth::proto
