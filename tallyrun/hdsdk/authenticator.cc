#include "hdsdk/authenticator.h"

namespace hdsdk {

base::Result<std::vector<hdcore::UserPassPair>> CoreAuthWrapper::Credentials(
    const hdcore::AuthCredsRequest& req) {
  auto creds =
      auth_->Credentials(AuthCredsRequest{static_cast<ServiceType>(req.Service), req.Endpoint});
  if (!creds.ok()) return creds.error();
  std::vector<hdcore::UserPassPair> out;
  out.reserve(creds->size());
  for (const auto& c : *creds) out.push_back(hdcore::UserPassPair{c.Username, c.Password});
  return out;
}

base::Result<std::optional<ClientCertificate>> CoreAuthWrapper::Certificate(
    const hdcore::AuthCertRequest&) {
  return auth_->Certificate(AuthCertRequest{});
}

}  // namespace hdsdk
