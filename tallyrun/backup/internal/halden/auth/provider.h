#pragma once

// The report tool's credentials for the cluster's REST interfaces. The user
// name picks the source: the given user and password, the cluster manager's
// authentication client ("@clustermgr"), or the backup service's credential
// service over gRPC ("@backup"). Includes no gRPC or protobuf header.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "backup/internal/halden/auth/stdin_vars.h"
#include "base/error.h"
#include "base/result.h"
#include "toolkit/rest_client.h"
#include "toolkit/tls.h"

namespace backup::auth {

namespace proto {
class HdmCredentialServiceClient;
}  // namespace proto

inline constexpr const char* kClusterManagerUser = "@clustermgr";
inline constexpr const char* kBackupUser = "@backup";

// The cluster manager's password for the node that serves host:port: what
// "@clustermgr" asks of the authentication client.
using HTTPServiceAuthFn = std::function<base::Result<std::string>(const std::string& hostport)>;
// The process's authentication client (hdauth's default instance) in that
// role; it answers only once HDAUTH_REVRPC_URL started it.
HTTPServiceAuthFn DefaultHTTPServiceAuth();

// The backup service's credential service, reached over TLS with its bearer
// token on every call.
class ServiceProvider {
 public:
  ServiceProvider(std::unique_ptr<proto::HdmCredentialServiceClient> client, std::string token);
  ~ServiceProvider();

  // Each call waits at most 60 seconds.
  base::Result<toolkit::rest::Credentials> GetBasicCreds(const std::string& host);
  // (bytes, password); empty when the reply carries none.
  base::Result<std::pair<std::string, std::string>> GetClientCert();
  base::Result<std::pair<std::string, std::string>> GetClientKey();

  // The per-call credential: "authorization" -> "Bearer <token>".
  std::map<std::string, std::string> GetRequestMetadata() const;
  // The token is sent only over TLS.
  bool RequireTransportSecurity() const { return true; }

 private:
  const std::unique_ptr<proto::HdmCredentialServiceClient> client_;
  const std::string token_;
};

// The endpoint and token of "HD_HDBS_GRPC_HOST" (base64 of "endpoint@token").
base::Result<std::pair<std::string, std::string>> getBackupServiceGRPCDetails(
    const StdinVars& vars);
// The TLS configuration of the "HD_HDBS_GRPC_*" file variables.
base::Result<toolkit::tls::Config> getBackupServiceGRPCTLSConfig(const StdinVars& vars);
// A ServiceProvider from the variables; the channel connects on first use.
base::Result<std::unique_ptr<ServiceProvider>> NewServiceProvider(const StdinVars& vars);

class BaseProvider : public toolkit::rest::Provider {
 public:
  // Where the special modes get their answers; tests replace them.
  struct Sources {
    // Empty: the process's authentication client.
    HTTPServiceAuthFn http_service_auth;
    // Empty: GetStdinVars.
    std::function<std::pair<StdinVars, base::Error>()> stdin_vars;
  };

  // Never fails: a failed look-up falls back with a warning in hdlog.
  base::Result<toolkit::rest::Credentials> GetCredentials(const std::string& host) override;
  std::string GetUserAgent() override { return UserAgent; }
  bool SupportsTLS() const { return true; }
  bool SupportsNonTLS() const { return true; }

  const std::string Hostname;
  const std::string UserAgent;
  const std::optional<toolkit::tls::Certificate> Certificate;

 private:
  friend std::pair<std::shared_ptr<BaseProvider>, base::Error> NewBaseProvider(
      std::string, std::string, std::string, const std::optional<toolkit::tls::Config>&, Sources);

  BaseProvider(std::string username, std::string password, std::string hostname,
               std::string user_agent, std::optional<toolkit::tls::Certificate> certificate,
               HTTPServiceAuthFn http_service_auth);
  base::Error tryPopulateServiceProvider(const Sources& sources);
  toolkit::rest::Credentials stored(const std::string& hostport) const;

  const HTTPServiceAuthFn http_service_auth_;
  std::unique_ptr<ServiceProvider> service_provider_;  // set once at creation, "@backup" only

  mutable std::mutex mu_;  // guards username_, password_ and received_
  std::string username_;
  std::string password_;
  // "@backup": the credentials last received per host:port. A failed look-up
  // falls back to the same host's only, never to another host's.
  std::map<std::string, toolkit::rest::Credentials> received_;
};

// The provider for the command line's user, password and cluster address.
// "@backup" reads standard input and sets up the credential service; when
// that fails the provider comes back with "failed to create service auth
// provider: ...".
std::pair<std::shared_ptr<BaseProvider>, base::Error> NewBaseProvider(
    std::string username, std::string password, std::string hostname,
    const std::optional<toolkit::tls::Config>& tls_config, BaseProvider::Sources sources = {});

}  // namespace backup::auth
