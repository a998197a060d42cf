#pragma once

// The client of the backup service's credential service. Only the .cc files
// of the credentials provider and the tests include this: it brings in the
// generated protobuf messages.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup/internal/halden/auth/proto/ferryman.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "hdcorerpc/status_error.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace backup::auth::proto {

using CredentialRequest = ::proto::CredentialRequest;
using CredentialResponse = ::proto::CredentialResponse;
using ClientCertRequest = ::proto::ClientCertRequest;
using ClientCertResponse = ::proto::ClientCertResponse;
using ClientKeyRequest = ::proto::ClientKeyRequest;
using ClientKeyResponse = ::proto::ClientKeyResponse;

// Adjusts one call before it is sent (metadata, compression, ...).
using CallOption = std::function<void(grpc::ClientContext&)>;

// A failed call: the gRPC status as it came back.
using hdcorerpc::CodeName;
using hdcorerpc::StatusError;

// The calls end when the context ends: at its deadline, or cancelled when it
// is cancelled. On failure no reply is returned.
class HdmCredentialServiceClient {
 public:
  virtual ~HdmCredentialServiceClient() = default;
  virtual base::Result<CredentialResponse> GetCredentials(
      const base::Context& ctx, const CredentialRequest& request,
      const std::vector<CallOption>& options = {}) = 0;
  virtual base::Result<ClientCertResponse> GetClientCert(
      const base::Context& ctx, const ClientCertRequest& request,
      const std::vector<CallOption>& options = {}) = 0;
  virtual base::Result<ClientKeyResponse> GetClientKey(
      const base::Context& ctx, const ClientKeyRequest& request,
      const std::vector<CallOption>& options = {}) = 0;
};

// Calls through `cc`, an open client channel.
std::unique_ptr<HdmCredentialServiceClient> NewHdmCredentialServiceClient(
    std::shared_ptr<grpc::Channel> cc);

}  // namespace backup::auth::proto
