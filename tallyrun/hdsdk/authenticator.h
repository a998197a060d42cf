#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "hdcore/http_request.h"
#include "hdcore/sasl.h"

// The application's credentials as the SDK takes them, and their adapter to
// the core.
namespace hdsdk {

using ServiceType = hdcore::ServiceType;

struct AuthCertRequest {
  ServiceType Service = ServiceType::MemdService;
  std::string Endpoint;
};

struct AuthCredsRequest {
  ServiceType Service = ServiceType::MemdService;
  std::string Endpoint;
};

struct UserPassPair {
  std::string Username;
  std::string Password;
};

// A client certificate and its key, in PEM.
using ClientCertificate = hdcore::ClientCertificate;

// Implementations must accept calls from any task.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // None: no client certificate.
  virtual base::Result<std::optional<ClientCertificate>> Certificate(
      const AuthCertRequest& req) = 0;
  virtual base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest& req) = 0;
  virtual bool SupportsNonTLS() = 0;
  virtual bool SupportsTLS() = 0;
};

// One user name and password for every service and endpoint.
class PasswordAuthenticator : public Authenticator {
 public:
  PasswordAuthenticator(std::string username, std::string password)
      : Username(std::move(username)), Password(std::move(password)) {}

  base::Result<std::optional<ClientCertificate>> Certificate(const AuthCertRequest&) override {
    return std::optional<ClientCertificate>();
  }
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override {
    return std::vector<UserPassPair>{{Username, Password}};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }

  std::string Username;
  std::string Password;
};

// The application's authenticator as the core's credentials provider.
class CoreAuthWrapper : public hdcore::AuthProvider {
 public:
  explicit CoreAuthWrapper(std::shared_ptr<Authenticator> auth) : auth_(std::move(auth)) {}

  base::Result<std::vector<hdcore::UserPassPair>> Credentials(
      const hdcore::AuthCredsRequest& req) override;
  bool SupportsNonTLS() override { return auth_->SupportsNonTLS(); }
  bool SupportsTLS() override { return auth_->SupportsTLS(); }
  // The application's client certificate, if any; the core's request names
  // no service or endpoint, so neither does the application's.
  base::Result<std::optional<ClientCertificate>> Certificate(
      const hdcore::AuthCertRequest& req) override;

 private:
  std::shared_ptr<Authenticator> auth_;
};

}  // namespace hdsdk
