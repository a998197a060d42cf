#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hdcore/memd/codes.h"
#include "hdcore/scram/scram.h"

namespace hdcore {

// "PLAIN", "SCRAM-SHA1", "SCRAM-SHA256", "SCRAM-SHA512", "OAUTHBEARER".
using AuthMechanism = std::string;

struct UserPassPair {
  std::string Username;
  std::string Password;
};

inline constexpr int ServiceTypeMemd = 1;

struct AuthCredsRequest {
  int Service = 0;
  std::string Endpoint;
};

// Carries nothing yet: the certificate is the same for every connection.
struct AuthCertRequest {};

// A client certificate and its private key, in PEM.
struct ClientCertificate {
  std::string CertPEM;
  std::string KeyPEM;
};

struct AuthCreds {
  UserPassPair UserPass;
  std::string JWT;
};

// Supplied by the application.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  // The certificate that TLS connections present; none presents none. An
  // error fails the connection. Providers without certificates keep this.
  virtual base::Result<std::optional<ClientCertificate>> Certificate(const AuthCertRequest&) {
    return std::optional<ClientCertificate>();
  }
  virtual base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest& req) = 0;
  virtual bool SupportsNonTLS() = 0;
  virtual bool SupportsTLS() = 0;
};

// Copies `auth`'s client certificate (if any) into the connection settings
// `out` (KV or HTTP); the provider's error is returned. Null `auth`: none.
template <typename Settings>
base::Error PresentClientCertificate(AuthProvider* auth, Settings& out) {
  if (auth == nullptr) return {};
  auto cert = auth->Certificate(AuthCertRequest{});
  if (!cert.ok()) return cert.error();
  if (cert->has_value()) {
    out.ClientCertPEM = (*cert)->CertPEM;
    out.ClientKeyPEM = (*cert)->KeyPEM;
  }
  return {};
}

// The optional bearer-token extension of an AuthProvider.
class AuthProviderJWT {
 public:
  virtual ~AuthProviderJWT() = default;
  virtual bool ContainsJWT() = 0;
  virtual std::vector<AuthMechanism> DefaultAuthMechanisms(bool tls_enabled) = 0;
  virtual base::Result<std::string> JWT(const AuthCredsRequest& req) = 0;
};

using Deadline = std::chrono::steady_clock::time_point;
using SaslReplyCallback = std::function<void(std::string_view value, const base::Error& err)>;

// The bootstrap client that carries SASL messages. A returned error means
// the message was not sent; the callback carries the reply.
class AuthClient {
 public:
  virtual ~AuthClient() = default;
  virtual std::string Address() = 0;
  virtual base::Error SaslAuth(std::string_view mechanism, std::string_view payload,
                               Deadline deadline, SaslReplyCallback cb) = 0;
  virtual base::Error SaslListMechs(
      Deadline deadline,
      std::function<void(std::vector<AuthMechanism>, const base::Error&)> cb) = 0;
  virtual base::Error SaslStep(std::string_view mechanism, std::string_view payload,
                               Deadline deadline, SaslReplyCallback cb) = 0;
  virtual bool SupportsFeature(memd::HelloFeature feature) = 0;
};

using CompletionCallback = std::function<void(const base::Error&)>;
using ContinueCallback = std::function<void()>;

// The credentials a KV connection to `endpoint` presents.
base::Result<AuthCreds> GetKvAuthCreds(AuthProvider& provider, const std::string& endpoint);

// Starts `mechanism`. When it returns no error, `completed` runs exactly once.
base::Error SaslMethod(const AuthMechanism& mechanism, const AuthCreds& creds, AuthClient& client,
                       Deadline deadline, ContinueCallback continue_cb,
                       CompletionCallback completed);

base::Error SaslAuthPlain(const std::string& user, const std::string& pass, AuthClient& client,
                          Deadline deadline, CompletionCallback completed);
base::Error SaslAuthBearer(const std::string& token, AuthClient& client, Deadline deadline,
                           CompletionCallback completed);
// "n,,\x01auth=Bearer <token>\x01\x01".
std::string BuildOAuthBearerToken(std::string_view token);
base::Error SaslAuthScram(const std::string& mechanism, scram::Hash hash, const std::string& user,
                          const std::string& pass, AuthClient& client, Deadline deadline,
                          ContinueCallback continue_cb, CompletionCallback completed);

}  // namespace hdcore
